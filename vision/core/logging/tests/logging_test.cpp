/*
 * Checks the logging set-up by its visible results: level and layout texts are converted directly,
 * while the configuration tests log through a real logger and compare files, captured output or
 * errors with exact expected values. Those tests start from one JSON section, change a few
 * entries, configure a main logger into a temporary folder and then write records. Loggers are
 * kept by name for the whole process, so the tests use names of their own. Where a memory buffer
 * is on, shutdown has to come before the final read, because it passes on what is still held.
 */
#include "vision/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

#include <testkit/capture_sink.hpp>
#include <testkit/temp_dir.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace vl = vision::logging;
using vision::json;
using vision::ValueError;
namespace fs = std::filesystem;

namespace {

// Passed to configure as the middle part of the log file's name, so a test can work out the path
// as prefix + NAME + extension.
const std::string NAME = "20261217_215047";

// Every entry the set-up can read; tests switch branches on and off from here.
json section() {
  // Parsed afresh at each call, so one test's edits cannot reach another. As it stands only the
  // plain file output is on. The name entry has no effect on the expected lines, which carry the
  // name given to get_logger.
  return json::parse(R"({
    "name": "unused", "propagate": false, "level": "DEBUG",
    "formatter": "%(name)s %(levelname)s %(message)s", "enable": true,
    "file": {"enable": true, "prefix_name": "vision_", "extens_name": ".log", "delay": false,
             "level": "DEBUG",
             "memory_buffer": {"enable": false, "capacity": 3, "flushLevel": "ERROR"}},
    "stream": {"enable": false, "stream": "sys.stdout", "level": "DEBUG",
               "memory_buffer": {"enable": false, "capacity": 3, "flushLevel": "ERROR"}}})");
}

// A file that does not exist gives an empty list just like an empty file, so tests that care about
// the difference ask fs::exists as well.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The same splitting for captured output. An empty text gives no lines, not one empty line.
std::vector<std::string> lines_of_text(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using Lines = std::vector<std::string>;

// Puts a capturing logger in the place of spdlog's default logger for one test.
struct DefaultCapture {
  // The present default logger is saved in the initializer list, before the body replaces it.
  DefaultCapture() : old(spdlog::default_logger()) {
    auto [logger, s] = testkit::capture_logger("root");
    // The sink is kept beside the logger because the tests set its level and read the captured
    // records from it.
    sink = s;
    spdlog::set_default_logger(logger);
  }
  // Runs on an early return from a failed ASSERT too, so a capturing logger does not stay behind
  // as the default for later tests.
  ~DefaultCapture() { spdlog::set_default_logger(old); }
  std::shared_ptr<spdlog::logger> old;
  std::shared_ptr<testkit::CaptureSink> sink;
};

}  // namespace

TEST(LoggingLevels, TextsAndNumbers) {
  // A level may be a name, a name with the logging. prefix, a whole number or its text with an
  // optional sign. Numbers need not match a named level: 35 and 99 are kept as they are.
  const std::vector<std::pair<json, int>> good = {
      {"NOTSET", 0},  {"DEBUG", 10},   {"logging.DEBUG", 10}, {"10", 10},   {10, 10},
      {"INFO", 20},   {"WARNING", 30}, {"logging.ERROR", 40}, {"CRITICAL", 50}, {"35", 35},
      {"-5", -5},     {"+7", 7},       {0, 0},                {99, 99},
  };
  for (const auto& [text, number] : good) EXPECT_EQ(vl::level_number(text), number) << text.dump();

  // Names are case-sensitive and the prefix goes with names only. Spaces, fractions, booleans and
  // null are refused, and so is a number too large for a 32-bit int, such as 3000000000.
  const std::vector<json> bad = {"debug", "WARN", "logging.10", "sys.INFO", " 10", "10 ", "", "logging.",
                                 "1e1", 1.5, true, nullptr, json::array({10}), 3000000000LL, "99999999999"};
  for (const auto& text : bad) EXPECT_THROW(vl::level_number(text), ValueError) << text.dump();
}

