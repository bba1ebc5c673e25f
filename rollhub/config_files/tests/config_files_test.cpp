/*
 * Tests the two readers, the problem reports, the size bound and the folder watch against real
 * files in a temporary folder, with the log captured in memory. The read helpers write a text,
 * clear the captured log and run the reader, so log checks see the last reading alone. The values
 * read are not reset in between, and many checks depend on what an earlier step left, so the steps
 * inside a test cannot be reordered freely. The watch tests run the real thread and wait for its
 * counters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "rollhub/common.hpp"
#include "rollhub/config_files.hpp"
#include "support.hpp"
#include "rollhub/json_text.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/deep_json.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

using testkit::read_file;
using testkit::write_file;

// `cfg` starts with its built-in values and is carried from one read() to the next within a test,
// which is what shows whether a refused value left the old one alone.
struct ConfigFixture : ::testing::Test {
  testkit::TempDir dir{"rollhub-config"};
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testkit::CaptureSink>> log =
      testkit::capture_logger("rollhub");
  Config cfg;

  bool read(const std::string& text) {
    write_file(dir / "config.json", text);
    // Cleared after the write and before the reading, so that the lines checked belong to this
    // reading.
    log.second->clear();
    return readConfigFile((dir / "config.json").string(), cfg, *log.first);
  }
};

TEST_F(ConfigFixture, AcceptanceRulesByType) {
  // Each row: a document, then what it must leave behind.
  EXPECT_TRUE(read(R"({"batMinVoltage": 24, "batMaxVoltage": 28.5, "batCapacity": 1e1})"));
  // 24.2 is the built-in value; the 24 in the document was refused. 1e1 has an exponent and is
  // therefore accepted as 10.
  EXPECT_FLOAT_EQ(cfg.batMinVoltage, 24.2f);  // an integer is not a float key's value
  EXPECT_FLOAT_EQ(cfg.batMaxVoltage, 28.5f);
  EXPECT_FLOAT_EQ(cfg.batCapacity, 10.0f);
  EXPECT_FALSE(log.second->contains("batMinVoltage:24 V"));
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "batMaxVoltage:28.5 V"));

  // The largest float is about 3.4e38.
  read(R"({"batMinVoltage": 1e39})");  // beyond the float range
  EXPECT_FLOAT_EQ(cfg.batMinVoltage, 24.2f);

  read(R"({"motor": {"motor_motor_dist": 70000, "encoder_cnt": -5, "hallPolePair": 2.5}})");
  // 70000 - 65536 = 4464. The other two keys hold a negative number and a fraction, so 3520 and 15
  // are the built-in values.
  EXPECT_EQ(cfg.motor.motor_motor_dist, 4464);
  EXPECT_EQ(cfg.motor.encoder_cnt, 3520);
  EXPECT_EQ(cfg.motor.hallPolePair, 15);
  EXPECT_TRUE(log.second->contains("----- config motor -----"));
  EXPECT_TRUE(log.second->contains("motor_motor_dist:4464"));

  read(R"({"motor": {"motor_motor_dist": 4294967296}})");  // beyond 32 bits
  // 4294967296 is the first value beyond the range and is refused, so 4464 stays from the reading
  // before; taking its low bits would have given 0.
  EXPECT_EQ(cfg.motor.motor_motor_dist, 4464);

  read(R"({"imu": {"imuFilterDt": 4294967297, "enable": 1, "push_into_MR": true}})");
  // 4294967297 is 2^32 + 1, and this key keeps the low 32 bits. The 1 given for `enable` is no
  // boolean, so that member stays true.
  EXPECT_EQ(cfg.imu.imuFilterDt, 1);
  EXPECT_TRUE(cfg.imu.enable);
  EXPECT_TRUE(cfg.imu.push_into_MR);
  EXPECT_TRUE(log.second->contains("IMU push_into_MR:true"));
  EXPECT_TRUE(log.second->contains("imuFilterDt:1 ms"));

  read(R"({"Carrum": {"device": "", "baudrate": "9600"}})");
  // An empty text is a value like others and is taken, whereas a number in quotes is refused and
  // 115200 stays.
  EXPECT_EQ(cfg.Carrum.device, "");
  EXPECT_EQ(cfg.Carrum.baudrate, 115200u);
  EXPECT_TRUE(log.second->contains("Carrum device:"));
}

TEST_F(ConfigFixture, TablesKeepOnlyUnsignedIntegers) {
  read(R"({"VTK": {"angleTable": [10, -5, 20.5, 30, 65537], "distTable": "x"}})");
  // -5 and 20.5 drop out, and 65537 becomes 1. The text given for distTable is refused, so that
  // table stays empty and no line is logged for it.
  EXPECT_EQ(cfg.VTK.angleTable, (Table{10, 30, 1}));
  EXPECT_TRUE(log.second->contains("VTK angleTable:10 30 1 "));
  EXPECT_TRUE(cfg.VTK.distTable.empty());
  EXPECT_FALSE(log.second->contains("VTK distTable:"));

  // An array without one usable element empties the table, on a reload too: every entry the
  // control loops look up is then 0, which stands the cart (the refused elements are told, see
  // ProblemsAreLoggedOnceAndTheLastGoodValuesKept).
  for (const char* empty : {R"([])", R"([-1, 2.5, "3"])"}) {
    // Fills both tables first, so the emptiness checked below comes from the second reading and
    // not from the start state.
    read(R"({"VTK": {"distTable": [1200, 1200, 1200]}, "VTM": {"distTable": [900, 900]}})");
    ASSERT_EQ(tableEntry(cfg.VTK.distTable, 1), 1200);
    read(std::string(R"({"VTK": {"distTable": )") + empty + R"(}, "VTM": {"distTable": )" + empty + "}}");
    EXPECT_TRUE(cfg.VTK.distTable.empty()) << empty;
    EXPECT_TRUE(cfg.VTM.distTable.empty()) << empty;
    // Covers indexes below, inside and far beyond the earlier table; 0 has to come back for each
    // of them.
    for (long index : {-1L, 0L, 1L, 5L, 60000L}) {
      EXPECT_EQ(tableEntry(cfg.VTK.distTable, index), 0) << empty << " " << index;
      EXPECT_EQ(tableEntry(cfg.VTM.distTable, index), 0) << empty << " " << index;
    }
    // The line is logged with nothing after the colon, so an emptied table still shows in the log.
    EXPECT_TRUE(log.second->contains(spdlog::level::info, "VTK distTable:")) << empty;
  }

  read(R"({"VTM": {"distTable": [1, 2]}, "VTK": {"distMultNum": 0.5}})");
  EXPECT_EQ(cfg.VTM.distTable, (Table{1, 2}));
  EXPECT_TRUE(log.second->contains("VTM distTable:1 2 "));
  EXPECT_TRUE(log.second->contains("VTKDistMultNum:0.5"));
}

TEST_F(ConfigFixture, SectionsThatAreNotObjectsAndBrokenFilesAreSkipped) {
  // The wrong sections stand before VTK in the document, which shows that skipping them does not
  // end the reading.
  read(R"({"motor": [600], "led": 5, "VTK": {"stopDist": 800}})");
  EXPECT_FALSE(log.second->contains("----- config motor -----"));
  EXPECT_FALSE(log.second->contains("----- config led -----"));
  EXPECT_EQ(cfg.VTK.stopDist, 800);
  EXPECT_TRUE(log.second->contains("stopDist:800 mm"));

  // In turn: nothing at all, a missing closing brace, an array, a number, text after the object,
  // and a comment, which standard JSON does not have.
  for (const char* bad : {"", "{\"VTK\": {\"stopDist\": 700}", "[1, 2]", "3", "{} x",
                          "{/* no comments */}"}) {
    EXPECT_FALSE(read(bad)) << bad;
    // The "open config json" line comes after the parse, so an unusable file logs nothing from the
    // reader itself.
    EXPECT_TRUE(log.second->lines().empty()) << bad;
  }
  // The document with the missing brace said 700. Still finding 800 shows that no part of a broken
  // file is applied.
  EXPECT_EQ(cfg.VTK.stopDist, 800);
  EXPECT_FALSE(readConfigFile((dir / "missing.json").string(), cfg, *log.first));
}

