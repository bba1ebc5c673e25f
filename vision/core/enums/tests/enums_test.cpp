/*
 * Checks the lookup tables behind the vision enumerations and pins the numbers and texts that
 * rollhub and the inertial worker depend on. A generic helper walks a table and proves that names,
 * values and lookups agree; the other tests then fix what such a walk can't know, such as exact
 * numbers, key texts, fault positions and colours. Command texts are split the way rollhub splits
 * them before they are compared, so they are judged by the words the receiver gets. The tests
 * share no state and can run in any order.
 */
#include "vision/enums.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

using namespace vision;

namespace {

// rollhub's command reader: tokens split at colons, commas, CR and LF, empty ones dropped.
std::vector<std::string> rollhub_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ':' || c == ',' || c == '\r' || c == '\n') {
      // Two separators in a row, such as CR LF, find cur empty here and so add no token.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last token has no separator behind it: without this line "Beep:2,2" would give "Beep", "2"
  // and lose the second "2".
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Names and values unique, and name/value round trips, for one enumeration.
template <class E>
void expect_consistent_table() {
  std::set<std::string_view> names;
  // Values are widened to long long so that one set type serves every enumeration, whatever its
  // underlying type.
  std::set<long long> values;
  for (const auto& m : enum_members<E>()) {
    // insert().second is false for an entry already in the set, so a duplicate fails here and the
    // streamed name says which member it was.
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    EXPECT_TRUE(values.insert(static_cast<long long>(enum_value(m.value))).second) << m.name;
    EXPECT_EQ(enum_name(m.value), m.name);
    // The lookups return optionals, and an empty one never equals a value, so a failed lookup
    // fails the check too.
    EXPECT_EQ(enum_from_name<E>(m.name), m.value);
    EXPECT_EQ(enum_from_value<E>(static_cast<long long>(enum_value(m.value))), m.value);
  }
  EXPECT_EQ(enum_from_name<E>("NO_SUCH_MEMBER"), std::nullopt);
}

}  // namespace

TEST(Enums, EveryTableIsConsistent) {
  expect_consistent_table<MODE>();
  expect_consistent_table<CART_MODE_COMMAND>();
  expect_consistent_table<CART_STATUS>();
  expect_consistent_table<CART_STATUS_STR_NAME>();
  expect_consistent_table<CART_STATUS_PAUSE>();
  expect_consistent_table<IMU_STATUS>();
  expect_consistent_table<IMU_STATUS_STR_NAME>();
  expect_consistent_table<ERROR_BITPOS>();
  expect_consistent_table<PROCESS_CMD>();
  expect_consistent_table<ROAD_ACTION_COMMANDS>();
  expect_consistent_table<ROAD_CART_COMMANDS>();
  expect_consistent_table<FINGERS_HAND_PATTERNS>();
  expect_consistent_table<COLOR>();
  // The walk above sees only members that are in the table; a forgotten one shows up only in these
  // sizes, which must change together with the enumeration.
  EXPECT_EQ(enum_members<MODE>().size(), 30u);
  EXPECT_EQ(enum_members<ROAD_ACTION_COMMANDS>().size(), 12u);
  EXPECT_EQ(enum_members<COLOR>().size(), 11u);
}

TEST(Enums, ValuesFixedByRollhubAndTheInertialWorker) {
  const std::pair<int, int> fixed[] = {
      {enum_value(MODE::STANDBY), 0},          {enum_value(MODE::MOTORRELEASE), 1},
      {enum_value(MODE::VISIONFOLLOW), 2},     {enum_value(MODE::VISIONTAPE), 3},
      {enum_value(MODE::VISIONMARCH), 7},      {enum_value(CART_STATUS::ODO), 7},
      {enum_value(CART_STATUS::END), 9},       {enum_value(IMU_STATUS::TEMP), 0},
      {enum_value(IMU_STATUS::ROLL), 1},       {enum_value(IMU_STATUS::PITCH), 2},
      {enum_value(IMU_STATUS::YAW), 3},        {enum_value(IMU_STATUS::END), 4},
      {enum_value(ERROR_BITPOS::CAMERA), 0},   {enum_value(ERROR_BITPOS::CAMERASTREAM), 1},
      {enum_value(ERROR_BITPOS::X3BPU), 2},    {enum_value(ERROR_BITPOS::X3BPULOADNETWORK), 3},
      {enum_value(ERROR_BITPOS::IMAGE), 4},    {enum_value(ERROR_BITPOS::INFERENCE), 5},
      {enum_value(ERROR_BITPOS::DIMWINKERNOTREADY), 8},
  };
  for (auto [got, want] : fixed) EXPECT_EQ(got, want);
}

