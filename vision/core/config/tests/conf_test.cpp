#include "vision/conf.hpp"

#include "testkit/capture_sink.hpp"
#include "testkit/deep_json.hpp"
#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

using vision::Conf;
using vision::json;

namespace {

json J(const char* text) { return json::parse(text); }

std::string host() {
  utsname u{};
  uname(&u);
  return u.nodename;
}

// A main file and an overlay in a private folder, and a capturing logger.
struct Files {
  testkit::TempDir dir;
  std::string main = (dir / "conf.json").string();
  std::string overlay = (dir / "conf_d.json").string();
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testkit::CaptureSink>> log =
      testkit::capture_logger("conf");

  void write_main(const std::string& text) { testkit::write_file(main, text); }
  void write_overlay(const std::string& text) { testkit::write_file(overlay, text); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto& l : log.second->lines())
      if (l.level == spdlog::level::err) out.push_back(l.text);
    return out;
  }
  std::size_t load_reports() const { return log.second->matching("readall: ").size(); }
};

}  // namespace

// ---- the deep merge -----------------------------------------------------------------

TEST(Update, MergesMapsAndReplacesEverythingElse) {
  struct Case {
    const char* d;
    const char* u;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 3, "z": 4}})", R"({"a": {"x": 1, "y": 3, "z": 4}})"},
      {R"({"a": [1, 2, 3]})", R"({"a": [9]})", R"({"a": [9]})"},  // arrays replace whole
      {R"({"a": {"x": 1}})", R"({"a": 5})", R"({"a": 5})"},       // scalar over map
      {R"({"a": 5})", R"({"a": {}})", R"({"a": 5})"},             // empty map leaves a scalar
      {R"({"a": 1})", R"({"b": {"c": {"d": 2}}})", R"({"a": 1, "b": {"c": {"d": 2}}})"},
      {R"({"a": 1, "b": 2})", R"({"b": null, "c": 1.0})", R"({"a": 1, "b": null, "c": 1.0})"},
  };
  for (const auto& c : cases) {
    json d = J(c.d);
    json& out = vision::update(d, J(c.u));
    EXPECT_EQ(&out, &d);
    EXPECT_EQ(d.dump(), J(c.want).dump()) << c.u;  // dump compares order and number kinds
  }
}

TEST(Update, MapOverScalarFailsPartWay) {
  json d = J(R"({"a": {"x": 1, "y": 5}, "b": 1})");
  const json u = J(R"({"a": {"x": 2, "y": {"z": 1}, "w": 3}, "b": 2})");
  EXPECT_THROW(vision::update(d, u), std::exception);
  EXPECT_EQ(d.dump(), J(R"({"a": {"x": 2, "y": 5}, "b": 1})").dump());

  json e = J(R"({"a": 1})");
  EXPECT_THROW(vision::update(e, J("[1, 2]")), std::exception);
  EXPECT_EQ(e, J(R"({"a": 1})"));
}

// ---- loading ------------------------------------------------------------------------

TEST(Conf, LoadsCommentsKeepsOrderAndNumberKinds) {
  Files f;
  f.write_main(R"(// the cart's settings
{
  "zeta": 1,      /* an integer */
  "alpha": 1.0,   // a real
  "settings": {"b": 1, "a": 2},
  "nothing": null
})");
  Conf conf(f.main, std::nullopt, f.log.first);
  EXPECT_TRUE(f.errors().empty());
  ASSERT_TRUE(conf["zeta"]);
  EXPECT_TRUE(conf["zeta"]->is_number_integer());
  EXPECT_TRUE(conf.get("alpha")->is_number_float());
  EXPECT_EQ(conf["nothing"], nullptr);
  EXPECT_EQ(conf["missing"], nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : conf.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "settings", "nothing"}));
  EXPECT_EQ(conf["settings"]->dump(),
            json({{"b", 1}, {"a", 2}, {"host_name", host()}, {"conf_Path", f.main}}).dump());
  EXPECT_EQ(conf.copy()["alpha"].dump(), "1.0");
  EXPECT_EQ(f.log.second->texts().back(), "readall: " + vision::conf_text(conf.copy()));

  // A reload that only turns an integer into a real still shows the real.
  f.write_main(R"({"zeta": 1.0, "alpha": 1, "settings": {"b": 1, "a": 2}})");
  const auto unchanged = conf["settings"];
  EXPECT_TRUE(conf.readAll());
  EXPECT_TRUE(conf["zeta"]->is_number_float());
  EXPECT_TRUE(conf["alpha"]->is_number_integer());
  EXPECT_EQ(conf["settings"], unchanged);  // an unchanged section keeps its identity
}