// Nesting is refused at a fixed depth, before any recursion could run out of stack; the
// parse that refuses it is the same for every JSON file rollhub reads.
TEST(JsonText, NestingBeyondTheLimitIsUnparsable) {
  rapidjson::Document doc;
  EXPECT_TRUE(parseJsonText(doc, testkit::deep_json(kMaxJsonDepth - 1)));
  EXPECT_TRUE(doc.IsObject());
  // Tests the limit from both sides: kMaxJsonDepth open brackets parse here, and one more is
  // refused below. The unclosed run of 800000 brackets has to be refused for its depth, long
  // before its end is reached.
  EXPECT_TRUE(parseJsonText(doc, std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  for (const std::string& text : {testkit::deep_json(kMaxJsonDepth), testkit::deep_json(160000),
                                   std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
                                   std::string(800000, '[')}) {
    EXPECT_FALSE(parseJsonText(doc, text)) << text.size();
    // The same document held an array a moment ago; a failed parse must leave null and not the old
    // content.
    EXPECT_TRUE(doc.IsNull());
  }
  EXPECT_TRUE(parseJsonText(doc, R"({"a": [1, 2.5, "x", true, null, -3, 18446744073709551615]})"));
  // The largest 64-bit unsigned number must come back exactly, which it would not if it had passed
  // through a double.
  EXPECT_EQ(doc["a"][6].GetUint64(), 18446744073709551615u);
}

TEST_F(ConfigFixture, DeeplyNestedFilesAreSkippedAndTheLastValuesKept) {
  read(R"({"VTK": {"stopDist": 800}})");
  ASSERT_EQ(cfg.VTK.stopDist, 800);
  // Puts a valid stopDist next to the deep nesting, so a reader that took what it could would end
  // up with 700.
  EXPECT_FALSE(read(testkit::deep_json(160000, R"("VTK": {"stopDist": 700})")));
  EXPECT_EQ(cfg.VTK.stopDist, 800);
}

TEST_F(ConfigFixture, LogLinesComeInFileOrderWithHeadings) {
  // The document has led first and path last, while the expected lines follow the order in which
  // readConfigFile asks for its sections. The whole list is compared, so an extra line fails the
  // test as well.
  read(R"({"led": {"G": 7}, "func": {"VTK": {"useDistIntoSB": true}},
          "VTR": {"lr_timeout": 500}, "path": {"rollhubInputPipe": "/x/in"}})");
  const auto path = (dir / "config.json").string();
  const std::vector<std::string> want{"-----open config json:" + path + "-----",
                                      "----- config path -----",
                                      "rollhubInputPipe path:/x/in",
                                      "----- config VTR -----",
                                      "lr_timeout:500 ms",
                                      "----- config fun -----",
                                      "----- config fun VTK -----",
                                      "useDistIntoSB:true",
                                      "----- config led -----",
                                      "led G pin:7",
                                      "-----close config json:" + path + "-----"};
  EXPECT_EQ(log.second->texts(), want);
  EXPECT_EQ(cfg.VTR.lr_timeout, 500);
  EXPECT_EQ(cfg.path.rollhubInputPipe, "/x/in");
}

TEST_F(ConfigFixture, VersionKeysCallBackInReadingOrder) {
  write_file(dir / "config.json",
             R"({"path": {"wavelinkVersion": "/w", "visionVersion": "/v", "versionJson": "/j",
                          "totalVersionJson": "/t"}})");
  std::vector<std::string> seen;
  readConfigFile((dir / "config.json").string(), cfg, *log.first,
                 [&](VersionSource s, const Config& c) {
                   // versionJson stands after two of the version keys in the document but must
                   // already be set in the first callback, because the reader takes it before
                   // them.
                   EXPECT_EQ(c.path.versionJson, "/j");
                   seen.push_back(s == VersionSource::Total    ? c.path.totalVersionJson
                                  : s == VersionSource::Vision ? c.path.visionVersion
                                                               : c.path.wavelinkVersion);
                 });
  // The document names wavelink first; the calls come in the reader's order instead.
  EXPECT_EQ(seen, (std::vector<std::string>{"/t", "/v", "/w"}));
  EXPECT_TRUE(log.second->matching("/v").empty());  // the version lines are the caller's
}

