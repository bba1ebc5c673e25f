#include "rig.hpp"

#include <gtest/gtest.h>

using namespace finger_test;
using vision::GestureLoop;

namespace {

double num(const GestureLoop& l, const char* name) {
  auto v = l.number(name);
  EXPECT_TRUE(v.has_value()) << name;
  return v.value_or(-1);
}

struct Measured {
  Rig rig;
  explicit Measured(const std::vector<vision::LandmarkEntry>& hand) {
    rig.loop->image = cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    rig.loop->set_number("image_w", 320);
    rig.loop->set_number("image_h", 240);
    rig.loop->found = Pattern::NONE;
    rig.loop->measure_hand(hand);
  }
};

TEST(FingerMeasures, TellPalmFistAndVSignFromPlacedLandmarks) {
  struct Case {
    Pose pose;
    Pattern found;
    bool is_yeah;
    double root_d, tip_d, area, ratio;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {Pose::palm, Pattern::PALMOPENDOWN, false, 70, 140, 80 * 140, 140.0 / 80, {"R", "R", "R", "R"}},
      {Pose::fist, Pattern::CLENCHEDFIST, false, 70, 50, 80 * 80, 1.0, {"L", "L", "L", "L"}},
      {Pose::yeah, Pattern::YEAH, true, 70, -1, 80 * 140, 140.0 / 80, {"R", "R", "L", "L"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pose));
    Measured m(hand_entries(hand_points(c.pose)));
    const GestureLoop& l = *m.rig.loop;
    EXPECT_TRUE(m.rig.printed.empty()) << (m.rig.printed.empty() ? "" : m.rig.printed.front());
    EXPECT_EQ(l.found, c.found);
    EXPECT_EQ(num(l, "is_yeah"), c.is_yeah ? 1 : 0);
    EXPECT_EQ(l.yeah_list, c.labels);
    EXPECT_NEAR(num(l, "wrist_root_d"), c.root_d, 1e-9);
    if (c.tip_d >= 0) {
      EXPECT_NEAR(num(l, "wrist_tip_d"), c.tip_d, 1e-9);
    }
    EXPECT_EQ(num(l, "hand_Area"), c.area);
    EXPECT_DOUBLE_EQ(num(l, "hand_HighWidthRatio"), c.ratio);
    EXPECT_EQ(l.tip_points.size(), 4u);
    EXPECT_EQ(num(l, "i"), 3);  // the side-label loop's last finger
  }
}

TEST(FingerMeasures, SideValuesAndWristDistanceOfAFlatRootLine) {
  // Roots on y = 100 across a 320-wide image: the root line runs from (0, 100) to (319, 100).
  auto p = hand_points(Pose::palm);
  for (int f = 0; f < 4; ++f) p[5 + 4 * f].y = 100;
  p[8] = {50, 60};    // above the line: val -12760, "R"
  p[12] = {50, 130};  // below: 9570, "L"
  p[16] = {50, 100};  // on it: 0, "X"
  p[20] = {60, 60};
  p[0] = {160, 190};
  Measured m(hand_entries(p));
  const GestureLoop& l = *m.rig.loop;
  EXPECT_EQ(l.yeah_list, (std::vector<std::string>{"R", "L", "X", "R"}));
  EXPECT_EQ(num(l, "aY"), 100);
  EXPECT_EQ(num(l, "bX"), 319);
  EXPECT_EQ(num(l, "val"), -12760);  // the last tip, (60, 60)
  EXPECT_NEAR(num(l, "wrist_root_d"), 90.0, 1e-9);
  EXPECT_EQ(num(l, "is_yeah"), 0);  // R, L: the first two differ
}

TEST(FingerMeasures, ExtremesTakeTheLowestNumberOnATie) {
  auto p = hand_points(Pose::palm);
  p[3] = {110, 150};  // shares the smallest x with the thumb tip (4)
  p[20] = {190, 60};  // shares the largest x with 17 .. 19 and the top with the other tips
  Measured m(hand_entries(p));
  const GestureLoop& l = *m.rig.loop;
  EXPECT_EQ((*l.most_left)[0], 3);
  EXPECT_EQ((*l.most_right)[0], 17);
  EXPECT_EQ((*l.most_top)[0], 8);
  EXPECT_EQ((*l.most_bottom)[0], 0);
}

TEST(FingerMeasures, AFingerRootOnTheBottomEdgeStopsTheLines) {
  auto p = hand_points(Pose::palm, 110);  // the roots move to y = 240: on the bottom edge
  Measured m(hand_entries(p));
  const GestureLoop& l = *m.rig.loop;
  EXPECT_TRUE(m.rig.printed.empty());
  EXPECT_TRUE(l.tip_points.empty());
  EXPECT_EQ(l.found, Pattern::NONE);
  EXPECT_EQ(l.lookup("is_yeah").kind, vision::expr::Binding::Kind::unset);  // no line was ever fitted
}

TEST(FingerMeasures, HandStepErrorsArePrintedAndLeaveNoPattern) {
  {  // every root in one column: the root line is vertical
    auto p = hand_points(Pose::palm);
    for (int f = 0; f < 4; ++f) p[5 + 4 * f] = {150, 130.0 - 10 * f};
    Measured m(hand_entries(p));
    ASSERT_EQ(m.rig.printed.size(), 1u);
    EXPECT_TRUE(m.rig.loop->yeah_list.empty());  // no side label drawn
    EXPECT_EQ(m.rig.loop->found, Pattern::NONE);
  }
  {  // a thumb-tip number past the list: the red box is drawn, then the error
    json doc = gesture_conf("fake:rig");
    doc["finger"]["hand"]["idss1"] = 25;
    Rig rig(doc);
    rig.loop->image = cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    rig.loop->set_number("image_w", 320);
    rig.loop->set_number("image_h", 240);
    rig.loop->measure_hand(hand_entries(hand_points(Pose::palm)));
    ASSERT_EQ(rig.printed, std::vector<std::string>{"list index out of range"});
    EXPECT_EQ(rig.loop->image.at<cv::Vec3b>(130, 110), cv::Vec3b(0, 0, 255));  // the box's left edge
    EXPECT_EQ(rig.loop->found, Pattern::NONE);
  }
  {  // a threshold that is not a text
    json doc = gesture_conf("fake:rig");
    doc["finger"]["hand"]["constrain"]["palmopendown"]["area"]["min"] = 10;
    Rig rig(doc);
    rig.loop->image = cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    rig.loop->set_number("image_w", 320);
    rig.loop->set_number("image_h", 240);
    rig.loop->measure_hand(hand_entries(hand_points(Pose::palm)));
    ASSERT_EQ(rig.printed.size(), 1u);
    EXPECT_NE(rig.printed[0].find("palmopendown.area.min"), std::string::npos);
    EXPECT_EQ(rig.loop->found, Pattern::NONE);
  }
}

TEST(FingerMeasures, TextsRoundTiesToEven) {
  EXPECT_EQ(vision::finger_text(0, 100, 80, 160), "[0]100,80,160/0.8,0.5");
  EXPECT_EQ(vision::finger_text(1, 62.5, 40.25, 99.5), "[1]62,40,100/0.6,0.4");
  EXPECT_THROW(vision::finger_text(0, 0, 1, 1), vision::ZeroDivisionError);
  EXPECT_EQ(vision::wrist_text(41.5, 20), "41.50/20.00");
  EXPECT_EQ(vision::wrist_text(3, 12.25), "3.00/12.25");
}

TEST(FingerMeasures, ABoxOfNoWidthEndsThePass) {
  auto p = hand_points(Pose::palm);
  for (auto& q : p) q.x = 100;
  Rig rig;
  rig.loop->image = cv::Mat(240, 320, CV_8UC3);
  EXPECT_THROW(rig.loop->measure_hand(hand_entries(p)), vision::ZeroDivisionError);
}

}  // namespace