// An empty overlay path names a file like any other: it is missing, reported, and the load
// report still follows.
TEST(Conf, EmptyOverlayPathIsAMissingFile) {
  Files f;
  f.write_main(R"({"settings": {"k": 1}})");
  Conf conf(f.main, std::string(), f.log.first);
  ASSERT_EQ(f.errors().size(), 1u);
  EXPECT_EQ(f.errors()[0], "[Errno 2] No such file or directory: ''");
  EXPECT_EQ(f.load_reports(), 1u);
  EXPECT_FALSE(conf["settings"]->contains("conf_d_Path"));
}

TEST(Conf, UnreadableMainFileLeavesAnEmptyDocument) {
  const std::pair<bool, const char*> cases[] = {{false, "No such file or directory"},
                                                {true, "Is a directory"}};
  for (auto [folder, why] : cases) {
    Files f;
    if (folder) std::filesystem::create_directory(f.main);
    Conf conf(f.main, f.overlay, f.log.first);
    EXPECT_TRUE(conf.items().empty());
    EXPECT_EQ(conf["settings"], nullptr);
    ASSERT_EQ(f.errors().size(), 1u);
    EXPECT_EQ(f.errors()[0], fmt::format("[Errno {}] {}: '{}'", folder ? EISDIR : ENOENT, why, f.main));
    EXPECT_EQ(f.load_reports(), 0u);
  }
}

TEST(Conf, InMemoryDocumentForWorkers) {
  auto log = testkit::capture_logger("conf");
  auto conf = Conf::from_json(J(R"({"pipe": {"affinity": [1]}, "debug": null})"), log.first);
  EXPECT_EQ(conf->get("pipe")->at("affinity"), J("[1]"));
  EXPECT_EQ(conf->get("debug"), nullptr);
  EXPECT_FALSE(conf->readAll());  // no file behind it: reported, document kept
  EXPECT_TRUE(conf->get("pipe"));
  EXPECT_EQ(log.second->lines().size(), 1u);
  EXPECT_THROW(Conf::from_json(J("[1]")), std::invalid_argument);
}