// Each way a file can be unusable, or a value refused, reaches the run log once, naming the
// file and what is wrong; the values read before stay; a good file afterwards says so once.
TEST_F(ConfigFixture, ProblemsAreLoggedOnceAndTheLastGoodValuesKept) {
  FileHealth health;
  const std::string path = (dir / "config.json").string();
  // The problems are new for every reading, while `health` lives through the whole test and
  // remembers what was logged. The empty callback is allowed, as the reader tests it before
  // calling.
  auto readReported = [&](const std::string& text) {
    write_file(dir / "config.json", text);
    log.second->clear();
    FileProblems problems;
    readConfigFile(path, cfg, *log.first, {}, &problems);
    health.report(path, problems, *log.first);
  };
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.second->lines())
      if (l.level == spdlog::level::err) out.push_back(l.text);
    return out;
  };
  // Sets values that the bad readings must leave alone. `enable` is false here because its
  // built-in value is true, so a fallback to the default would be noticed.
  readReported(R"({"VTK": {"stopDist": 800, "angleTable": [1, 2]}, "imu": {"enable": false}})");
  ASSERT_TRUE(errors().empty());

  struct Case {
    const char* name;
    std::string text;
    // Problems of the file follow the path after a space, and problems of a key after a colon, so
    // each expected line brings its own separator.
    std::string line;  // the error line, after the path
  };
  // "512 levels" also ties the test to the present value of kMaxJsonDepth. The first row begins
  // with an escape byte, which is why its error is at byte 0.
  const std::vector<Case> cases = {
      {"garbage", "\x1b[2J{ not json", " not used: not JSON (Invalid value. at byte 0)"},
      {"empty", "", " not used: empty"},
      {"not an object", "[1, 2]", " not used: its top level is not an object"},
      {"too deep", testkit::deep_json(kMaxJsonDepth), " not used: nested deeper than 512 levels"},
      {"wrong type", R"({"VTK": {"stopDist": "900"}})",
       R"(: key VTK.stopDist ignored, wrong type or out of range: "900")"},
      {"a table that is not an array", R"({"VTK": {"angleTable": "a"}})",
       R"(: key VTK.angleTable ignored, wrong type or out of range: "a")"},
      {"section not an object", R"({"imu": [true]})", ": section imu ignored, not an object: [true]"},
      {"wrong bool", R"({"imu": {"enable": "yes"}})",
       R"(: key imu.enable ignored, wrong type or out of range: "yes")"},
  };
  for (const auto& c : cases) {
    readReported(c.text);
    // Exactly one line is expected although the case before had a different problem: the record is
    // replaced at every report, and a problem that has gone is not mentioned while another one is
    // there.
    EXPECT_EQ(errors(), std::vector<std::string>{path + c.line}) << c.name;
    readReported(c.text);  // the same again: nothing new to say
    EXPECT_TRUE(errors().empty()) << c.name;
    EXPECT_EQ(cfg.VTK.stopDist, 800) << c.name;
    EXPECT_EQ(cfg.VTK.angleTable, (Table{1, 2})) << c.name;
    EXPECT_FALSE(cfg.imu.enable) << c.name;
  }

  // Unreadable: a folder where the file should be.
  std::filesystem::remove(dir / "config.json");
  // A folder can be found but not read as a file, so the result is a read error and not `missing`.
  std::filesystem::create_directory(dir / "config.json");
  log.second->clear();
  FileProblems problems;
  EXPECT_FALSE(readConfigFile(path, cfg, *log.first, {}, &problems));
  health.report(path, problems, *log.first);
  EXPECT_EQ(errors(), std::vector<std::string>{path + " not used: cannot be read (Is a directory)"});
  std::filesystem::remove(dir / "config.json");

  // A missing file is no fault (the working copies are optional): nothing logged.
  log.second->clear();
  // Has to be cleared by hand, since the readers add to the structure they are given and the text
  // from the folder case would remain.
  problems = {};
  EXPECT_FALSE(readConfigFile(path, cfg, *log.first, {}, &problems));
  health.report(path, problems, *log.first);
  EXPECT_TRUE(log.second->lines().empty());

  readReported(R"({"VTK": {"stopDist": 850}})");
  EXPECT_TRUE(errors().empty());
  // The missing file in between did not clear the record, so the folder error still counts as the
  // last problem and the good reading is announced.
  EXPECT_TRUE(log.second->contains(spdlog::level::info, path + " read again"));
  EXPECT_EQ(cfg.VTK.stopDist, 850);
  readReported(R"({"VTK": {"stopDist": 860}})");
  // After one good reading the record is empty, so a second one has nothing to announce.
  EXPECT_TRUE(log.second->matching("read again").empty());

  // A table with some unusable elements is taken, and the skipped ones told; a refused value
  // counts as a problem of the file, so its good reading afterwards is told too.
  readReported(R"({"VTK": {"angleTable": [10, -5, 20.5, 30]}})");
  EXPECT_EQ(cfg.VTK.angleTable, (Table{10, 30}));
  EXPECT_EQ(errors(), std::vector<std::string>{path + ": key VTK.angleTable: 2 of its 4 elements ignored, not integers from 0 up"});
  readReported(R"({"VTK": {"angleTable": [10, 30]}})");
  // The table was taken in the reading before, but its two skipped elements counted as a problem,
  // so a reading without any is announced.
  EXPECT_TRUE(log.second->contains(spdlog::level::info, path + " read again"));
  // A table of nothing but unusable elements is emptied, and they are told the same way.
  readReported(R"({"VTK": {"angleTable": ["a", -1]}})");
  EXPECT_TRUE(cfg.VTK.angleTable.empty());
  EXPECT_EQ(errors(), std::vector<std::string>{path + ": key VTK.angleTable: 2 of its 2 elements ignored, not integers from 0 up"});
}