TEST(LoggingLevels, SpdlogLevelPassesExactlyFromTheNumberUp) {
  using L = spdlog::level::level_enum;
  // A threshold between two levels goes up to the next one: 11 becomes info, since debug records
  // count as 10 and must be stopped. Trace counts as 5, so 6 already gives debug, and above
  // critical's 50 nothing may pass, hence off.
  const std::vector<std::pair<int, L>> rows = {
      {-3, L::trace}, {0, L::trace},  {5, L::trace},     {6, L::debug},     {10, L::debug}, {11, L::info},
      {20, L::info},  {30, L::warn},  {31, L::err},      {40, L::err},      {41, L::critical},
      {50, L::critical}, {51, L::off},
  };
  for (const auto& [number, level] : rows) EXPECT_EQ(vl::spdlog_level(number), level) << number;
}

TEST(LoggingLevels, StreamTexts) {
  EXPECT_EQ(vl::stream_of("stdout"), vl::Stream::out);
  EXPECT_EQ(vl::stream_of("sys.stdout"), vl::Stream::out);
  EXPECT_EQ(vl::stream_of("stderr"), vl::Stream::err);
  EXPECT_EQ(vl::stream_of("sys.stderr"), vl::Stream::err);
  // Other streams, other prefixes, capitals and values that are not texts are refused; there is no
  // fallback to a default stream.
  for (const json& bad : {json("stdin"), json("sys.stdin"), json("STDOUT"), json("os.stdout"), json(""), json(1),
                          json(nullptr)})
    EXPECT_THROW(vl::stream_of(bad), ValueError) << bad.dump();
}

TEST(LoggingFormatter, ExactLine) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so month 11 is printed as 12.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = 21;
  tm.tm_min = 50;
  tm.tm_sec = 47;
  // -1 lets mktime decide about daylight saving time; a fixed 0 or 1 could move the hour in some
  // time zones.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected text holds in any zone. 123999
  // microseconds must print as 123: the milliseconds are cut, and rounding would give 124.
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(123999);
  // The doubled per cent sign stands for one, and the braces must come out untouched although
  // spdlog's own formatting uses them as placeholders.
  const auto fmt = vl::make_formatter("%(asctime)s|%(name)s|%(levelname)s|%(levelno)s|%(message)s|100%% {}");

  const std::vector<std::pair<spdlog::level::level_enum, std::string>> levels = {
      {spdlog::level::debug, "DEBUG|10"}, {spdlog::level::info, "INFO|20"},
      {spdlog::level::warn, "WARNING|30"}, {spdlog::level::err, "ERROR|40"},
      {spdlog::level::critical, "CRITICAL|50"},
  };
  for (const auto& [level, shown] : levels) {
    spdlog::details::log_msg msg(t, spdlog::source_loc{}, "vis.controller", level, "pid: 42");
    spdlog::memory_buf_t out;
    // spdlog hands each sink a clone of a logger's formatter, so the clone is the one tested: it
    // must carry the whole layout.
    fmt->clone()->format(msg, out);
    // The buffer is not null-terminated, so the text is built from its pointer and size.
    EXPECT_EQ(std::string(out.data(), out.size()),
              "2026-12-17 21:50:47,123|vis.controller|" + shown + "|pid: 42|100% {}\n");
  }
}

TEST(LoggingFormatter, BadLayouts) {
  // Covers an unknown field, a wrong or absent conversion letter, an unclosed bracket, a lone per
  // cent sign and directives without a field name. The error comes when the formatter is made, not
  // at the first record.
  for (const char* layout : {"%(user)s", "%(name)d", "%(name)", "%(name", "100%", "%Y %(message)s", "%s"})
    EXPECT_THROW(vl::make_formatter(layout), ValueError) << layout;
}

