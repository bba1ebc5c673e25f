// The worker's steps in-process: the dark, bright and blurry decisions on images made here,
// the timing rules of the gesture driven by an injected clock, and the input queue.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "testkit/wait.hpp"
#include "vision/dimwinker.hpp"
#include "vision/enums.hpp"

using namespace vision;
namespace ipc = platform::ipc;

namespace {

json section() {
  return json{{"enable", true},
              {"affinity", json::array()},
              {"niceness", 0},
              {"loop_delay_seconds_2", 0.02},
              {"loop_delay_seconds_1_0", 0.0},
              {"loop_delay_seconds_1", 0.01},
              {"roi_upper_ratio", 0.25},
              {"roi_bottom_ratio", 0.25},
              {"roi_center_side_ratio", 0.25},
              {"dark", {{"gray_mean_threshold", 20}, {"downsize_scale", 1}, {"duration", 0.5}, {"timeout", 3.0},
                        {"name", "dark"}}},
              {"bright", {{"gray_mean_threshold", 150}, {"downsize_scale", 1}, {"duration", 1.0}, {"timeout", 10.0},
                          {"name", "bright"}}},
              {"blurry", {{"gray_mean_threshold", 120}, {"downsize_scale", 1}, {"duration", 0.8}, {"name", "blurry"}}},
              {"dark_bright_counter",
               {{"name", "counter"}, {"standby_person", true}, {"motorrelease_standby", false},
                {"person_standby", false}, {"person_marching", false}, {"standby_marching", false},
                {"marching_standby", false}}}};
}

// A sharp black-and-white checkerboard (the uncovered lens), its heavy blur, and an even
// dark frame (a hand over the lens).
cv::Mat board() {
  cv::Mat m(480, 640, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<cv::Vec3b>(y, x) = ((x / 16 + y / 16) % 2) ? cv::Vec3b(220, 220, 220) : cv::Vec3b(30, 30, 30);
  return m;
}
cv::Mat blurred() {
  cv::Mat m;
  cv::GaussianBlur(board(), m, cv::Size(31, 31), 0);
  return m;
}
cv::Mat covered() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(12, 12, 12)); }

struct Worker {
  explicit Worker(json s = section()) {
    page = ipc::SharedPage<DimwinkShared>::create();
    shared = page.operator->();
    in = ipc::Queue::create();
    out = ipc::Queue::create();
    conf = Conf::from_json(json{{"dim_wink", std::move(s)}});
    p = std::make_unique<DimwinkProcess>(in, out, std::move(page), conf);
    p->emit = [this](json m) { sent.push_back(std::move(m)); };
    p->now = [this] { return DimwinkProcess::Clock::time_point(std::chrono::milliseconds(ms)); };
  }
  // What was sent, in short: commands as their text, counter triples as "#n", test
  // triples as "name:flag".
  std::vector<std::string> told() {
    std::vector<std::string> out_;
    for (const auto& m : sent) {
      if (m.is_string())
        out_.push_back(m.get<std::string>());
      else if (m[0] == "counter")
        out_.push_back("#" + std::to_string(m[1].get<int>()));
      else
        out_.push_back(m[0].get<std::string>() + ":" + (m[1][0].get<bool>() ? "1" : "0"));
    }
    sent.clear();
    return out_;
  }
  ipc::SharedPage<DimwinkShared> page;
  DimwinkShared* shared = nullptr;
  std::shared_ptr<ipc::Queue> in, out;
  std::shared_ptr<Conf> conf;
  std::unique_ptr<DimwinkProcess> p;
  std::vector<json> sent;
  long ms = 0;
};

}  // namespace