TEST(Enums, ModeMembersAreOneKeyEach) {
  // Collects the key of each member except NONE, so two modes on the same key are caught.
  std::set<std::string_view> texts;
  for (const auto& m : enum_members<MODE>()) {
    if (m.value == MODE::NONE) {
      EXPECT_EQ(m.text, "");
      continue;
    }
    // ASSERT rather than EXPECT: the test must stop before m.text[0] is read from an empty text.
    ASSERT_EQ(m.text.size(), 1u) << m.name;
    // isdigit and isalpha are undefined for negative values, which a plain char can hold.
    const unsigned char c = static_cast<unsigned char>(m.text[0]);
    EXPECT_TRUE(texts.insert(m.text).second) << m.name;
    if (is_cart_mode(m.value)) {
      EXPECT_TRUE(std::isdigit(c)) << m.name;
      // A cart mode's key is its own number: VISIONMARCH has the text "7", and '7' - '0' is 7.
      EXPECT_EQ(m.text[0] - '0', enum_value(m.value)) << m.name;
    } else {
      EXPECT_TRUE(std::isalpha(c)) << m.name;  // the dispatcher takes letters as words
      // Any other mode has the character code of its letter as its value, so EXITVISION with the
      // text "q" is 113.
      EXPECT_EQ(static_cast<int>(c), enum_value(m.value)) << m.name;
    }
    EXPECT_EQ(enum_from_text<MODE>(m.text), m.value);
  }
  // All 30 members but NONE.
  EXPECT_EQ(texts.size(), 29u);
  // NONE equals no received word, and a word that names nothing stays nothing.
  EXPECT_EQ(enum_from_text<MODE>(""), std::nullopt);
  // Two digits are not two keys: the whole text has to match, not its first character.
  EXPECT_EQ(enum_from_text<MODE>("22"), std::nullopt);
  // MODE also compares directly with plain numbers, on either side of the operator.
  EXPECT_TRUE(enum_value(MODE::PERSONCALIBRATION) == 8);
  EXPECT_TRUE(2 == MODE::VISIONFOLLOW);
  EXPECT_FALSE(MODE::STANDBY == 7);
}

