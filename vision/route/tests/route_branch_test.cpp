#include "vision/route_branch.hpp"

#include "road_fixture.hpp"

#include <gtest/gtest.h>
#include <opencv2/highgui.hpp>

#include <fstream>
#include <sstream>

using namespace vision;
using roadtest::FakeImu;
using roadtest::RoadFixture;
using A = ROAD_ACTION_COMMANDS;

namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string word(MODE m) { return std::string(enum_text(m)); }

TEST(WheelTargets, TurnSpeedAndLimits) {
  auto t = wheel_targets(2, 100, 0.1);
  EXPECT_EQ(t.vr, 194);
  EXPECT_EQ(t.vl, 5);
  EXPECT_EQ(wheel_message(t.vl, t.vr), "LR:5,194");
  EXPECT_EQ(wheel_message(-12, 30), "LR:-12,30");
  // A very short interval asks for more than 16 bits can carry: clamped, sign kept.
  t = wheel_targets(90, 0, 0.0001);
  EXPECT_EQ(t.vr, 32767);
  EXPECT_EQ(t.vl, -32768);
  EXPECT_ANY_THROW(wheel_targets(2, 100, 0.0));
  const std::pair<double, double> wraps[] = {{10, 10}, {350, -10}, {-190, 170}, {180, -180}, {-180, -180}, {720.5, 0.5}};
  for (auto [in, out] : wraps) EXPECT_DOUBLE_EQ(wrap_degrees(in), out) << in;
}

// A road follower with stations A (100, 400) and B (100, 100) on a 10-units-a-pixel map,
// the branch on a clock that moves 0.1 s per reading, and the line FIFO as a list.
struct Branch {
  RoadFixture f;
  std::unique_ptr<Waysider> w;
  std::shared_ptr<FakeImu> imu = std::make_shared<FakeImu>();
  std::shared_ptr<TrolleyInfo> cart = std::make_shared<TrolleyInfo>(nullptr);
  std::vector<std::string> sent;
  // The messages written, each checked for its line end and kept without it.
  RouteBranch::Writer tape = [this](const std::string& s) {
    EXPECT_TRUE(s.ends_with('\n') && s.find('\n') == s.size() - 1) << s;
    sent.push_back(s.substr(0, s.find('\n')));
    return true;
  };
  std::chrono::steady_clock::time_point t0{};
  int ticks = 0;
  std::unique_ptr<RouteBranch> branch;
  std::string road_word = word(MODE::NONE);
  std::filesystem::path csv;

  Branch() {
    csv = f.dir.path() / "cartpose.csv";
    f.set_road([&](json& r) {
      r["min_linear_speed"] = 100;
      r["max_linear_speed"] = 200;
      r["csv"] = {{"enable", true}, {"store_location", csv.string()}};
    });
    w = f.make();
    f.model->set_standing({roadtest::class_scores(cv::Mat(96, 128, CV_8UC1, cv::Scalar(0)))});
    branch = std::make_unique<RouteBranch>(f.conf, f.log.first, [this] {
      return t0 + std::chrono::milliseconds(100) * ticks++;
    });
    w->set_station(cv::EVENT_LBUTTONDOWN, 100, 400);
    w->set_station(cv::EVENT_LBUTTONDOWN, 100, 100);
  }
  void readings(std::optional<std::string> odo, std::optional<std::string> yaw) {
    if (odo)
      cart->dict[static_cast<int>(CART_STATUS::ODO)] = *odo;
    else
      cart->dict.clear();
    imu->yaw(std::move(yaw));
  }
  RoadResult pass(const RouteBranch::Writer& out) {
    return branch->step(*w, RoadFixture::camera_frame(), road_word, imu, cart, out);
  }
  RoadResult pass() { return pass(tape); }
};