TEST(LoggingLoggers, OnePerNameAndChildrenShareTheMainLevelAndHandlers) {
  auto main = vl::get_logger("lg_tree");
  // Asking again for a name gives the same object, not an equal one; the child below is found in
  // the same way by its full dotted name.
  EXPECT_EQ(vl::get_logger("lg_tree"), main);
  auto child = vl::get_child(main, "controller");
  EXPECT_EQ(child->name(), "lg_tree.controller");
  EXPECT_EQ(vl::get_logger("lg_tree.controller"), child);
  auto deep = vl::get_child(child, "sub");
  EXPECT_THROW(vl::get_logger(""), ValueError);
  // An empty part between two dots is refused as the wholly empty name is.
  EXPECT_THROW(vl::get_logger("a..b"), ValueError);

  testkit::TempDir dir;
  json conf = section();
  // Three levels act together: the main INFO stops debug for all outputs, the file's WARNING also
  // stops info, and the stream's DEBUG stops nothing more. Three loggers therefore give 3 x 3 = 9
  // lines on standard output and 3 x 2 = 6 in the file.
  conf["level"] = "INFO";
  conf["file"]["level"] = "WARNING";
  conf["stream"]["enable"] = true;
  conf["stream"]["level"] = "logging.DEBUG";
  testing::internal::CaptureStdout();
  vl::configure(main, conf, dir.path(), NAME);
  for (const auto& l : {main, child, deep}) {
    l->debug("d");
    l->info("i");
    l->warn("w");
    l->error("e");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_of_text(out), (Lines{"lg_tree INFO i", "lg_tree WARNING w", "lg_tree ERROR e",
                                       "lg_tree.controller INFO i", "lg_tree.controller WARNING w",
                                       "lg_tree.controller ERROR e", "lg_tree.controller.sub INFO i",
                                       "lg_tree.controller.sub WARNING w", "lg_tree.controller.sub ERROR e"}));
  EXPECT_EQ(lines_of(dir / ("vision_" + NAME + ".log")),
            (Lines{"lg_tree WARNING w", "lg_tree ERROR e", "lg_tree.controller WARNING w",
                   "lg_tree.controller ERROR e", "lg_tree.controller.sub WARNING w",
                   "lg_tree.controller.sub ERROR e"}));
  // A child made after the set-up follows the main level as well.
  auto late = vl::get_child(main, "late");
  late->debug("dropped");
  late->info("kept");
  // Still the six lines from before: the file's own level is WARNING, so the INFO record of the
  // late child does not add one.
  EXPECT_EQ(lines_of(dir / ("vision_" + NAME + ".log")).size(), 6u);
  vl::shutdown();

  // Only main loggers made here can be configured.
  EXPECT_THROW(vl::configure(child, conf, dir.path(), NAME), ValueError);
  // This logger is built directly with spdlog, not through get_logger, and is refused like the
  // child above.
  EXPECT_THROW(vl::configure(std::make_shared<spdlog::logger>("lg_plain"), conf, dir.path(), NAME), ValueError);
}