TEST(Enums, CommandTextsReadAsRollhubExpects) {
  struct Case {
    std::string_view text;
    std::vector<std::string> tokens;
  };
  // The expected tokens leave out separators and line ends, so a change of those alone passes as
  // long as rollhub still reads the same words.
  const Case cases[] = {
      {enum_text(CART_MODE_COMMAND::TOSTANDBY), {"ModeChange", "SB"}},
      {enum_text(CART_MODE_COMMAND::TOVISIONFOLLOW), {"ModeChange", "VTK"}},
      {enum_text(CART_MODE_COMMAND::TOVISIONMARCH), {"ModeChange", "VTM"}},
      {enum_text(CART_MODE_COMMAND::TOVISIONROAD), {"ModeChange", "VTR"}},
      {enum_text(CART_MODE_COMMAND::BEEPTWICE), {"Beep", "2", "2"}},
      {enum_text(ROAD_CART_COMMANDS::MOTORRELEASE), {"LR", "65535", "65535"}},
      {enum_text(ROAD_CART_COMMANDS::STOP), {"LR", "0", "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rollhub_tokens(c.text), c.tokens) << c.text;
  EXPECT_EQ(enum_from_text<CART_MODE_COMMAND>("ModeChange:VTK"), CART_MODE_COMMAND::TOVISIONFOLLOW);
  // A known prefix is not enough; the lookup takes the complete command or nothing.
  EXPECT_EQ(enum_from_text<CART_MODE_COMMAND>("ModeChange:XX"), std::nullopt);
}

TEST(Enums, StatusFieldsAndTheirDisplayNames) {
  std::set<int> indices;
  for (const auto& m : enum_members<CART_STATUS>()) {
    // END is the bound of the field numbers, not a field, and is the one member here without a
    // display name.
    if (m.value == CART_STATUS::END) continue;
    EXPECT_LT(enum_value(m.value), enum_value(CART_STATUS::END)) << m.name;
    EXPECT_FALSE(display_name(m.value).empty()) << m.name;
    indices.insert(enum_value(m.value));
  }
  // Seven distinct fields lie below END, which is 9, so the numbering has gaps and END can't serve
  // as a count of fields.
  EXPECT_EQ(indices.size(), 7u);
  EXPECT_EQ(display_name(CART_STATUS::ODO), "Odo");
  EXPECT_EQ(display_name(CART_STATUS::END), "");
  for (const auto& m : enum_members<IMU_STATUS>())
    EXPECT_EQ(display_name(m.value).empty(), m.value == IMU_STATUS::END) << m.name;
  EXPECT_EQ(display_name(IMU_STATUS::YAW), "Yaw");

  // The pause texts are single characters; rollhub sends "0" there, which must not pause.
  for (const auto& m : enum_members<CART_STATUS_PAUSE>()) {
    // Stops the test before the first character of an empty text would be read.
    ASSERT_EQ(m.text.size(), 1u);
    EXPECT_EQ(m.text[0], pause_char(m.value));
  }
  EXPECT_NE(enum_text(CART_STATUS_PAUSE::PAUSE), "0");
}

TEST(Enums, ErrorPositionsFitTheReport) {
  const int end = enum_value(ERROR_BITPOS::END);
  // DIMWINKERNOTREADY sits at position 8, so the report needs at least nine digits.
  EXPECT_GE(end, 9);
  EXPECT_LE(end, 16);
  for (const auto& m : enum_members<ERROR_BITPOS>()) {
    if (m.value == ERROR_BITPOS::END) continue;
    EXPECT_LT(enum_value(m.value), end) << m.name;
    // A new fault must not take position 7, even though it lies below END.
    EXPECT_NE(enum_value(m.value), 7) << m.name;  // rollhub's "vision init fault"
  }
}

TEST(Enums, FormattedAsTheirTextsNumbersOrTriples) {
  EXPECT_EQ(fmt::format("{}", MODE::VISIONMARCH), "7");
  EXPECT_EQ(fmt::format("{}", MODE::EXITVISION), "q");
  EXPECT_EQ(fmt::format("[{}]", ROAD_ACTION_COMMANDS::SPINLEFT90), "[SPINLEFT90]");
  EXPECT_EQ(fmt::format("{}", CART_MODE_COMMAND::BEEPTWICE), "Beep:2,2");
  // The expected text is built from the value, so this checks that a number is printed without
  // fixing which one.
  EXPECT_EQ(fmt::format("{}", PROCESS_CMD::EXIT), std::to_string(enum_value(PROCESS_CMD::EXIT)));
  EXPECT_EQ(fmt::format("{}", COLOR::RED), "(0, 0, 255)");
}

TEST(Enums, ColoursAreDistinctBgrTriples) {
  std::set<std::tuple<int, int, int>> seen;
  for (const auto& m : enum_members<COLOR>()) {
    const Bgr c = bgr(m.value);
    for (int ch : {c.b, c.g, c.r}) {
      EXPECT_GE(ch, 0);
      EXPECT_LE(ch, 255);
    }
    // Two colours with the same triple could not be told apart on an image.
    EXPECT_TRUE(seen.insert({c.b, c.g, c.r}).second) << m.name;
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(bgr(COLOR::BLUE), (Bgr{255, 0, 0}));
  EXPECT_EQ(bgr(COLOR::YELLOW), (Bgr{0, 255, 255}));
}
