#include "rig.hpp"

#include <gtest/gtest.h>

using namespace finger_test;

namespace {

const std::string FL = "ModeChange:VTK", MARCH = "ModeChange:VTM", SB = "ModeChange:SB", BEEP = "Beep:2,2";

TEST(FingerLoop, StatusRecordsFollowTheHistory) {
  Rig rig;
  rig.loop->start();
  ASSERT_EQ(rig.out.size(), 1u);
  EXPECT_EQ(rig.out[0][0], "hand");
  EXPECT_EQ(rig.out[0][1], "(0)[NONE][]/0/10/False");
  rig.out.clear();
  rig.pass(Pose::none);
  rig.pass(Pose::palm);
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"(0)[NONE][NONE]/1/10/False",
                                                      "(0)[NONE][NONE, PALMOPENDOWN]/2/10/False"}));
  for (int k = 0; k < 12; ++k) rig.pass(Pose::none);
  EXPECT_EQ(rig.loop->customized_queue.size(), 10u);  // the capacity drops the oldest
  EXPECT_EQ(rig.statuses().back(), "(0)[NONE][NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE]/10/10/False");
}

TEST(FingerLoop, HistoryCountsAsATable) {
  struct Case {
    const char* name;
    std::vector<Pose> passes;
    json follow_window, follow_least;  // palmopendown's count settings
    bool confirmed;
    Pattern target;
    double p_ratio;
  };
  const Case cases[] = {
      {"too short to count", {Pose::palm, Pose::palm, Pose::palm}, 6, 4, false, Pattern::NONE, -1},
      {"four of a window of ten", {Pose::palm, Pose::palm, Pose::palm, Pose::palm}, 10, 3, true, Pattern::PALMOPENDOWN, 0.4},
      {"below the least count", {Pose::palm, Pose::palm, Pose::none, Pose::none}, 10, 3, false, Pattern::NONE, 0},
      {"equal ratios confirm nothing", {Pose::palm, Pose::palm, Pose::fist, Pose::fist}, 6, 2, false, Pattern::NONE, 2.0 / 6},
      {"the larger share wins", {Pose::fist, Pose::fist, Pose::fist, Pose::palm}, 6, 1, true, Pattern::CLENCHEDFIST, 1.0 / 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = gesture_conf("fake:rig");
    doc["finger"]["hand"]["constrain"]["palmopendown"]["max_entry_count_size"] = c.follow_window;
    doc["finger"]["hand"]["constrain"]["palmopendown"]["min_entry_count_size"] = c.follow_least;
    doc["finger"]["hand"]["constrain"]["clenchedfist"]["min_entry_count_size"] = 2;
    Rig rig(doc);
    rig.mode = 1;  // motor release: confirmed patterns give no command, so counting goes on
    for (Pose p : c.passes) rig.pass(p);
    EXPECT_EQ(rig.loop->_is_target_found, c.confirmed);
    EXPECT_EQ(rig.loop->_target_found, c.target);
    if (c.p_ratio >= 0) {
      EXPECT_DOUBLE_EQ(rig.loop->number("p_ratio").value_or(-1), c.p_ratio);
    } else {
      EXPECT_FALSE(rig.loop->number("p_ratio"));
    }
    EXPECT_TRUE(rig.commands().empty());
  }
}

TEST(FingerLoop, CommandsByCartModeAsATable) {
  struct Case {
    std::int32_t mode;
    const char* marching;
    Pose shown;
    std::optional<std::string> command;
    const char* status;  // the command's status text
  };
  const Case cases[] = {
      {0, "clenchedfist", Pose::palm, FL, "(0)<<FL[PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN]/4/10/False"},
      {0, "clenchedfist", Pose::fist, MARCH, "(0)<<MARCH[CLENCHEDFIST, CLENCHEDFIST, CLENCHEDFIST, CLENCHEDFIST]/4/10/False"},
      {2, "clenchedfist", Pose::palm, SB, "(2)<<SB[PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN]/4/10/False"},
      {2, "clenchedfist", Pose::fist, MARCH, "(2)<<MARCH[CLENCHEDFIST, CLENCHEDFIST, CLENCHEDFIST, CLENCHEDFIST]/4/10/False"},
      {7, "clenchedfist", Pose::fist, SB, "(7)<<SB[CLENCHEDFIST, CLENCHEDFIST, CLENCHEDFIST, CLENCHEDFIST]/4/10/False"},
      {7, "clenchedfist", Pose::palm, std::nullopt, ""},
      {1, "clenchedfist", Pose::palm, std::nullopt, ""},
      {8, "clenchedfist", Pose::fist, std::nullopt, ""},
      {2, "yeah", Pose::yeah, MARCH, "(2)<<MARCH[YEAH, YEAH, YEAH, YEAH]/4/10/False"},
      {7, "yeah", Pose::yeah, SB, "(7)<<SB[YEAH, YEAH, YEAH, YEAH]/4/10/False"},
      {7, "yeah", Pose::fist, std::nullopt, ""},  // with the V sign bound to march, a fist is nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.marching << " " << static_cast<int>(c.shown));
    json doc = gesture_conf("fake:rig");
    doc["finger"]["hand"]["cart_action"]["marching"] = c.marching;
    Rig rig(doc);
    rig.mode = c.mode;
    for (int k = 0; k < 4; ++k) rig.pass(c.shown);
    if (!c.command) {
      EXPECT_TRUE(rig.commands().empty());
      EXPECT_FALSE(rig.loop->waiting4leaving);
      continue;
    }
    ASSERT_EQ(rig.commands(), std::vector<std::string>{*c.command});
    // The command, then its record, after the pass's own record.
    ASSERT_GE(rig.out.size(), 2u);
    EXPECT_EQ(rig.out[rig.out.size() - 2], *c.command);
    EXPECT_EQ(rig.out.back()[1], c.status);
    EXPECT_TRUE(rig.loop->waiting4leaving);
    // A held sign gives one command.
    for (int k = 0; k < 6; ++k) rig.pass(c.shown);
    EXPECT_EQ(rig.commands().size(), 1u);
  }
}

TEST(FingerLoop, ReleaseNeedsTheNewestEntriesToBeEmpty) {
  Rig rig;
  for (int k = 0; k < 4; ++k) rig.pass(Pose::palm);
  ASSERT_TRUE(rig.loop->waiting4leaving);
  rig.out.clear();
  rig.pass(Pose::palm);
  rig.pass(Pose::none);
  rig.pass(Pose::none);
  EXPECT_TRUE(rig.loop->waiting4leaving);  // ... PALMOPENDOWN, NONE, NONE: not yet
  EXPECT_EQ(rig.statuses().back(), "(0)[PALMOPENDOWN][PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN, "
                                   "PALMOPENDOWN, NONE, NONE]/7/10/True");
  rig.pass(Pose::none);
  EXPECT_FALSE(rig.loop->waiting4leaving);
  EXPECT_EQ(rig.loop->_target_found, Pattern::NONE);
  EXPECT_EQ(rig.statuses().back(), "(0)>>[NONE][PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN, PALMOPENDOWN, "
                                   "PALMOPENDOWN, NONE, NONE, NONE]/8/10/True");
  EXPECT_TRUE(rig.commands().empty());
  EXPECT_EQ(rig.loop->customized_queue.size(), 8u);  // the release keeps the history
  // Counting resumes on the same history: the palm needs 4 of the newest 6 again.
  for (int k = 0; k < 3; ++k) rig.pass(Pose::palm);
  EXPECT_TRUE(rig.commands().empty());
  rig.pass(Pose::palm);
  EXPECT_EQ(rig.commands(), std::vector<std::string>{FL});
}

TEST(FingerLoop, TimeOutFiresOnlyPastItsLimit) {
  Rig rig;
  for (int k = 0; k < 4; ++k) rig.pass(Pose::palm);
  ASSERT_TRUE(rig.loop->waiting4leaving);
  rig.out.clear();
  rig.clock += 10.0;  // exactly the limit
  rig.loop->timeout_test();
  EXPECT_TRUE(rig.out.empty());
  rig.clock += 0.001;
  rig.loop->timeout_test();
  EXPECT_EQ(rig.statuses(), std::vector<std::string>{"(0)>>0[NONE][]/0/10/False"});
  EXPECT_FALSE(rig.loop->waiting4leaving);
  EXPECT_TRUE(rig.loop->customized_queue.empty());
  // Renewed: it fires again only after another full period, frames or not.
  rig.clock += 10.0;
  rig.loop->timeout_test();
  EXPECT_EQ(rig.statuses().size(), 1u);
  rig.clock += 0.5;
  rig.loop->timeout_test();
  EXPECT_EQ(rig.statuses().size(), 2u);
}

TEST(FingerLoop, StandbyPersonConstraintUsesTheBoxAtTheFramesScale) {
  json doc = gesture_conf("fake:rig");
  doc["figurer_with_constrains"]["finger_hand_modechange_within_person_in_standby"]["enable"] = true;
  {  // a box still at zero: no test can pass
    Rig rig(doc);
    for (int k = 0; k < 6; ++k) rig.pass(Pose::palm);
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_FALSE(rig.loop->_is_target_found);
  }
  {  // following and march ignore the constraint
    Rig rig(doc);
    rig.mode = 2;
    for (int k = 0; k < 4; ++k) rig.pass(Pose::palm);
    EXPECT_EQ(rig.commands(), std::vector<std::string>{SB});
  }
  // The hand's centre is (150, 130) in the 320 x 240 working image, the person box comes
  // in pixels of the 640 x 480 frame: (200, 100)-(420, 460) holds it once halved.
  {
    Rig rig(doc);
    rig.person = {200, 100, 420, 460};
    for (int k = 0; k < 4; ++k) rig.pass(Pose::palm);
    EXPECT_EQ(rig.commands(), std::vector<std::string>{FL});
  }
  {  // the same numbers taken as working pixels would hold it; at the frame's scale they do not
    Rig rig(doc);
    rig.person = {100, 50, 210, 230};
    for (int k = 0; k < 6; ++k) rig.pass(Pose::palm);
    EXPECT_TRUE(rig.commands().empty());
  }
  {  // a failing whole-box test, a passing bottom-centre test: the command goes out
    json d2 = doc;
    auto& s = d2["figurer_with_constrains"]["finger_hand_modechange_within_person_in_standby"];
    s["whole_within"] = true, s["center_in"] = false, s["undercenter_in"] = true;
    Rig rig(d2);
    rig.person = {200, 300, 420, 460};  // top 150 working: below the hand's top, above its bottom (200)
    for (int k = 0; k < 4; ++k) rig.pass(Pose::palm);
    EXPECT_EQ(rig.commands(), std::vector<std::string>{FL});
  }
  {  // a selected test key missing: the pass fails before any command
    json d2 = doc;
    d2["figurer_with_constrains"]["finger_hand_modechange_within_person_in_standby"].erase("undercenter_in");
    Rig rig(d2);
    rig.person = {200, 100, 420, 460};
    for (int k = 0; k < 3; ++k) rig.pass(Pose::palm);
    EXPECT_THROW(rig.pass(Pose::palm), std::exception);
    EXPECT_TRUE(rig.commands().empty());
  }
}

TEST(FingerLoop, BeepsWhileCountingAndPausesBeforeACommand) {
  json doc = gesture_conf("fake:rig");
  doc["finger"]["detected_beep"] = true;
  Rig rig(doc);
  rig.pass(Pose::none);
  EXPECT_TRUE(rig.commands().empty());
  for (int k = 0; k < 4; ++k) rig.pass(Pose::palm);
  // Each pattern pass beeps after its record; the fourth then pauses and commands.
  EXPECT_EQ(rig.commands(), (std::vector<std::string>{BEEP, BEEP, BEEP, BEEP, FL}));
  const auto sleep_at = std::find(rig.out.begin(), rig.out.end(), json{{"sleep", 0.2}});
  ASSERT_NE(sleep_at, rig.out.end());
  EXPECT_EQ(*(sleep_at - 1), BEEP);
  EXPECT_EQ(*(sleep_at + 1), FL);
  rig.pass(Pose::palm);  // waiting for the hand to leave: no beep
  EXPECT_EQ(rig.commands().size(), 5u);
}

TEST(FingerLoop, WithoutADetectorEveryPassSaysNOMP) {
  Rig rig(gesture_conf("none"));
  EXPECT_FALSE(rig.loop->detector->mediapipe_spec);
  rig.pass(Pose::palm);
  rig.pass(Pose::palm);
  ASSERT_EQ(rig.statuses(), (std::vector<std::string>{"NOMP", "NOMP"}));
  Rig none(gesture_conf("fake:rig"), false);
  none.pass(Pose::palm);
  EXPECT_EQ(none.statuses(), std::vector<std::string>{"NOMP"});
}

TEST(FingerLoop, ExpressionSettingsSeeTheLoopValues) {
  json doc = gesture_conf("fake:rig");
  auto& palm = doc["finger"]["hand"]["constrain"]["palmopendown"];
  // Unset until the first count: the palm is not recognised before it.
  palm["area"]["min"] = "p_ratio * 0 + 100";
  palm["area"]["max"] = "(";  // unparsable: unnoticed while min fails... but min errors first here
  Rig rig(doc);
  rig.pass(Pose::palm);
  ASSERT_EQ(rig.printed.size(), 1u);
  EXPECT_NE(rig.printed[0].find("p_ratio"), std::string::npos);
  EXPECT_EQ(rig.loop->found, Pattern::NONE);
  json doc2 = gesture_conf("fake:rig");
  doc2["finger"]["hand"]["constrain"]["palmopendown"]["area"]["min"] = "image_w * image_h";  // min fails
  doc2["finger"]["hand"]["constrain"]["palmopendown"]["area"]["max"] = "(";
  Rig rig2(doc2);
  rig2.pass(Pose::palm);
  EXPECT_TRUE(rig2.printed.empty());  // the broken max is never read
  EXPECT_EQ(rig2.loop->found, Pattern::NONE);
  // With the V sign only the yeah section is read.
  rig2.pass(Pose::yeah);
  EXPECT_TRUE(rig2.printed.empty());
  EXPECT_EQ(rig2.loop->found, Pattern::YEAH);
}

TEST(FingerLoop, DebugViewShowsTheScaledImage) {
  json doc = gesture_conf("fake:rig");
  doc["finger"]["debug"] = true;
  doc["finger"]["debug_vncwindow_downsize_scale"] = 3;
  Rig rig(doc);
  rig.clock += 1.5;
  rig.pass(Pose::palm);
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_EQ(rig.shown[0].size(), cv::Size(106, 80));
  EXPECT_DOUBLE_EQ(*rig.loop->number("fps"), 1.5);
}

}  // namespace