TEST(DimwinkProcess, DarkBrightAndBlurryOnImagesMadeHere) {
  struct Case {
    const char* what;
    cv::Mat image;
    std::vector<std::string> flags;  // dark, bright, blurry
  };
  cv::Mat textured_outside = covered();
  board()(cv::Range(0, 100), cv::Range::all()).copyTo(textured_outside(cv::Range(0, 100), cv::Range::all()));
  const std::vector<Case> cases = {
      {"sharp board: bright", board(), {"dark:0", "bright:1", "blurry:0"}},
      {"even dark frame: dark and blurry", covered(), {"dark:1", "bright:0", "blurry:1"}},
      {"blurred board: blurry only", blurred(), {"dark:0", "bright:0", "blurry:1"}},
      // The region is rows 120 to 359, columns 160 to 479: texture above it does not count.
      {"texture outside the region", textured_outside, {"dark:1", "bright:0", "blurry:1"}},
  };
  for (const auto& c : cases) {
    Worker w;
    w.p->process_frame(c.image);
    EXPECT_EQ(w.told(), c.flags) << c.what;
  }
  Worker w;
  w.p->process_frame(covered());
  ASSERT_EQ(w.sent.size(), 3u);
  // The whole result triple travels: flag, Laplacian variance, threshold as configured.
  EXPECT_EQ(w.sent[0][1], json::array({true, 0, 20}));
  EXPECT_EQ(w.sent[1][1], json::array({false, 0, 150}));
  EXPECT_EQ(w.sent[0][0], "dark");
  EXPECT_TRUE(w.sent[0][2].is_string());
  // An empty region fails in the tests and sends nothing.
  json s = section();
  s["roi_center_side_ratio"] = 0;
  Worker empty(s);
  EXPECT_THROW(empty.p->process_frame(board()), std::exception);
  EXPECT_TRUE(empty.sent.empty());
}