TEST(LoggingBuffer, PassesOnAtCapacityFlushLevelAndShutdown) {
  struct Row {
    json capacity;
    std::string flush_level;
    std::string file_level;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
    // What the file holds while the buffer is still open; records missing here but present in
    // after_shutdown were waiting in memory.
    Lines before_shutdown;
    Lines after_shutdown;
  };
  using L = spdlog::level::level_enum;
  // In the second row the third record fills the capacity of 3, so a, b and c are written and d
  // waits. Capacity 0 holds nothing back, as one record already reaches it. With flush level
  // WARNING, the warning takes the earlier a along and c waits again.
  const std::vector<Row> rows = {
      {3, "ERROR", "DEBUG", {{L::info, "a"}, {L::info, "b"}}, {}, {"INFO a", "INFO b"}},
      {3, "ERROR", "DEBUG", {{L::info, "a"}, {L::debug, "b"}, {L::info, "c"}, {L::info, "d"}},
       {"INFO a", "DEBUG b", "INFO c"}, {"INFO a", "DEBUG b", "INFO c", "INFO d"}},
      {0, "CRITICAL", "DEBUG", {{L::debug, "a"}}, {"DEBUG a"}, {"DEBUG a"}},
      {10, "WARNING", "DEBUG", {{L::info, "a"}, {L::warn, "b"}, {L::info, "c"}},
       {"INFO a", "WARNING b"}, {"INFO a", "WARNING b", "INFO c"}},
      // Behind a buffer the file writes what the buffer passes on, its own level aside.
      {0, "ERROR", "ERROR", {{L::info, "a"}}, {"INFO a"}, {"INFO a"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    testkit::TempDir dir;
    // Each row gets a logger of its own. The increment comes after the trace above, so the trace
    // and the logger name show the same row number.
    auto main = vl::get_logger("lg_buffer" + std::to_string(n++));
    json conf = section();
    conf["formatter"] = "%(levelname)s %(message)s";
    conf["file"]["level"] = row.file_level;
    conf["file"]["memory_buffer"] = {{"enable", true}, {"capacity", row.capacity}, {"flushLevel", row.flush_level}};
    vl::configure(main, conf, dir.path(), NAME);
    for (const auto& [level, text] : row.records) main->log(level, text);
    const fs::path file = dir / ("vision_" + NAME + ".log");
    EXPECT_EQ(lines_of(file), row.before_shutdown);
    vl::shutdown();
    EXPECT_EQ(lines_of(file), row.after_shutdown);
    // A late record is not lost, and a closed buffer no longer holds anything back.
    main->critical("after shutdown");
    Lines late = row.after_shutdown;
    late.push_back("CRITICAL after shutdown");
    EXPECT_EQ(lines_of(file), late);
  }
}

TEST(LoggingBuffer, StreamBufferPassesOnAtShutdown) {
  testkit::TempDir dir;
  auto main = vl::get_logger("lg_streambuf");
  json conf = section();
  conf["file"]["enable"] = false;
  conf["stream"]["enable"] = true;
  conf["stream"]["stream"] = "stdout";
  conf["stream"]["memory_buffer"]["enable"] = true;
  // One INFO record reaches neither the capacity of 100 nor the ERROR flush level, so only the
  // shutdown can bring it out.
  conf["stream"]["memory_buffer"]["capacity"] = 100;
  testing::internal::CaptureStdout();
  vl::configure(main, conf, dir.path(), NAME);
  main->info("held");
  std::fflush(stdout);
  vl::shutdown();
  // The capture is ended after the shutdown, as the held line is written only then.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lg_streambuf INFO held\n");
}

TEST(LoggingFile, NameIsThePlainConcatenation) {
  // The three parts are joined with nothing in between, not even a dot, and either outer part may
  // be empty.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"vision_", ".log", "vision_" + NAME + ".log"},
      {"", "", NAME},
      {"", ".txt", NAME + ".txt"},
      {"run-", "", "run-" + NAME},
  };
  for (const auto& [prefix, ext, expected] : rows) {
    testkit::TempDir dir;
    // The same logger serves all rows, so this also shows that a logger can be configured again
    // after a shutdown.
    auto main = vl::get_logger("lg_name");
    json conf = section();
    conf["file"]["prefix_name"] = prefix;
    conf["file"]["extens_name"] = ext;
    vl::configure(main, conf, dir.path(), NAME);
    main->info("x");
    std::vector<std::string> names;
    // Lists the whole folder instead of testing for one path, so a second, unexpected file would
    // fail the row too.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, Lines{expected});
    EXPECT_EQ(lines_of(dir / expected), Lines{"lg_name INFO x"});
    vl::shutdown();
  }
}

TEST(LoggingFile, SizeBoundKeepsTheNewestLinesInNumberedFiles) {
  testkit::TempDir dir;
  const fs::path file = dir / ("vision_" + NAME + ".log");
  testkit::write_file(file, std::string(15, 'e') + "\n");  // an earlier run's 16 bytes count
  auto main = vl::get_logger("lg_rotate");
  json conf = section();
  conf["formatter"] = "%(message)s";
  conf["file"]["max_bytes"] = 40;
  conf["file"]["backup_count"] = 2;
  vl::configure(main, conf, dir.path(), NAME);
  // Ten lines of 10 bytes: four fit a file (the first file already holds 16 bytes: two more).
  for (int i = 0; i < 10; ++i) main->info("line {:04}", i);
  const auto numbered = [&](int n) { return fs::path(file.string() + "." + std::to_string(n)); };
  EXPECT_EQ(lines_of(file), (Lines{"line 0006", "line 0007", "line 0008", "line 0009"}));
  EXPECT_EQ(lines_of(numbered(1)), (Lines{"line 0002", "line 0003", "line 0004", "line 0005"}));
  EXPECT_EQ(lines_of(numbered(2)), (Lines{std::string(15, 'e'), "line 0000", "line 0001"}));
  EXPECT_FALSE(fs::exists(numbered(3)));
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_LE(fs::file_size(e.path()), 40u) << e.path();
  // A line longer than the bound gets a file of its own.
  main->info("{}", std::string(50, 'x'));
  // 50 characters and the newline: the line is written whole, neither cut nor dropped, though it
  // is over the bound of 40.
  EXPECT_EQ(fs::file_size(file), 51u);
  // This third change of file moved each file up one number; with backup_count 2 the oldest lines
  // have no place left.
  EXPECT_EQ(lines_of(numbered(1)), (Lines{"line 0006", "line 0007", "line 0008", "line 0009"}));
  vl::shutdown();

  // Without backups the file begins anew; bad values are refused at set-up.
  testkit::TempDir alone;
  conf["file"]["backup_count"] = 0;
  vl::configure(main, conf, alone.path(), NAME);
  for (int i = 0; i < 5; ++i) main->info("line {:04}", i);
  // Four lines fill the 40 bytes; the fifth would make 50, so the file is emptied and holds that
  // line alone.
  EXPECT_EQ(lines_of(alone / ("vision_" + NAME + ".log")), Lines{"line 0004"});
  vl::shutdown();
  // The bound must be a whole number that is not negative. A text is refused here, although levels
  // accept numbers as texts.
  for (const json& bad : {json(-1), json(1.5), json("10")}) {
    conf["file"]["max_bytes"] = bad;
    EXPECT_THROW(vl::configure(main, conf, alone.path(), NAME), ValueError) << bad.dump();
  }
  vl::shutdown();
}

TEST(LoggingFile, AppendsToAnExistingFile) {
  testkit::TempDir dir;
  const fs::path file = dir / ("vision_" + NAME + ".log");
  testkit::write_file(file, "earlier run\n");
  auto main = vl::get_logger("lg_append");
  vl::configure(main, section(), dir.path(), NAME);
  main->info("this run");
  // Compares the raw bytes, which shows that the old content stays and that no extra newline or
  // header comes between the runs.
  EXPECT_EQ(testkit::read_file(file), "earlier run\nlg_append INFO this run\n");
  vl::shutdown();
}

TEST(LoggingFile, DelayOpensAtTheFirstRecord) {
  testkit::TempDir dir;
  const fs::path file = dir / ("vision_" + NAME + ".log");
  auto main = vl::get_logger("lg_delay");
  json conf = section();
  conf["file"]["delay"] = true;
  conf["level"] = "INFO";
  vl::configure(main, conf, dir.path(), NAME);
  main->debug("below the main level");
  // The record is stopped by the main level before it reaches the handler, so it does not open the
  // file either.
  EXPECT_FALSE(fs::exists(file));
  main->info("first");
  EXPECT_EQ(lines_of(file), Lines{"lg_delay INFO first"});

  conf["file"]["delay"] = false;
  conf["file"]["prefix_name"] = "now_";
  vl::configure(main, conf, dir.path(), NAME);
  // No record has been written since the set-up, so the file must come from configure itself.
  EXPECT_TRUE(fs::exists(dir / ("now_" + NAME + ".log")));
  // Without the folder the file cannot be opened at set-up.
  EXPECT_THROW(vl::configure(main, conf, dir / "missing", NAME), std::system_error);

  // Delayed, the failure comes with the first record (to the logger's error handler), and
  // the open is tried again with the next one.
  conf["file"]["delay"] = true;
  // With delay the set-up succeeds although the folder is missing, since nothing is opened yet.
  vl::configure(main, conf, dir / "later", NAME);
  std::vector<std::string> errors;
  // A spdlog logger catches what a sink throws and gives the text to this handler, so the info
  // calls below do not throw themselves.
  main->set_error_handler([&](const std::string& e) { errors.push_back(e); });
  main->info("lost");
  // ASSERT, because the next line reads errors[0] and the test must stop if the list is empty.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cannot open log file"), std::string::npos) << errors[0];
  fs::create_directory(dir / "later");
  main->info("second");
  // Only the second record is there: the open is tried again, but the record that met the failure
  // is not kept for later.
  EXPECT_EQ(lines_of(dir / "later" / ("now_" + NAME + ".log")), Lines{"lg_delay INFO second"});
  vl::shutdown();
}

TEST(LoggingEnable, SwitchesOutputsDiscardingAndPropagation) {
  struct Row {
    // Any JSON value may stand here and is judged by its truth: the rows use 0 and null as further
    // ways to switch off.
    json enable;
    bool file, stream, propagate;
    bool file_written, stdout_written;
  };
  // With enable off neither output is written, whatever its own switch says, yet propagation still
  // works: the second row writes nothing itself while the root gets its record. The fourth row has
  // no output of its own and only propagates.
  const std::vector<Row> rows = {
      {true, true, true, false, true, true},
      {false, true, true, true, false, false},
      {false, true, true, false, false, false},
      {true, false, false, true, false, false},
      {0, true, true, true, false, false},
      {nullptr, true, true, false, false, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    testkit::TempDir dir;
    // Replaces the default logger for this row only; the destructor puts the old one back before
    // the next row begins.
    DefaultCapture root;
    root.sink->set_level(spdlog::level::warn);  // the root's own handler level still applies
    auto main = vl::get_logger("lg_enable" + std::to_string(n++));
    auto child = vl::get_child(main, "conf");
    json conf = section();
    conf["enable"] = row.enable;
    conf["propagate"] = row.propagate;
    conf["level"] = "INFO";
    conf["file"]["enable"] = row.file;
    conf["stream"]["enable"] = row.stream;
    if (!vision::truthy(row.enable)) conf["file"].erase("prefix_name");  // switched off: never read
    testing::internal::CaptureStdout();
    vl::configure(main, conf, dir.path(), NAME);
    // Logged through a child, so the switches must hold below the main logger too. Debug stops at
    // the main INFO level and info at the root sink's warn level, which leaves w as the one record
    // the root can show.
    child->debug("d");
    child->info("i");
    child->warn("w");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(!out.empty(), row.stdout_written) << out;
    // The section has delay off, so a file that is switched on exists from the set-up onwards; one
    // switched off must not even be created.
    EXPECT_EQ(fs::exists(dir / ("vision_" + NAME + ".log")), row.file_written);
    if (row.propagate)
      EXPECT_EQ(root.sink->texts(), Lines{"w"});
    else
      EXPECT_TRUE(root.sink->lines().empty());
    vl::shutdown();
  }
}

TEST(LoggingConfigure, ReconfigureDetachesEarlierHandlers) {
  testkit::TempDir dir;
  auto main = vl::get_logger("lg_reset");
  json conf = section();
  conf["file"]["prefix_name"] = "a_";
  // Capacity 100 and flush level CRITICAL keep the record in memory, so the second configure meets
  // a buffer that still holds something.
  conf["file"]["memory_buffer"] = {{"enable", true}, {"capacity", 100}, {"flushLevel", "CRITICAL"}};
  vl::configure(main, conf, dir.path(), NAME);
  main->info("one");
  conf["file"]["prefix_name"] = "b_";
  vl::configure(main, conf, dir.path(), NAME);
  main->info("two");
  vl::shutdown();
  // The held record must reach the old file although its handler was replaced, and the second
  // record must not appear there. The new file is buffered as well, so both are read after the
  // shutdown.
  EXPECT_EQ(lines_of(dir / ("a_" + NAME + ".log")), Lines{"lg_reset INFO one"});
  EXPECT_EQ(lines_of(dir / ("b_" + NAME + ".log")), Lines{"lg_reset INFO two"});
}

TEST(LoggingConfigure, MissingAndBadEntries) {
  // Entries that are read, removed one at a time, with the branches that read them on.
  const std::vector<std::string> missing = {
      "/propagate", "/level", "/formatter", "/file", "/file/enable", "/file/prefix_name",
      "/file/extens_name", "/file/delay", "/file/level", "/file/memory_buffer",
      "/file/memory_buffer/enable", "/file/memory_buffer/capacity", "/file/memory_buffer/flushLevel",
      "/stream", "/stream/enable", "/stream/stream", "/stream/level", "/stream/memory_buffer/enable",
      "/stream/memory_buffer/capacity", "/stream/memory_buffer/flushLevel", "/enable"};
  auto main = vl::get_logger("lg_missing");
  for (const auto& pointer : missing) {
    testkit::TempDir dir;
    json conf = section();
    // The stream and both buffers are switched on because entries in a switched-off branch are not
    // read, and removing them would go unnoticed.
    conf["stream"]["enable"] = true;
    conf["stream"]["stream"] = "stderr";
    conf["file"]["memory_buffer"]["enable"] = true;
    conf["stream"]["memory_buffer"]["enable"] = true;
    const json::json_pointer p(pointer);
    // For /file/level this erases level from the file object; for /level the parent pointer is
    // empty and means the whole section.
    conf[p.parent_pointer()].erase(p.back());
    std::string dotted = "logging" + pointer;
    // Turns the pointer into the path used in the message: /file/level becomes logging.file.level.
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    // A plain try block, because the message must be compared as well as the type. An exception of
    // another type is not caught here and fails the test.
    try {
      vl::configure(main, conf, dir.path(), NAME);
      ADD_FAILURE() << pointer << " missing was accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "missing configuration entry " + dotted);
    }
  }

  // Absent entries inside switched-off branches are never read.
  {
    testkit::TempDir dir;
    json conf = section();
    conf["file"] = {{"enable", false}};
    conf["stream"] = {{"enable", 0}};
    EXPECT_NO_THROW(vl::configure(main, conf, dir.path(), NAME));
    // Starts again from the full section, so that only the file's memory buffer lacks its entries
    // this time.
    conf = section();
    conf["file"]["memory_buffer"] = {{"enable", false}};
    EXPECT_NO_THROW(vl::configure(main, conf, dir.path(), NAME));
  }

  // A bad value gives ValueError, unlike the out_of_range of an absent entry. A null counts as
  // present but of the wrong kind. The capacity must be a whole number, so both the text 3 and 2.5
  // are refused.
  const std::vector<std::pair<std::string, json>> bad = {
      {"/level", "LOUD"},
      {"/formatter", "%(user)s"},
      {"/formatter", 5},
      {"/file", nullptr},
      {"/file/prefix_name", 7},
      {"/file/level", nullptr},
      {"/file/memory_buffer/capacity", "3"},
      {"/file/memory_buffer/capacity", 2.5},
      {"/file/memory_buffer/flushLevel", "SEVERE"},
      {"/stream/stream", "stdin"},
  };
  for (const auto& [pointer, value] : bad) {
    testkit::TempDir dir;
    json conf = section();
    conf["stream"]["enable"] = true;
    conf["file"]["memory_buffer"]["enable"] = true;
    conf[json::json_pointer(pointer)] = value;
    EXPECT_THROW(vl::configure(main, conf, dir.path(), NAME), ValueError) << pointer << " = " << value.dump();
  }
  // The section itself must be an object; an array is refused as a bad value, not reported as a
  // missing entry.
  EXPECT_THROW(vl::configure(main, json::array(), fs::path("."), NAME), ValueError);
  vl::shutdown();
}

TEST(LoggingThreads, ConcurrentRecordsAreAllWrittenWhole) {
  testkit::TempDir dir;
  auto main = vl::get_logger("lg_threads");
  json conf = section();
  conf["formatter"] = "%(message)s";
  // INFO stays below the flush level, so only the count passes records on. 4 x 300 = 1200 records
  // make 171 batches of 7 and leave 3, which reach the file at the shutdown.
  conf["file"]["memory_buffer"] = {{"enable", true}, {"capacity", 7}, {"flushLevel", "ERROR"}};
  vl::configure(main, conf, dir.path(), NAME);
  constexpr int kThreads = 4, kRecords = 300;
  {
    // The threads join when this block ends, so no record is still on its way when shutdown closes
    // the buffer.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread asks for its child itself, so children are made at the same time as others
        // log. The thread number is captured by value, as the loop goes on changing its own.
        auto child = vl::get_child(main, "t" + std::to_string(t));
        for (int i = 0; i < kRecords; ++i) child->info("thread {} record {} {}", t, i, std::string(40, 'x'));
      });
  }
  vl::shutdown();
  const auto lines = lines_of(dir / ("vision_" + NAME + ".log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The next record number expected from each thread; the threads may interleave freely, but each
  // one's records must count up without gaps.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    char tail[64] = {};
    // The width of 63 leaves room for the terminator in tail. The range check that follows must
    // come before the thread number is used as an index.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d record %d %63s", &t, &i, tail), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "records of one thread stay in order";
    // A full run of 40 shows that the line was neither cut nor mixed with another.
    EXPECT_EQ(std::string(tail), std::string(40, 'x'));
  }
}