// A configuration or settings file over the bound is refused whole with an error that says
// so, before it is read: the values read before stay. The bound is taken from the opened
// file and the read stops one byte past it, so a file that grows while it is read (here a
// FIFO, whose size shows as 0) is refused after no more than the bound.
TEST_F(ConfigFixture, FilesOverTheSizeBoundAreRefusedAndTheLastGoodValuesKept) {
  const std::string path = (dir / "config.json").string();
  ASSERT_TRUE(read(R"({"VTK": {"stopDist": 800}})"));
  // Valid JSON of exactly `size` bytes that sets stopDist to `dist`.
  auto sized = [](std::size_t size, int dist) {
    std::string text = R"({"VTK": {"stopDist": )" + std::to_string(dist) + "}}";
    // The padding goes in directly after the opening brace, where JSON allows spaces. `size` must
    // not be smaller than the unpadded text, because the subtraction is unsigned.
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  auto refused = [&](const std::string& text, std::size_t bound) {
    write_file(dir / "config.json", text);
    FileProblems problems;
    const bool used = readConfigFile(path, cfg, *log.first, {}, &problems, bound);
    // Gives "used" or the reason, so one comparison checks both the result and the message.
    return used ? std::string("used") : problems.unusable;
  };
  EXPECT_EQ(refused(sized(kMaxConfigFileBytes + 1, 700), kMaxConfigFileBytes),
            "not used: larger than 1048576 bytes (1048577 bytes), the bound of a configuration file "
            "(rollhub --max-config-bytes)");
  EXPECT_EQ(cfg.VTK.stopDist, 800);
  // 50u << 20 is 52428800 bytes. Comparing the first 52 characters leaves out the ending, which
  // was checked just above.
  EXPECT_EQ(refused(sized(50u << 20, 700), kMaxConfigFileBytes).substr(0, 52),
            "not used: larger than 1048576 bytes (52428800 bytes)");
  EXPECT_EQ(cfg.VTK.stopDist, 800);
  // The bound is inclusive: exactly 1048576 bytes are read, one more is refused.
  EXPECT_EQ(refused(sized(kMaxConfigFileBytes, 710), kMaxConfigFileBytes), "used");  // the bound itself
  EXPECT_EQ(cfg.VTK.stopDist, 710);
  // A bound given by the caller replaces the default one, with the same edge: 100 bytes fail
  // against 99 and pass against 100.
  EXPECT_EQ(refused(sized(100, 720), 99).substr(0, 43), "not used: larger than 99 bytes (100 bytes),");
  EXPECT_EQ(refused(sized(100, 730), 100), "used");
  EXPECT_EQ(cfg.VTK.stopDist, 730);

  // The settings file keeps to the same bound.
  test::Record record;
  StateTexts& texts = record.segment->texts();
  applySettingsDefaults({}, record.info(), texts);
  // Keeps a cart-model file, should one be written, inside the temporary folder.
  cfg.path.cartModel = (dir / "CART_MODEL").string();
  std::string settings = R"({"type": "Pell"})";
  // The padding alone fills the bound, so the 16 bytes of the document itself put the file over
  // it.
  settings.insert(1, kMaxConfigFileBytes, ' ');
  write_file(dir / "settings.json", settings);
  FileProblems problems;
  EXPECT_FALSE(readSettingsFile((dir / "settings.json").string(), {}, cfg, record.info(), texts, *log.first, &problems));
  EXPECT_EQ(problems.unusable.substr(0, 36), "not used: larger than 1048576 bytes ");
  // Still the start value, so the "Pell" in the refused file was not applied.
  EXPECT_EQ(texts.get().cartTypeName, "Quarn");

  // A file that grows while it is read.
  std::filesystem::remove(dir / "config.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // Opening a FIFO waits for the other end, so writer and reader need separate threads. Once the
  // reader closes its end, write() fails, and with SIGPIPE ignored that ends the loop instead of
  // the process.
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string spaces(65536, ' ');
    // Offers up to 8 MiB, eight times the bound, so the writer would get far past the limit if the
    // reader did not stop.
    for (ssize_t n; written < (8u << 20) && (n = ::write(fd, spaces.data(), spaces.size())) > 0;)
      written += static_cast<std::size_t>(n);
    ::close(fd);
  });
  problems = {};
  EXPECT_FALSE(readConfigFile(path, cfg, *log.first, {}, &problems, kMaxConfigFileBytes));
  // Joined before `written` is looked at, since the other thread changes it without a lock.
  writer.join();
  // No size in brackets this time, as a FIFO does not show one in advance.
  EXPECT_EQ(problems.unusable,
            "not used: larger than 1048576 bytes, the bound of a configuration file (rollhub --max-config-bytes)");
  // The extra 1 MiB allows for data that was written into the pipe but not read.
  EXPECT_LT(written, kMaxConfigFileBytes + (1u << 20));  // the reader stopped at the bound
  EXPECT_EQ(cfg.VTK.stopDist, 730);
}

