/*
 * Tests the shared error word through Faulter handles: the word returned by each update, its
 * report text, refused positions, sharing between handles and updates from several threads.
 * Because the word outlives each handle, the tests that use it run on a fixture that clears it
 * first; the last test passes its words as arguments and needs no fixture.
 */
#include "vision/faulter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace vision;

namespace {

// The word lives as long as the process; each case starts from a clear word.
class FaulterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Faulter f;
    // There is no reset call, so each position is cleared one by one.
    for (int i = 0; i < Faulter::kEnd; ++i) f.update_error_code(i, false);
  }
};

std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '0'); }

}  // namespace

TEST_F(FaulterTest, UpdatesReturnTheWordAndShowInTheReport) {
  const int end = Faulter::kEnd;
  struct Step {
    int pos;
    bool occur;
    std::uint32_t word;
    std::string text;
  };
  // The steps build on each other and must stay in this order: each row gives the word left by all
  // rows up to it. For positions 0 and 2 that is 1 + 4 = 5, shown as "101" behind the padding.
  const Step steps[] = {
      {0, true, 1, zeros(end - 1) + "1"},
      {2, true, 5, zeros(end - 3) + "101"},
      {2, true, 5, zeros(end - 3) + "101"},  // already set
      {1, false, 5, zeros(end - 3) + "101"},  // already clear
      {end - 1, true, 5u | (1u << (end - 1)), "1" + zeros(end - 4) + "101"},
      {end, true, 5u | (1u << (end - 1)), "1" + zeros(end - 4) + "101"},  // beyond END: nothing
      {31, true, 5u | (1u << (end - 1)), "1" + zeros(end - 4) + "101"},
      {1000, false, 5u | (1u << (end - 1)), "1" + zeros(end - 4) + "101"},
      {end - 1, false, 5, zeros(end - 3) + "101"},
      {0, false, 4, zeros(end - 3) + "100"},
  };
  Faulter f;
  EXPECT_EQ(f.str(), zeros(end));
  EXPECT_EQ(f.value(), 0u);
  for (const auto& s : steps) {
    EXPECT_EQ(f.update_error_code(s.pos, s.occur), s.word) << s.pos << " " << s.occur;
    EXPECT_EQ(f.str(), s.text) << s.pos;
    EXPECT_EQ(f.str().size(), static_cast<std::size_t>(end));
  }
  EXPECT_TRUE(f.has_error(2));
  EXPECT_FALSE(f.has_error(0));
  EXPECT_FALSE(f.has_error(end));
  // 64 is more than the width of the word, so it must be answered without shifting.
  EXPECT_FALSE(f.has_error(64));
  EXPECT_EQ(fmt::format("{}", f), f.str());
}

TEST_F(FaulterTest, NegativePositionFailsAndChangesNothing) {
  Faulter f;
  f.update_error_code(ERROR_BITPOS::IMAGE, true);
  EXPECT_THROW(f.update_error_code(-1, true), ValueError);
  EXPECT_THROW(f.update_error_code(-1, false), ValueError);
  EXPECT_THROW((void)f.has_error(-3), ValueError);
  // IMAGE is position 4, so 16 is the word from before the three refused calls.
  EXPECT_EQ(f.value(), 16u);
}

TEST_F(FaulterTest, InstancesShareOneWord) {
  Faulter a;
  a.update_error_code(ERROR_BITPOS::CAMERA);
  Faulter b;  // a new handle sees the bit and does not reset it
  EXPECT_TRUE(b.has_error(ERROR_BITPOS::CAMERA));
  b.update_error_code(ERROR_BITPOS::CAMERA, false);
  EXPECT_FALSE(a.has_error(ERROR_BITPOS::CAMERA));
  EXPECT_EQ(a.repr(), "Faulter({'error_code': 0})");
  b.update_error_code(ERROR_BITPOS::CAMERA);
  // Positions 0 and 2, set through b, read as 1 + 4 = 5 through a.
  b.update_error_code(ERROR_BITPOS::X3BPU);
  EXPECT_EQ(a.repr(), "Faulter({'error_code': 5})");
  EXPECT_EQ(static_cast<std::uint32_t>(a), 5u);
}

TEST_F(FaulterTest, ConcurrentUpdatesOfDifferentBitsAreNeverLost) {
  // Each thread toggles its own bit many times and leaves it in a known state; a lost
  // read-modify-write would leave another thread's final bit wrong.
  const int threads = 8;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      Faulter f;
      // The last pass has i = 19999, which is odd, and leaves the bit clear; the call after the
      // loop decides the final state.
      for (int i = 0; i < 20000; ++i) f.update_error_code(t, i % 2 == 0);
      f.update_error_code(t, t % 2 == 0);  // even positions end set, odd ones clear
    });
  // The word is final only once all threads have ended.
  for (auto& th : pool) th.join();
  Faulter f;
  for (int t = 0; t < threads; ++t) EXPECT_EQ(f.has_error(t), t % 2 == 0) << t;
  // Positions 0, 2, 4 and 6 are set: 1 + 4 + 16 + 64 = 85.
  EXPECT_EQ(f.value(), 0b01010101u);
}

TEST(ErrorCodeText, PadsToEndAndNeverCuts) {
  const int end = Faulter::kEnd;
  EXPECT_EQ(error_code_text(0), zeros(end));
  EXPECT_EQ(error_code_text(0b101), zeros(end - 3) + "101");
  EXPECT_EQ(error_code_text(Faulter::kMask), std::string(static_cast<std::size_t>(end), '1'));
  // Bit 20 needs 21 digits, more than END can be, and all of them are kept.
  EXPECT_EQ(error_code_text(1u << 20), "1" + zeros(20));
}
