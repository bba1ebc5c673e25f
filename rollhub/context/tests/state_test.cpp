/*
 * Checks the life of the shared state record, the bit helpers, the table lookup and the beep
 * queue. Each test builds its own objects, and those that open a segment by key first take a key
 * from test::unique_key. The segment tests also ask the system directly through shmctl, so they do
 * not rely on the class's own account of what exists.
 */
#include <gtest/gtest.h>
#include <sys/shm.h>

#include "rollhub/common.hpp"
#include "support.hpp"

namespace rollhub {
namespace {

TEST(StateSegment, CreateReplacesALeftoverSegmentWithAZeroedRecord) {
  auto key = test::unique_key();
  // A segment left by an earlier run, full of garbage.
  const int old = ::shmget(*key.fixed, sizeof(CommonInfo), IPC_CREAT | 0600);
  ASSERT_GE(old, 0);
  void* p = ::shmat(old, nullptr, 0);
  // A non-zero fill makes a field that create() left unset show up in the checks below.
  std::memset(p, 0x5A, sizeof(CommonInfo));
  ::shmdt(p);

  auto seg = StateSegment::create(key);
  ASSERT_TRUE(seg);
  // A different id shows that the old segment was replaced and not taken over.
  EXPECT_NE(seg->shmid(), old);
  EXPECT_EQ(seg->info()->mode.cartState.load(), CartState::None);
  EXPECT_EQ(seg->info()->mode.stateFlags.load(), 0);
  EXPECT_EQ(seg->info()->box.odoSum.load(), 0.0);

  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(seg->shmid(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_segsz, sizeof(CommonInfo));
}

// The inner scope destroys the attachment first and the owner last. No mapping is left when the
// owner removes the segment, so the final IPC_STAT must fail.
TEST(StateSegment, AttachmentsShareFieldsAndTextsAndTheCreatorRemovesTheSegment) {
  auto key = test::unique_key();
  int shmid = -1;
  {
    auto owner = StateSegment::create(key);
    ASSERT_TRUE(owner);
    shmid = owner->shmid();
    auto other = StateSegment::attach(key);
    ASSERT_TRUE(other);
    EXPECT_NE(other->info(), owner->info());  // a second mapping of the same memory
    owner->info()->mode.nextCartState.store(CartState::VTK);
    EXPECT_EQ(other->info()->mode.nextCartState.load(), CartState::VTK);
    owner->texts().update([](auto& v) { v.serialNumber = "ABC"; });
    EXPECT_EQ(other->texts().get().serialNumber, "ABC");
    EXPECT_EQ(other->texts().get().routeName, "NULL");
  }
  struct shmid_ds ds {};
  EXPECT_EQ(::shmctl(shmid, IPC_STAT, &ds), -1);
}

TEST(StateSegment, AttachWithoutARecordFailsAndCommonClassReportsIt) {
  auto key = test::unique_key();
  StateSegment::Error error{};
  EXPECT_FALSE(StateSegment::attach(key, &error));
  EXPECT_EQ(error, StateSegment::Error::Shmget);

  testing::internal::CaptureStdout();
  commonClass c(HubContext::attach(key));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shmget failed\n");
  EXPECT_FALSE(c.attached());
}

TEST(StateBits, SetAndClearChangeOnlyTheirBits) {
  test::Record r;
  auto& flags = r.info().mode.stateFlags;
  set_bits(flags, StateBit::CartPause | StateBit::ClearVisionFault);
  clear_bits(flags, StateBit::CartPause);
  // CartPause was set and cleared again, and its neighbour must have survived both steps.
  EXPECT_EQ(flags.load(), bits(StateBit::ClearVisionFault));
  EXPECT_TRUE(has_bits(flags, StateBit::ClearVisionFault));
  put_bits(r.info().wheels.driveFlags, DriveBit::MotorRelease, true);
  EXPECT_EQ(r.info().wheels.driveFlags.load(), 1);
}

// An empty table gives 0, and an index outside the table takes the nearest end: 7 reads the last
// entry and -3 the first. The entry 65535 comes back as -1 because it is read as a signed 16-bit
// value.
TEST(Config, TableEntryStaysInsideTheTable) {
  EXPECT_EQ(tableEntry({}, 5), 0);
  EXPECT_EQ(tableEntry({}, -1), 0);
  EXPECT_EQ(tableEntry({10, 20, 65535}, 7), -1);
  EXPECT_EQ(tableEntry({10, 20, 30}, -3), 10);
  EXPECT_EQ(tableEntry({10, 20, 30}, 1), 20);
}

TEST(BeepRelay, BeepsWaitInOrderUntilALinkIsAttachedAndAgainAfterItGoes) {
  BeepRelay relay;
  std::vector<std::pair<int, int>> first, second;
  relay.beep(1, 2);  // a FIFO command before the link exists
  relay.beep(2, 1);
  relay.attach([&](uint8_t a, uint8_t b) { first.emplace_back(a, b); });
  relay.beep(3, 3);
  // The two waiting beeps are delivered by attach() in their order, before the third goes straight
  // through.
  EXPECT_EQ(first, (std::vector<std::pair<int, int>>{{1, 2}, {2, 1}, {3, 3}}));
  relay.detach();
  relay.beep(4, 4);
  EXPECT_EQ(first.size(), 3u);
  relay.attach([&](uint8_t a, uint8_t b) { second.emplace_back(a, b); });
  // The second link gets what was queued after detach() and no repeat of the beeps already
  // delivered.
  EXPECT_EQ(second, (std::vector<std::pair<int, int>>{{4, 4}}));
}

}  // namespace
}  // namespace rollhub