// Applies the defaults in the constructor, so every test starts from a filled record, and points
// the cart-model file into the temporary folder. `defaults` goes to each reading as well, which
// makes it the state that an unknown type returns to.
struct SettingsFixture : test::RecordFixture {
  SettingsDefaults defaults;
  Config cfg;

  SettingsFixture() : RecordFixture("rollhub-settings") {
    cfg.path.cartModel = (dir / "CART_MODEL").string();
    applySettingsDefaults(defaults, record.info(), record.segment->texts());
  }
  bool read(const std::string& text) {
    write_file(dir / "settings.json", text);
    log.second->clear();
    return readSettingsFile((dir / "settings.json").string(), defaults, cfg, record.info(),
                            record.segment->texts(), *log.first);
  }
};

TEST_F(SettingsFixture, CartModelsAndTheCartModelFile) {
  EXPECT_TRUE(read(R"({"type": "Pell", "serial_number": "SN1", "language": "de"})"));
  EXPECT_EQ(record.info().settings.cartType.load(), 2);
  auto texts = record.segment->texts().get();
  EXPECT_EQ(texts.cartTypeName, "Pell");
  EXPECT_EQ(texts.updatePath, "Wombix/release/Pell");
  EXPECT_EQ(texts.serialNumber, "SN1");
  EXPECT_EQ(texts.language, "de");
  // The file holds name and path on one line, parted by a semicolon and closed by a newline.
  EXPECT_EQ(read_file(dir / "CART_MODEL"), "Pell;Wombix/release/Pell\n");
  EXPECT_TRUE(log.second->contains("cart type enum:2"));

  // Letter case counts: the start values come back, and the file is still written.
  read(R"({"type": "pell"})");
  EXPECT_EQ(record.info().settings.cartType.load(), 0);
  EXPECT_EQ(record.segment->texts().get().cartTypeName, "Quarn");
  EXPECT_EQ(read_file(dir / "CART_MODEL"), "Quarn;Wombix/release/Quarn\n");
  // The "1" in the prefix marks a text that names no listed model; the number further down gives
  // the prefix without it.
  for (const char* line : {"cart default1 type:Quarn", "cart default1 type enum:0",
                           "cart default1 updatePath:Wombix/release/Quarn"})
    EXPECT_TRUE(log.second->contains(line)) << line;

  read(R"({"type": 3})");
  EXPECT_TRUE(log.second->contains("cart default type:Quarn"));

  read(R"({"type": "Quarn-Zet"})");
  EXPECT_EQ(record.info().settings.cartType.load(), 1);
  // The cart-model file must not be writable for other users.
  EXPECT_EQ(std::filesystem::status(dir / "CART_MODEL").permissions() &
                std::filesystem::perms::others_write,
            std::filesystem::perms::none);

  EXPECT_FALSE(read("{"));
  // A file that does not parse logs nothing here, not even the cart-model line.
  EXPECT_TRUE(log.second->lines().empty());
}