TEST(RouteRecord, PosesGoToTheFileLineByLine) {
  Branch b;
  b.road_word = word(MODE::ROAD_PATHRECORD_START);
  b.readings(std::nullopt, "1.0");
  b.pass();  // no odometer yet: nothing recorded, no file
  EXPECT_FALSE(std::filesystem::exists(b.csv));
  b.readings("0", "0.0");
  ASSERT_TRUE(b.pass().ret_result);
  EXPECT_EQ(file_text(b.csv), "0,0.0\r\n");  // on disk while the recording goes on
  b.readings("10", "12.34");
  b.pass();
  b.readings("-5", "-0.0");
  b.pass();
  EXPECT_EQ(file_text(b.csv), "0,0.0\r\n10,12.34\r\n-5,-0.0\r\n");
  EXPECT_TRUE(b.f.log.second->contains(spdlog::level::info, "CARTPOSE: 10, 12.34"));
  EXPECT_TRUE(b.sent.empty());

  b.road_word = word(MODE::ROAD_PATHRECORD_END);
  b.pass();
  EXPECT_FALSE(b.branch->recording());
  EXPECT_EQ(b.sent, std::vector<std::string>{"LR:0,0"});
  EXPECT_EQ(b.w->current_action, A::STOP);
  ASSERT_EQ(b.branch->cartpose.size(), 3u);
  EXPECT_EQ(b.branch->cartpose[1], std::make_pair(std::int64_t{10}, 12.34));

  // The next recording starts a new file at the same path.
  b.road_word = word(MODE::ROAD_PATHRECORD_START);
  b.pass();
  EXPECT_EQ(file_text(b.csv), "-5,-0.0\r\n");
  EXPECT_EQ(b.branch->cartpose.size(), 4u);
}

TEST(RouteReplay, RowsBecomeWheelTargetsThenStop) {
  Branch b;
  std::ofstream(b.csv, std::ios::binary) << "0,0.0\r\n5,10.0\r\n9,350.0\r\n";
  b.road_word = word(MODE::ROAD_PATHEXECUTE_START);
  b.pass();  // the first row only anchors the heading
  EXPECT_TRUE(b.sent.empty());
  b.pass();  // +10 degrees in 0.1 s at 100: a left turn
  b.pass();  // 350 after 10 is -20 degrees, not +340: a right turn
  EXPECT_EQ(b.sent, (std::vector<std::string>{"LR:-371,571", "LR:1042,-842"}));
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_END));
  EXPECT_FALSE(b.branch->replaying());
  EXPECT_TRUE(b.f.log.second->contains(spdlog::level::info, "[2]350.0--20.0--0.3490658503988659-0.1--842-1042"));
  b.pass();
  b.pass();
  EXPECT_EQ(b.sent.back(), "LR:0,0");
  EXPECT_EQ(b.sent.size(), 4u);
  EXPECT_EQ(b.w->current_action, A::STOP);
}

TEST(RouteReplay, BadRowStopsTheCart) {
  Branch b;
  std::ofstream(b.csv, std::ios::binary) << "0,0.0\r\n5,east\r\n9,3.0\r\n";
  b.road_word = word(MODE::ROAD_PATHEXECUTE_START);
  b.pass();
  b.pass();
  EXPECT_EQ(b.sent, std::vector<std::string>{"LR:0,0"});
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_END));
  EXPECT_FALSE(b.branch->replaying());
  EXPECT_FALSE(b.f.log.second->matching("replay ends at row 1").empty());
}

TEST(RouteReplay, OpenRecordingIsClosedBeforeItIsReplayed) {
  Branch b;
  b.road_word = word(MODE::ROAD_PATHRECORD_START);
  b.readings("0", "0.0");
  b.pass();
  b.readings("10", "4.0");
  b.pass();
  b.road_word = word(MODE::ROAD_PATHEXECUTE_START);
  b.pass();
  EXPECT_FALSE(b.branch->recording());
  EXPECT_TRUE(b.f.log.second->contains(spdlog::level::info, "recording ended for the replay"));
  b.pass();
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_END));
}

TEST(RouteReplay, MissingFileIsLoggedAndRetried) {
  Branch b;
  b.road_word = word(MODE::ROAD_PATHEXECUTE_START);
  b.pass();
  b.pass();
  EXPECT_EQ(b.f.log.second->matching("cannot read the cart-pose file").size(), 2u);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_START));
}