TEST(Conf, OverlayMergesAndSettingsEntriesFollowTheOrder) {
  struct Case {
    const char* name;
    const char* overlay;  // nullptr: no overlay path
    const char* settings;
    std::size_t errors;
  };
  Files probe;
  const std::string h = host();
  const Case cases[] = {
      {"no overlay", nullptr, R"({"k": 1, "host_name": "H", "conf_Path": "M"})", 0},
      {"overlay adds to settings", R"({"settings": {"k": 2, "new": {"deep": true}}})",
       R"({"k": 2, "host_name": "H", "conf_Path": "M", "new": {"deep": true}, "conf_d_Path": "O"})", 0},
      {"overlay host_name wins, own conf_d_Path wins",
       R"({"settings": {"host_name": "other", "conf_d_Path": "elsewhere"}})",
       R"({"k": 1, "host_name": "other", "conf_Path": "M", "conf_d_Path": "O"})", 0},
      {"overlay missing", "", R"({"k": 1, "host_name": "H", "conf_Path": "M"})", 1},
      {"overlay not JSON", "{oops", R"({"k": 1, "host_name": "H", "conf_Path": "M"})", 1},
      {"overlay not a map", "[1]", R"({"k": 1, "host_name": "H", "conf_Path": "M"})", 1},
      {"map over scalar fails part-way", R"({"settings": {"k": 3}, "num": {"x": 1}, "after": 1})",
       R"({"k": 3, "host_name": "H", "conf_Path": "M"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    f.write_main(R"({"settings": {"k": 1}, "num": 5})");
    if (c.overlay && *c.overlay) f.write_overlay(c.overlay);
    Conf conf(f.main, c.overlay ? std::optional<std::string>(f.overlay) : std::nullopt, f.log.first);
    std::string want = c.settings;
    for (auto [from, to] : {std::pair<std::string, std::string>{"\"H\"", "\"" + h + "\""},
                            {"\"M\"", "\"" + f.main + "\""},
                            {"\"O\"", "\"" + f.overlay + "\""}})
      for (auto pos = want.find(from); pos != std::string::npos; pos = want.find(from))
        want.replace(pos, from.size(), to);
    EXPECT_EQ(conf["settings"]->dump(), J(want.c_str()).dump());
    EXPECT_EQ(f.errors().size(), c.errors);
    EXPECT_EQ(f.load_reports(), 1u);  // the load report follows an overlay failure too
    EXPECT_EQ(conf["after"], nullptr);  // never applied after the failing entry
    EXPECT_EQ(*conf["num"], 5);
  }
}

TEST(Conf, ReloadKeepsRemovedSectionsAndReplacesHeldOnes) {
  Files f;
  f.write_main(R"({"settings": {"a": 1, "b": 2}, "gone": {"x": 1}, "list": [1, 2]})");
  f.write_overlay(R"({"gone": {"y": 2}, "only_overlay": {"p": 1, "q": 2}})");
  Conf conf(f.main, f.overlay, f.log.first);
  conf.modify("settings", [](json& s) { s["records_subfolder"] = "run-1"; });
  const auto held_settings = conf["settings"];

  f.write_main(R"({"settings": {"a": 1}, "list": [3]})");
  f.write_overlay(R"({"only_overlay": {"q": 3}})");
  EXPECT_TRUE(conf.readAll());
  EXPECT_EQ(*conf["gone"], J(R"({"x": 1, "y": 2})"));  // kept with its overlay entries
  EXPECT_EQ(*conf["only_overlay"], J(R"({"p": 1, "q": 3})"));
  EXPECT_EQ(*conf["list"], J("[3]"));
  const auto& s = *conf["settings"];
  EXPECT_FALSE(s.contains("b"));
  EXPECT_FALSE(s.contains("records_subfolder"));
  EXPECT_EQ(s.at("conf_d_Path"), f.overlay);
  // A holder of the old section keeps a consistent old value.
  EXPECT_EQ(held_settings->at("records_subfolder"), "run-1");
  EXPECT_EQ(held_settings->at("b"), 2);
}

TEST(Conf, FailedReloadLeavesTheDocumentAsItWas) {
  for (const char* broken : {"{\"settings\": ", "[1, 2]", ""}) {
    SCOPED_TRACE(broken);
    Files f;
    f.write_main(R"({"settings": {"a": 1}, "s": {"x": 1}})");
    f.write_overlay(R"({"s": {"y": 2}})");
    Conf conf(f.main, f.overlay, f.log.first);
    const json before = conf.copy();
    if (*broken)
      f.write_main(broken);
    else
      std::filesystem::remove(f.main);
    EXPECT_FALSE(conf.readAll());
    EXPECT_EQ(conf.copy().dump(), before.dump());
    EXPECT_EQ(f.errors().size(), 1u);
    EXPECT_EQ(f.load_reports(), 1u);  // only the first load's
  }
}

// A file nested deeper than the limit fails its load through the usual report, before any
// copy, merge or text form could recurse through it; the limit itself still loads.
TEST(Conf, DeeplyNestedFilesFailTheirLoad) {
  Files f;
  f.write_main(R"({"settings": {"a": 1}, "s": {"x": 1}})");
  f.write_overlay(R"({"s": {"y": 2}})");
  Conf conf(f.main, f.overlay, f.log.first);
  const json before = conf.copy();

  f.write_main(testkit::deep_json(50000, R"("settings": {"a": 2})"));
  EXPECT_FALSE(conf.readAll());
  EXPECT_EQ(conf.copy().dump(), before.dump());
  EXPECT_EQ(f.errors(), std::vector<std::string>{fmt::format("'{}' is nested deeper than 512 levels", f.main)});

  f.log.second->clear();
  f.write_main(R"({"settings": {"a": 3}, "s": {"x": 1}})");
  f.write_overlay(testkit::deep_json(50000, R"("s": {"y": 3})"));
  EXPECT_FALSE(conf.readAll());
  EXPECT_EQ(conf["settings"]->at("a"), 3);  // the main file loads; the overlay is reported
  EXPECT_FALSE(conf["s"]->contains("y"));
  EXPECT_EQ(f.errors(), std::vector<std::string>{fmt::format("'{}' is nested deeper than 512 levels", f.overlay)});

  // 510 levels below the document's own map, 511 with it: within the limit.
  f.log.second->clear();
  f.write_overlay(testkit::deep_json(510));
  EXPECT_TRUE(conf.readAll());
  EXPECT_TRUE(f.errors().empty());
  f.write_overlay(testkit::deep_json(511));
  EXPECT_FALSE(conf.readAll());
}

// A configuration or overlay file over the size bound is not read: its load fails like an
// unreadable file's, with an error that names the bound, and the document keeps what it held
// (a key only the large file had is not taken in). The size comes from the opened file, and
// the read stops one byte past the bound, so a file that grows while it is read (here a FIFO,
// whose size shows as 0) is refused after no more than the bound.
TEST(Conf, FilesOverTheSizeBoundAreNotRead) {
  // Valid JSON of exactly `size` bytes.
  auto sized = [](std::size_t size, const std::string& members) {
    std::string text = "{" + members + "}";
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  Files f;
  f.write_main(R"({"settings": {"a": 1}, "s": {"x": 1}})");
  f.write_overlay(R"({"s": {"y": 2}})");
  Conf conf(f.main, f.overlay, f.log.first, 4096);
  const json before = conf.copy();
  auto bound_error = [](const std::string& path, const std::string& size) {
    return fmt::format("'{}' is larger than 4096 bytes{}, the bound of a configuration file "
                       "(vision-host --max-config-bytes); not read", path, size);
  };

  f.log.second->clear();
  f.write_main(sized(4097, R"("settings": {"a": 2}, "unknown": 1)"));
  EXPECT_FALSE(conf.readAll());
  EXPECT_EQ(f.errors(), std::vector<std::string>{bound_error(f.main, " (4097 bytes)")});
  EXPECT_EQ(conf.copy().dump(), before.dump());
  EXPECT_EQ(conf["unknown"], nullptr);
  EXPECT_EQ(f.load_reports(), 0u);

  // An overlay over the bound fails as an unreadable overlay does: the main file is taken
  // over, the overlay's entries are not.
  f.log.second->clear();
  f.write_main(sized(4096, R"("settings": {"a": 3}, "s": {"x": 1})"));  // the bound itself is read
  f.write_overlay(sized(5000, R"("s": {"y": 3})"));
  EXPECT_FALSE(conf.readAll());
  EXPECT_EQ(f.errors(), std::vector<std::string>{bound_error(f.overlay, " (5000 bytes)")});
  EXPECT_EQ(conf["settings"]->at("a"), 3);
  EXPECT_FALSE(conf["s"]->contains("y"));

  // A main file that grows while it is read.
  f.log.second->clear();
  std::filesystem::remove(f.main);
  ASSERT_EQ(::mkfifo(f.main.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  std::thread writer([&] {
    const int fd = ::open(f.main.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string spaces(4096, ' ');
    for (ssize_t n; written < (8u << 20) && (n = ::write(fd, spaces.data(), spaces.size())) > 0;)
      written += static_cast<std::size_t>(n);
    ::close(fd);
  });
  EXPECT_FALSE(conf.readAll());
  writer.join();
  EXPECT_EQ(f.errors(), std::vector<std::string>{bound_error(f.main, "")});
  EXPECT_LT(written, 4096u + (1u << 20));  // the reader stopped at the bound
  EXPECT_EQ(conf["settings"]->at("a"), 3);

  // The default bound is 1 MiB.
  Files g;
  g.write_main(sized(vision::kMaxConfFileBytes + 1, R"("settings": {})"));
  Conf large(g.main, std::nullopt, g.log.first);
  EXPECT_TRUE(large.items().empty());
  ASSERT_EQ(g.errors().size(), 1u);
  EXPECT_NE(g.errors()[0].find("is larger than 1048576 bytes (1048577 bytes)"), std::string::npos);
  g.write_main(sized(vision::kMaxConfFileBytes, R"("settings": {})"));
  EXPECT_TRUE(large.readAll());
}

// The whole document, which a large configuration makes a long line, goes only to the debug
// level, at every load and from write2logger; the info level and above never carry it.
TEST(Conf, TheWholeDocumentIsLoggedAtDebugLevelOnly) {
  Files f;
  f.write_main(R"({"settings": {}, "table": ")" + std::string(200000, 'x') + R"("})");
  Conf conf(f.main, std::nullopt, f.log.first);
  conf.write2logger();
  EXPECT_TRUE(conf.readAll());
  const std::string text = vision::conf_text(conf.copy());
  EXPECT_EQ(f.log.second->texts(), (std::vector<std::string>{"readall: " + text, text, "readall: " + text}));
  for (const auto& line : f.log.second->lines()) EXPECT_EQ(line.level, spdlog::level::debug);
}

TEST(Conf, MainFileWithoutSettingsOnFirstLoad) {
  Files f;
  f.write_main(R"({"a": 1})");
  f.write_overlay(R"({"b": 2})");
  Conf conf(f.main, f.overlay, f.log.first);
  EXPECT_EQ(conf.copy(), J(R"({"a": 1})"));  // taken over, nothing written, no overlay
  EXPECT_EQ(f.errors().size(), 1u);
  EXPECT_EQ(f.load_reports(), 0u);

  // Once a settings section was held, a main file without one keeps it.
  f.write_main(R"({"a": 2, "settings": {"k": 1}})");
  EXPECT_TRUE(conf.readAll());
  f.write_main(R"({"a": 3})");
  EXPECT_TRUE(conf.readAll());
  EXPECT_EQ(conf["settings"]->at("k"), 1);
  EXPECT_EQ(*conf["a"], 3);
  EXPECT_EQ(*conf["b"], 2);
}

TEST(Conf, TextFormMasksThePasswordEverywhere) {
  Files f;
  f.write_main(R"({"settings": {}, "vnc2flv": {"vncpasswd": "s3cret", "fps": 5},
                   "list": [{"vncpasswd": "s3cret"}], "vncpasswd": {"nested": "s3cret"}})");
  Conf conf(f.main, std::nullopt, f.log.first);
  conf.write2logger();
  const auto texts = f.log.second->texts();
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& t : texts) EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
  EXPECT_NE(texts[1].find(vision::kPasswordMask), std::string::npos);
  EXPECT_EQ(texts[0], "readall: " + texts[1]);
  EXPECT_EQ(conf["vnc2flv"]->at("vncpasswd"), "s3cret");  // the document keeps the value
}

TEST(Conf, WithoutLoggerReportsGoToStandardOutput) {
  Files f;
  f.write_main(R"({"settings": {}, "vnc2flv": {"vncpasswd": "pw"}})");
  testing::internal::CaptureStdout();
  Conf conf(f.main);
  conf.write2logger();  // writes nothing anywhere
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, conf.str() + "\n");
  EXPECT_EQ(out.find("pw\""), std::string::npos);

  testing::internal::CaptureStdout();
  f.write_main("{");
  conf.readAll();
  const std::string err = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;
  EXPECT_EQ(err.find("readall"), std::string::npos);

  conf.set_logger(f.log.first);
  conf.write2logger();
  EXPECT_EQ(f.log.second->texts().size(), 1u);
}

TEST(Conf, RunTimeWritesAreCopyOnWrite) {
  Files f;
  f.write_main(R"({"settings": {"a": 1}, "z": 0})");
  Conf conf(f.main, std::nullopt, f.log.first);
  const auto old = conf["settings"];
  conf.modify("settings", [](json& s) { s["records_subfolder"] = "r"; });
  conf.set("new", json::array({1}));
  conf.set("z", 1);
  EXPECT_FALSE(old->contains("records_subfolder"));
  EXPECT_EQ(conf["settings"]->at("records_subfolder"), "r");
  std::vector<std::string> keys;
  for (auto& [k, v] : conf.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "z", "new"}));
  EXPECT_EQ(*conf["z"], 1);

  json copy = conf.copy();
  copy.erase("z");
  EXPECT_TRUE(conf["z"]);
}