TEST_F(SettingsFixture, DeeplyNestedFilesAreSkipped) {
  EXPECT_TRUE(read(R"({"type": "Pell"})"));
  EXPECT_FALSE(read(testkit::deep_json(160000, R"("type": "Other")")));
  // The model from the first reading stays; an unusable file does not bring back the defaults,
  // unlike an unknown type in a usable one.
  EXPECT_EQ(record.segment->texts().get().cartTypeName, "Pell");
}

TEST_F(SettingsFixture, RefusedValuesAreToldAndTheRestTaken) {
  // Gives language and tx_log values set by a file, so that the second reading can show they are
  // kept when its own values are refused.
  write_file(dir / "settings.json", R"({"type": "Pell", "language": "de", "log": {"tx_log": true}})");
  readSettingsFile((dir / "settings.json").string(), defaults, cfg, record.info(), record.segment->texts(),
                   *log.first);
  write_file(dir / "settings.json",
             R"({"type": 3, "serial_number": 7, "language": null, "log": {"tx_log": "on", "LR_log": true}})");
  FileProblems problems;
  EXPECT_TRUE(readSettingsFile((dir / "settings.json").string(), defaults, cfg, record.info(),
                               record.segment->texts(), *log.first, &problems));
  // Refused keys do not make the file unusable: the reading returned true, and this text stays
  // empty.
  EXPECT_TRUE(problems.unusable.empty());
  // The list has the order in which the reader takes the keys, and the key inside `log` carries
  // its section name.
  EXPECT_EQ(problems.keys, (std::vector<std::string>{"key type ignored, wrong type or out of range: 3",
                                                     "key serial_number ignored, wrong type or out of range: 7",
                                                     "key language ignored, wrong type or out of range: null",
                                                     "key log.tx_log ignored, wrong type or out of range: \"on\""}));
  EXPECT_EQ(record.segment->texts().get().language, "de");
  EXPECT_TRUE(record.info().settings.tx_log.load());
  // The refused tx_log before it does not keep this one from being taken.
  EXPECT_TRUE(record.info().settings.LR_log.load());
}