TEST(RouteManoeuvre, SpinThenForwardWithCorrectionsToTheEnd) {
  Branch b;
  b.readings("0", "0.0");
  b.road_word = word(MODE::ROAD_PATHEXECUTE_SPINLEFT90);
  b.pass();  // asks for the spin; the first interval only starts the clock
  EXPECT_EQ(b.w->current_action, A::SPINLEFT90);
  EXPECT_TRUE(b.sent.empty());
  b.pass();
  EXPECT_EQ(b.sent.back(), "LR:-94,94");  // 2 degrees in 0.1 s on the spot
  b.readings("0", "95.0");  // the spin is done: drive on at full speed
  b.pass();
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_FORWARD));
  EXPECT_EQ(b.w->current_action, A::START);
  EXPECT_EQ(b.sent.back(), "LR:200,200");
  b.readings("500", "105.0");  // off to the left of the line: one correction to the right
  b.pass();
  EXPECT_EQ(b.sent.back(), "LR:194,5");
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_FORWARD));
  EXPECT_EQ(b.w->current_action, A::START);
  b.readings("3100", "95.0");  // past the A-B distance: the cart stands
  b.pass();
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_BACKWARD));
  EXPECT_EQ(b.sent.back(), "LR:0,0");
  b.pass();
  EXPECT_EQ(b.sent.back(), "LR:0,0");
}

// A correction the road follower reports just as station A is placed anew (B not yet): the
// branch sends it once and drives on forward; the START that follows it is not refused.
TEST(RouteManoeuvre, ACorrectionIsSentOnceWhileAStationIsPlacedAnew) {
  Branch b;
  b.readings("0", "0.0");
  b.road_word = word(MODE::ROAD_PATHEXECUTE_FORWARD);
  b.pass();  // the route starts from A; the first interval only starts the clock
  ASSERT_EQ(b.w->current_action, A::START);
  b.road_word = word(MODE::NONE);
  b.readings("500", "-20.0");  // right of the line from A to B: steer left
  b.pass();
  ASSERT_EQ(b.w->current_action, A::LEFT2);
  b.w->set_station(cv::EVENT_LBUTTONDOWN, 100, 380);  // a new A; B is to be placed again
  b.road_word = word(MODE::ROAD_PATHEXECUTE_FORWARD);
  for (int n = 0; n < 4; ++n) b.pass();
  EXPECT_EQ(b.sent, (std::vector<std::string>{"LR:5,194", "LR:200,200", "LR:200,200", "LR:200,200"}));
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_FORWARD));
  EXPECT_EQ(b.w->current_action, A::START);
}

TEST(RouteManoeuvre, PlainTurnWordsStay) {
  Branch b;
  b.readings("0", "0.0");
  b.road_word = word(MODE::ROAD_PATHEXECUTE_LEFT1);
  b.pass();
  b.pass();
  EXPECT_EQ(b.w->current_action, A::START);
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_LEFT1));
  EXPECT_EQ(b.sent, std::vector<std::string>{"LR:5,194"});
  EXPECT_TRUE(b.f.log.second->contains(spdlog::level::info, "[ROAD_PATHEXECUTE_LEFT1]2=0.03490658503988659=0.1=194=5"));
}

TEST(RouteCommands, ReleaseAndStopEveryPassEvenWithoutAChannel) {
  Branch b;
  b.road_word = word(MODE::ROAD_MOTORRELEASE);
  b.pass();
  b.pass();
  EXPECT_EQ(b.sent, (std::vector<std::string>{"LR:65535,65535", "LR:65535,65535"}));
  EXPECT_TRUE(b.f.log.second->contains(spdlog::level::debug, "TX5: LR:65535,65535"));
  b.road_word = word(MODE::NONE);
  b.pass();
  EXPECT_EQ(b.sent.size(), 2u);
  b.road_word = word(MODE::ROAD_PATHEXECUTE_END);
  EXPECT_NO_THROW(b.pass(RouteBranch::Writer{}));
  EXPECT_TRUE(b.f.log.second->contains(spdlog::level::err, "no \"tape\" output channel"));
}

// Unlike release and stop, a manoeuvre without a channel fails the pass (the caller's guard
// logs it); what the tables changed before the send stands.
TEST(RouteManoeuvre, WithoutAChannelThePassFails) {
  Branch b;
  b.readings("0", "0.0");
  b.w->set_current_action(A::LEFT2);
  b.road_word = word(MODE::ROAD_PATHEXECUTE_FORWARD);
  EXPECT_NO_THROW(b.pass(RouteBranch::Writer{}));  // the first interval only starts the clock
  EXPECT_THROW(b.pass(RouteBranch::Writer{}), ValueError);
  EXPECT_EQ(b.road_word, word(MODE::ROAD_PATHEXECUTE_LEFT2));
}

}  // namespace