TEST(Conf, ReadersNeverSeeAHalfLoadedDocument) {
  Files f;
  f.write_main(R"({"settings": {}, "s": {"a": 1, "b": 1}})");
  f.write_overlay(R"({"s": {"b": 1}})");
  Conf conf(f.main, f.overlay);
  conf.set_logger(f.log.first);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto s = conf["s"];
        if (!s || s->at("a") != s->at("b")) ++bad;  // the main file and overlay agree
      }
    });
  for (int i = 2; i < 60; ++i) {
    f.write_main(fmt::format(R"({{"settings": {{}}, "s": {{"a": {0}, "b": 0}}}})", i));
    f.write_overlay(fmt::format(R"({{"s": {{"b": {0}}}}})", i));
    conf.readAll();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- naming a wrong setting ----------------------------------------------------------

// A wrong-typed setting read as the components read it, through the sections the
// configuration holds (the host's, and a worker's made from its copy of the document): the
// JSON library's error becomes the dotted key, the value and the file that holds it (the
// overlay for a key of the overlay). An error that names no setting of the document, or
// names its place only from the top of a copy, keeps its words.
TEST(ConfExplain, AWrongSettingIsNamedByItsKeyValueAndFile) {
  Files f;
  f.write_main(R"({"settings": {}, "affinity": "all", "resolutions": [[1, 2]],
      "camera": {"index": "s", "s": {"framerate": "ten", "resolution": "640x480"}, "t": {"framerate": 15}},
      "pipe": {"niceness": "low"}})");
  f.write_overlay(R"({"calibration": {"map_shortest_distance": "far"}})");
  Conf conf(f.main, f.overlay, f.log.first);
  ASSERT_TRUE(f.errors().empty());
  const auto worker = Conf::from_json(conf.copy(), nullptr, conf.overlay());
  const std::string in_main = " in '" + f.main + "': ", in_overlay = " in '" + f.overlay + "': ";

  struct Case {
    const char* name;
    std::function<void()> read;
    const Conf& by;
    std::string want;
  };
  const Case cases[] = {
      {"a number read from the section", [&] { (void)conf["camera"]->at("s").at("framerate").get<int>(); }, conf,
       "camera.s.framerate is 'ten'" + in_main + "type must be number, but is string"},
      {"a list", [&] { (void)conf["camera"]->at("s").at("resolution").at(0); }, conf,
       "camera.s.resolution is '640x480'" + in_main + "cannot use at() with string"},
      {"a top-level list", [&] { (void)conf["affinity"]->get<std::vector<int>>(); }, conf,
       "affinity is 'all'" + in_main + "type must be array, but is string"},
      {"a key of the overlay", [&] { (void)conf["calibration"]->at("map_shortest_distance").get<double>(); }, conf,
       "calibration.map_shortest_distance is 'far'" + in_overlay + "type must be number, but is string"},
      {"a missing key", [&] { (void)conf["camera"]->at("s").at("backend"); }, conf,
       "camera.s" + in_main + "key 'backend' not found"},
      {"an index beyond a list", [&] { (void)conf["resolutions"]->at(0).at(2); }, conf,
       "resolutions.0 is [1, 2]" + in_main + "array index 2 is out of range"},
      {"a worker's copy", [&] { (void)(*worker)["pipe"]->at("niceness").get<int>(); }, *worker,
       "pipe.niceness is 'low'" + in_main + "type must be number, but is string"},
      {"a worker's copy, overlay key", [&] { (void)(*worker)["calibration"]->at("map_shortest_distance").get<int>(); },
       *worker, "calibration.map_shortest_distance is 'far'" + in_overlay + "type must be number, but is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "read without an error";
    } catch (const std::exception& e) {
      EXPECT_EQ(c.by.explain(e), c.want) << e.what();
    }
  }

  // Another document's value, even at a place the configuration has too ("affinity"); a
  // copy of an entry; an error of another kind.
  const json other = json::parse(R"({"affinity": 7, "camera": {"s": {"framerate": 1.5}}})");
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { (void)other.at("affinity").get<std::string>(); },
           [&] { (void)other.at("camera").at("s").at("framerate").get<std::string>(); },
           [&] {
             const json entry = conf["camera"]->at("s");
             (void)entry.at("framerate").get<int>();
           },
           [&] { throw std::runtime_error("camera.s.framerate: something else"); }}) {
    try {
      read();
      ADD_FAILURE() << "read without an error";
    } catch (const std::exception& e) {
      EXPECT_EQ(conf.explain(e), e.what());
    }
  }
}

// A main file or overlay that is empty or no JSON: the error names the file.
TEST(ConfExplain, AFileThatIsNoJsonIsNamed) {
  for (const char* text : {"", "{\"settings\": {}", "// only a comment\n"}) {
    SCOPED_TRACE(text);
    Files f;
    f.write_main(text);
    Conf conf(f.main, std::nullopt, f.log.first);
    ASSERT_EQ(f.errors().size(), 1u);
    EXPECT_EQ(f.errors()[0].rfind("'" + f.main + "' is not JSON: [json.exception.parse_error.101] parse error at line ", 0),
              0u)
        << f.errors()[0];
  }
  Files f;
  f.write_main(R"({"settings": {}})");
  f.write_overlay("");
  Conf conf(f.main, f.overlay, f.log.first);
  ASSERT_EQ(f.errors().size(), 1u);
  EXPECT_EQ(f.errors()[0].rfind("'" + f.overlay + "' is not JSON: ", 0), 0u) << f.errors()[0];
}