TEST_F(SettingsFixture, LogSwitchesFollowRtlogEnable) {
  read(R"({"log": {"tx_log": true, "VTM_log": true, "LR_log": true, "IMU_log": 1}})");
  EXPECT_TRUE(record.info().settings.tx_log.load());
  EXPECT_TRUE(record.info().settings.VTM_log.load());
  // The 1 is not a boolean, so the switch keeps its start value.
  EXPECT_FALSE(record.info().settings.IMU_log.load());
  EXPECT_TRUE(log.second->contains("----- settings log -----"));
  EXPECT_TRUE(log.second->contains("tx_log:true"));

  cfg.log.rtlog_enable = false;
  read(R"({"log": {"tx_log": true}})");
  EXPECT_TRUE(log.second->contains("disable log"));
  // The file asks for true, but with rtlog_enable off it is not consulted and the switch returns
  // to its start value, false. The two switches below are not among those that are reset.
  EXPECT_FALSE(record.info().settings.tx_log.load());
  EXPECT_TRUE(record.info().settings.VTM_log.load());  // kept
  EXPECT_TRUE(record.info().settings.LR_log.load());   // kept
}

// `watch` is declared last and so destroyed first: its thread is joined while the counters it
// raises still exist. They are atomic because that thread writes them and the test reads them.
struct WatchFixture : ::testing::Test {
  testkit::TempDir dir{"rollhub-watch"};
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testkit::CaptureSink>> log =
      testkit::capture_logger("rollhub");
  std::atomic<int> configs{0}, settings{0};
  ConfigWatch watch{dir.str(), log.first, [this] { ++configs; }, [this] { ++settings; }};

