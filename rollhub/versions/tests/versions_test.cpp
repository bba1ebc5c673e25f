/*
 * Checks the version readers and commonClass::insertVersionJson against real files in a temporary
 * folder. The readers run first on good, empty, absent and unsuitable files; then one JSON file is
 * created, extended, modified and reset in turn, with its exact text and the captured log messages
 * compared after the steps.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "rollhub/common.hpp"
#include "rollhub/versions.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/deep_json.hpp"
#include "testkit/temp_dir.hpp"

namespace rollhub {
namespace {

using testkit::read_file;
using testkit::write_file;

TEST(Versions, SourcesAndTheVersionJson) {
  testkit::TempDir dir{"rollhub-version"};
  write_file(dir / "VERSION.md", "3.1.4\r\nsecond\n");
  write_file(dir / "empty.txt", "");
  write_file(dir / "versions.json", R"({"Version": "R7", "x": 1})");
  write_file(dir / "numver.json", R"({"Version": 7})");
  // Only the line feed is cut, so the carriage return of a CRLF file stays in the result.
  EXPECT_EQ(getVisionVersion((dir / "VERSION.md").string()), "3.1.4\r");
  EXPECT_EQ(getwavelinkVersion((dir / "empty.txt").string()), "");
  EXPECT_EQ(getwavelinkVersion((dir / "none.txt").string()), "NULL");
  EXPECT_EQ(getTotalVersion((dir / "versions.json").string()), "R7");
  EXPECT_EQ(getTotalVersion((dir / "numver.json").string()), "NULL");
  EXPECT_EQ(getTotalVersion((dir / "VERSION.md").string()), "NULL");
  // The member is a string, yet "NULL" is expected, because text nested this deep must be refused.
  write_file(dir / "deep.json", testkit::deep_json(160000, R"("Version": "R9")"));
  EXPECT_EQ(getTotalVersion((dir / "deep.json").string()), "NULL");

  test::Record record;
  auto [logger, sink] = testkit::capture_logger("rollhub");
  commonClass c(record.context(nullptr, logger));
  const std::string path = (dir / "VERSION.json").string();
  // The file does not exist yet, so this call has to create it.
  c.insertVersionJson(path, "Version", "R7");
  EXPECT_EQ(read_file(path), R"({"Version":"R7"})");
  EXPECT_TRUE(sink->contains("create json Version:R7"));
  c.insertVersionJson(path, "rollhubVersion", "[1.2.0.2]");
  EXPECT_EQ(read_file(path), R"({"Version":"R7","rollhubVersion":"[1.2.0.2]"})");
  EXPECT_TRUE(sink->contains("insert version rollhubVersion:[1.2.0.2]"));

  // Other members keep their kind and place; a member of another kind is replaced, never
  // doubled.
  write_file(path, R"({"other": [1, {"a": null}], "Version": 3, "z": 2.5})");
  // The number 3 gives way to "R8" in the middle position, between its untouched neighbours.
  c.insertVersionJson(path, "Version", "R8");
  EXPECT_EQ(read_file(path), R"({"other":[1,{"a":null}],"Version":"R8","z":2.5})");
  EXPECT_TRUE(sink->contains("modify version Version:R8"));

  // None of these texts can serve as a JSON object to extend, so each must give way to a new
  // object holding just the inserted member.
  for (const std::string& broken : {std::string("not json"), std::string("[1]"), testkit::deep_json(160000)}) {
    write_file(path, broken);
    c.insertVersionJson(path, "IAPVersion", "[1.0.3.12]");
    EXPECT_EQ(read_file(path), R"({"IAPVersion":"[1.0.3.12]"})");
  }
  // Checked once after the loop, so it shows that at least one round logged the reset, not that
  // every round did.
  EXPECT_TRUE(sink->contains("reset json IAPVersion:[1.0.3.12]"));
  // The mask keeps just the write bit for others, which must be clear: the readers refuse a file
  // every user can write.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace rollhub