// The timing rules, step by step on the injected clock. Settings: bright duration 1 s,
// bright time-out 10 s, dark duration 0.5 s, blurry duration 0.8 s (so a cover must last
// more than 0.8 s after the last bright frame), dark time-out 3 s.
TEST(DimwinkProcess, GestureTimingTable) {
  struct Step {
    long ms;
    char frame;  // 'B' bright, 'D' dark and blurry, 'b' blurry only, '-' no frame
    std::vector<std::string> told;
  };
  struct Case {
    const char* what;
    MODE mode;
    json switches;
    std::vector<Step> steps;
  };
  const json person{{"standby_person", true}};
  const std::vector<Case> cases = {
      {"a cover after an armed bright phase asks for person following", MODE::STANDBY, person,
       {{0, 'B', {}}, {1500, 'B', {}}, {2000, 'D', {}}, {2300, 'D', {}}, {2400, 'D', {"#1", "ModeChange:VTK", "#0"}},
        {2500, 'D', {}}}},
      {"a bright phase not older than its duration does not arm", MODE::STANDBY, person,
       {{0, 'B', {}}, {1000, 'B', {}}, {5000, 'D', {}}}},
      {"covered time counts toward the bright phase; the cover is timed from the last bright frame",
       MODE::STANDBY, person, {{0, 'B', {}}, {800, 'D', {}}, {1100, 'B', {}}, {1500, 'D', {}}, {1950, 'D', {"#1", "ModeChange:VTK", "#0"}}}},
      {"blurry but not dark changes nothing", MODE::STANDBY, person,
       {{0, 'B', {}}, {1500, 'B', {}}, {3000, 'b', {}}, {3100, 'D', {"#1", "ModeChange:VTK", "#0"}}}},
      {"covered too long after asking for person following: standby", MODE::STANDBY, person,
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:VTK", "#0"}}, {5400, 'D', {}},
        {5401, 'D', {"ModeChange:SB", "#0"}}, {9000, 'D', {}}}},
      {"one bright frame before the time-out prevents it", MODE::STANDBY, person,
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:VTK", "#0"}}, {3000, 'B', {}}, {6000, 'D', {}}}},
      {"no command in route following: every covered frame counts on", MODE::VISIONTAPE, person,
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1"}}, {2500, 'D', {"#2"}}, {2600, 'B', {}}, {3500, 'D', {"#3"}}}},
      {"the bright time-out: exactly 10 s does not fire, later it resets", MODE::STANDBY, json{},
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1"}}, {10000, '-', {}}, {10001, '-', {"#0"}}, {11000, 'D', {}}}},
      {"standby to march", MODE::STANDBY, json{{"standby_marching", 3}},
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:VTM", "#0"}}}},
      {"person following: standby before march", MODE::VISIONFOLLOW, json{{"person_standby", 1}, {"person_marching", true}},
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:SB", "#0"}}}},
      {"person following to march", MODE::VISIONFOLLOW, json{{"person_marching", "on"}},
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:VTM", "#0"}}}},
      {"motor release to standby", MODE::MOTORRELEASE, json{{"motorrelease_standby", true}},
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:SB", "#0"}}}},
      {"march to standby; a switch of 0 is off", MODE::VISIONMARCH, json{{"marching_standby", true}, {"standby_person", 0}},
       {{0, 'B', {}}, {1500, 'B', {}}, {2400, 'D', {"#1", "ModeChange:SB", "#0"}}}},
  };
  for (const auto& c : cases) {
    json s = section();
    for (const char* k : {"standby_person", "motorrelease_standby", "person_standby", "person_marching",
                          "standby_marching", "marching_standby"})
      s["dark_bright_counter"][k] = c.switches.contains(k) ? c.switches.at(k) : json(false);
    Worker w(s);
    w.shared->cart_mode = static_cast<std::int32_t>(c.mode);
    for (const auto& st : c.steps) {
      w.ms = st.ms;
      if (st.frame != '-') w.p->timing(st.frame == 'B', st.frame == 'D', st.frame == 'D' || st.frame == 'b');
      w.p->bright_timeout();
      EXPECT_EQ(w.told(), st.told) << c.what << " at " << st.ms << " ms";
    }
  }
}

TEST(DimwinkProcess, InputQueueAnnouncementsExitAndOtherMessages) {
  Worker w;
  auto far_in = ipc::Queue::attach(ipc::dup_fd(w.in->peer_fd()), ipc::dup_fd(w.in->counter_fd()));
  auto block = ipc::FrameBlock::create(640 * 480 * 3, "dimwink-test");
  block.copy_in(board());
  auto put = [&](json m) {
    const auto before = w.in->qsize();
    far_in->put(std::move(m));
    ASSERT_TRUE(testkit::wait_until([&] { return w.in->qsize() == before + 1; }));
  };
  const int dimwink = static_cast<int>(PROCESS_CMD::DIMWINK), exit_cmd = static_cast<int>(PROCESS_CMD::EXIT);

  w.p->turn();  // nothing announced yet: no image work
  EXPECT_TRUE(w.told().empty());
  put(json::array({dimwink, block.name(), {480, 640}, "uint8"}));  // a shape that is no frame: refused
  EXPECT_THROW(w.p->turn(), ValueError);
  put(json::array({dimwink, block.name(), {480, 640, 3}, "uint8", "ignored"}));  // a fifth element is fine
  w.p->turn();
  EXPECT_EQ(w.told(), (std::vector<std::string>{"dark:0", "bright:1", "blurry:0"}));
  for (const json& ignored : {json(nullptr), json(7), json::array({exit_cmd, 1}), json::array({dimwink, "x", 1}),
                              json::array({1, block.name(), {480, 640, 3}, "uint8"})}) {
    put(ignored);
    w.p->turn();  // taken and ignored: no frame in this pass
    EXPECT_TRUE(w.told().empty()) << ignored.dump();
    EXPECT_FALSE(w.p->stopped);
  }
  block.copy_in(covered());  // the front end writes the next frame in place
  w.p->turn();               // no message: the block's frame again
  EXPECT_EQ(w.told(), (std::vector<std::string>{"dark:1", "bright:0", "blurry:1"}));
  put(exit_cmd);
  w.p->turn();
  EXPECT_TRUE(w.p->stopped);
  EXPECT_TRUE(w.told().empty());
}