  void SetUp() override {
    watch.start();
    // A file written before the watch is in place would go unnoticed, so the tests must not start
    // earlier.
    ASSERT_TRUE(testkit::wait_until([&] { return watch.watching(); }));
  }
};

TEST_F(WatchFixture, SeesWritesInPlaceAndRenameSaves) {
  EXPECT_TRUE(log.second->contains("inotify_add_watch : " + dir.str()));
  write_file(dir / "config.json", "{}");
  ASSERT_TRUE(testkit::wait_until([&] { return configs.load() == 1; }));
  EXPECT_TRUE(log.second->contains("modify config json"));

  // An editor's save: a new file renamed over the old one, twice (the second after the
  // watch has slept its second).
  for (int i = 1; i <= 2; ++i) {
    // Closing the .tmp file raises an event too, but under a name that is ignored. The rename that
    // follows is what counts, hence exactly one more call per round.
    write_file(dir / "settings.json.tmp", "{}");
    std::filesystem::rename(dir / "settings.json.tmp", dir / "settings.json");
    ASSERT_TRUE(testkit::wait_until([&] { return settings.load() == i; })) << i;
  }
  // Other files in the folder are not ours.
  write_file(dir / "other.json", "{}");
  // Longer than the one-second pause after the last handled change, so the watch has had time to
  // wake and read the event of other.json before the counters are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(configs.load(), 1);
  EXPECT_EQ(settings.load(), 2);
}

TEST_F(WatchFixture, BothFilesChangedTogetherAreBothActedOn) {
  write_file(dir / "config.json", "{}");
  write_file(dir / "settings.json", "{}");
  // The two changes may arrive in one read or in two with the pause between them, so the test asks
  // for at least one call each and for no order.
  ASSERT_TRUE(testkit::wait_until([&] { return configs.load() >= 1 && settings.load() >= 1; }));
}

TEST(Watch, AMissingFolderIsReportedAndTheThreadEnds) {
  auto [logger, sink] = testkit::capture_logger("rollhub");
  // The callbacks can stay empty, as the thread ends before it would use them. The destructor then
  // joins a thread that has already finished.
  ConfigWatch watch("/nonexistent/rollhub-folder", logger, {}, {});
  watch.start();
  ASSERT_TRUE(testkit::wait_until([&] {
    return sink->contains(spdlog::level::err, "inotify_add_watch failed : /nonexistent/rollhub-folder");
  }));
}

}  // namespace
}  // namespace rollhub
