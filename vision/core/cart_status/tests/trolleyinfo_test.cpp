/*
 * Checks the cart-status record from construction through accepted and rejected lines to its debug
 * output. Most tests start from a record filled with one known line, apply another text and see
 * whether the fields changed. Captured standard output tells a rejection that raised an error from
 * a quiet one. The last test runs the same parser over a different enumeration.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "testkit/capture_sink.hpp"
#include "vision/trolleyinfo.hpp"

using namespace vision;

namespace {

// Collects what update prints on the standard output.
class CaptureCout {
 public:
  // buf_ is declared before old_, so it already exists when its buffer is swapped in.
  CaptureCout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // The old buffer must go back before buf_ is destroyed, or std::cout would keep pointing at a
  // dead one.
  ~CaptureCout() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::stringstream buf_;
  std::streambuf* old_;
};

std::shared_ptr<Conf> conf() { return Conf::from_json(json::object()); }

std::vector<std::optional<std::string>> slots(const TrolleyInfo& t) {
  std::vector<std::optional<std::string>> v;
  for (int i = 0; i < 9; ++i) v.push_back(t[i]);
  return v;
}

// Slots 0 and 7 hold values unlike the zeros around them, so a shifted field would show.
const std::string kLine = "12,0,0,0,0,0,0,345,0\r\n";

}  // namespace

TEST(TrolleyInfo, BuiltWithoutTextHoldsNothing) {
  TrolleyInfo t(conf());
  // The range runs one past each end: -1 and 9 lie outside the record and must read as nothing
  // too.
  for (int i = -1; i <= 9; ++i) EXPECT_EQ(t[i], std::nullopt) << i;
  EXPECT_EQ(t.str(), "CartState:None, Pause:None, SpeedHighLow:None, CurveTurn:None, NoLineTurn:None, Odo:None, StationChk:None");
}

TEST(TrolleyInfo, AcceptsACartStatusLine) {
  TrolleyInfo t(conf());
  EXPECT_FALSE(t.update(kLine));  // false also after a change
  EXPECT_EQ(t[0], "12");
  EXPECT_EQ(t[CART_STATUS::ODO], "345");
  for (int i : {1, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(t[i], "0");
  EXPECT_EQ(t.str(), "CartState:12, Pause:0, SpeedHighLow:0, CurveTurn:0, NoLineTurn:0, Odo:345, StationChk:0");
  TrolleyInfo filled(conf(), nullptr, kLine);
  EXPECT_EQ(filled[7], "345");
  EXPECT_EQ(filled.data, kLine);
}

TEST(TrolleyInfo, LastCompleteLineDecidesAndRejectsKeepTheRecord) {
  struct Case {
    std::string text;
    std::optional<std::string> first, odo;  // slots 0 and 7 afterwards
    bool printed;
  };
  const std::vector<Case> cases = {
      {"1,0,0,0,0,0,0,10,0\r\n2,0,0,0,0,0,0,20,0\r\n", "2", "20", false},   // the second of two
      {"3,0,0,0,0,0,0,30,0\r\n4,0,0", "3", "30", false},                     // complete, then cut short
      {"5,0,0,0,0,0,0,50,0\r\n1,2,3,4,5,6,7,8,9,", "12", "345", false},     // nine pieces and a trailing comma
      {"1,2,3,4,5,6,7,8\r\n", "12", "345", true},                           // eight fields
      {" \r\n  \n", "12", "345", true},                                      // white space only
      {"", "12", "345", false},                                              // empty
      {"  6, 0,0,0,0,0,0,60,0  \r\n", "6", "60", false},                     // outer blanks go, inner stay
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps an accepted line from hiding a later rejection: "12" and
    // "345" can only come from kLine.
    TrolleyInfo t(conf(), nullptr, kLine);
    CaptureCout out;
    t.update(c.text);
    EXPECT_EQ(t[0], c.first) << c.text;
    EXPECT_EQ(t[7], c.odo) << c.text;
    EXPECT_EQ(!out.text().empty(), c.printed) << c.text << " printed: " << out.text();
    // Only the case with inner blanks contains " 0"; its second field must keep the blank.
    if (c.text.find(" 0") != std::string::npos) {
      EXPECT_EQ(t[1], " 0");
    }
  }
  TrolleyInfo t(conf(), nullptr, kLine);
  CaptureCout out;
  t.update(std::nullopt);
  EXPECT_EQ(slots(t), slots(TrolleyInfo(conf(), nullptr, kLine)));
  EXPECT_TRUE(out.text().empty());
}

TEST(TrolleyInfo, WritesDebugRecordsOfEachStep) {
  auto [logger, sink] = testkit::capture_logger("trolley");
  TrolleyInfo t(conf(), logger);
  // With no text, the parse stops after recording None, so just two records appear.
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{
                               "{0: None, 1: None, 2: None, 3: None, 4: None, 5: None, 6: None, 7: None, 8: None}",
                               "None"}));
  sink->clear();
  t.update("a\r\n12,0,0,0,0,0,0,345,0\r\n");
  auto texts = sink->texts();
  // One record each for the raw text, the lines, the field counts, the chosen index and the
  // fields. Line "a" has 1 field and the next has 9, so index 1 is chosen.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[1], "['a', '12,0,0,0,0,0,0,345,0']");
  EXPECT_EQ(texts[2], "[1, 9]");
  EXPECT_EQ(texts[3], "1");
  EXPECT_EQ(texts[4], "{0: '12', 1: '0', 2: '0', 3: '0', 4: '0', 5: '0', 6: '0', 7: '345', 8: '0'}");
}

TEST(StatusLine, ServesAnyIndexEnumeration) {
  auto r = StatusLine<IMU_STATUS>(std::string("36.5,1.0,-2.0,90.0\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.fields->at(static_cast<int>(IMU_STATUS::YAW)), "90.0");
  // Three fields are too few for this enumeration and throw, whereas an absent text is merely not
  // ok.
  EXPECT_THROW(StatusLine<IMU_STATUS>(std::string("1,2,3")), ValueError);
  EXPECT_FALSE(StatusLine<IMU_STATUS>(std::nullopt).ok);
}
