// The person reader and the march loop on one record: person messages in, as the reader
// takes them, wheel targets out, cycle by cycle.

#include <gtest/gtest.h>

#include <cstdlib>

#include "rollhub/driving.hpp"
#include "rollhub/fifo.hpp"
#include "support.hpp"

namespace rollhub {
namespace {

struct MarchFixture : test::ContextFixture {
  MarchFixture() : ContextFixture("rollhub-march") {
    Config c;
    for (int i = 0; i < 200; ++i) c.VTM.distTable.push_back(static_cast<uint16_t>(i * 10));
    for (int i = 0; i < 100; ++i) c.VTM.angleTable.push_back(static_cast<uint16_t>(i * 3));
    HubContext context = hub_context(c);
    fifo = std::make_unique<FifoSide>(context, FifoHooks{});
    loop = std::make_unique<VTMControl>(context);
    record.info().mode.cartState.store(CartState::VTM);
  }
  // One cycle after a poll that brought `message`; the left wheel target's size.
  int cycle(const std::string& message) {
    fifo->handlePerson(message + "\n");
    EXPECT_TRUE(loop->step(*config->get()));
    return std::abs(record.info().wheels.wheelTargetLeft.load());
  }
  std::unique_ptr<FifoSide> fifo;
  std::unique_ptr<VTMControl> loop;
};

// The camera stalls while the cart marches: from then on every message is a no-new-frame one.
// Its distance is beyond the stop distance, so the targets fall from the next cycle and reach 0
// (before, such messages were not stored and the cart drove on, faster, until the loop's
// one-second no-information time-out).
TEST_F(MarchFixture, AStalledCameraStopsTheCartFromTheNextCycle) {
  loop->beginRun(*config->get());
  cycle("0,1000,0,30,1,0,1,0");
  cycle("0,1250,0,30,1,0,1,0");  // 250 mm farther: armed
  ASSERT_TRUE(loop->work().armed);
  int driving = 0;
  for (int i = 0; i < 10; ++i) driving = cycle("0,1500,0,30,1,0,1,0");
  ASSERT_GT(driving, 100);

  std::vector<int> stalled;
  for (int i = 1; i <= 15; ++i) stalled.push_back(cycle("0,65534,0,0,0,0," + std::to_string(i) + ",0"));
  int before = driving;
  for (size_t i = 0; i < stalled.size(); ++i) {
    if (before > 0) {
      EXPECT_LT(stalled[i], before) << "cycle " << i;
    }
    before = stalled[i];
  }
  EXPECT_EQ(stalled.back(), 0);
  EXPECT_EQ(record.info().wheels.wheelTargetRight.load(), 0);
  EXPECT_FALSE(log.second->contains("VTM info is lost"));  // stopped by the messages, not the time-out
}

}  // namespace
}  // namespace rollhub
