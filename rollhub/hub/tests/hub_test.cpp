// The rollhub program as a process: start-up files, the state record, FIFO commands, the
// change watch and an orderly stop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/own_file.hpp"
#include "rollhub/state.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "program.hpp"

extern char** environ;

namespace rollhub {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testkit::read_file;
using testkit::write_file;

using test::Program;
const std::string& kProgram = test::kRollhubProgram;


struct HubFixture : test::ProgramFolder {
  void writeConfig() {
    write_file(dir / "init" / "config.json", "{" + pathSection({{"visionVersion", "VERSION.md"}}) + "," +
                                                 heartBeatSection() + R"(,
      "imu": {"enable": false},
      "Carrum": {"device": ")" + d + R"(/no-serial"}
    })");
    write_file(dir / "init" / "settings.json", R"({"type": "Pell"})");
    write_file(dir / "VERSION.md", "4.0\n");
  }
};

TEST_F(HubFixture, FirstStartMakesItsFilesFifosAndStateRecordAndStopsCleanly) {
  writeConfig();
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  EXPECT_EQ(read_file(dir / "stdout.txt"),
            "runTimePath is not exist: " + d + "/runTime.txt\n");
  EXPECT_EQ(read_file(dir / "runTime.txt"), "1");
  const auto name = fs::directory_iterator(dir / "rtlog")->path().filename().string();
  // rtlog_1_YYYYmmdd_HHMMSS.log
  ASSERT_EQ(name.size(), std::string("rtlog_1_20261217_191504.log").size()) << name;
  EXPECT_EQ(name.substr(0, 8), "rtlog_1_");
  EXPECT_EQ(name[16], '_');
  EXPECT_EQ(name.substr(23), ".log");

  const std::string log = runLog();
  // "[2026-12-17 19:15:04:991][debug]: pwd:DIR" as the first line
  ASSERT_GT(log.size(), 25u);
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log[20], ':');
  EXPECT_EQ(log.substr(24, log.find('\n') - 24), "][debug]: pwd:" + d);
  EXPECT_NE(log.find("rollhubVersion :[1.2.0.2] | "), std::string::npos);
  EXPECT_NE(log.find("cart type enum:2"), std::string::npos);
  EXPECT_EQ(read_file(dir / "VERSION.json"), R"({"visionVersion":"[4.0]","rollhubVersion":"[1.2.0.2]"})");
  EXPECT_EQ(read_file(dir / "CART_MODEL"), "Pell;Wombix/release/Pell\n");
  for (const char* fifo : {"in", "person", "line", "fault", "cart_status", "vision_mode"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / fifo).c_str(), &st), 0) << fifo;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << fifo;
  }

  auto record = StateSegment::attach(key());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->info()->settings.cartType.load(), 2);
  EXPECT_FLOAT_EQ(record->info()->box.batVoltageLow.load(), 30.0f);
  EXPECT_TRUE(has_bits(record->info()->mode.stateFlags, StateBit::CartPause));
  EXPECT_EQ(record->info()->mode.cartState.load(), CartState::None);
  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(record->shmid(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  const int shmid = record->shmid();
  record.reset();

  EXPECT_EQ(p.stop(), 0);
  EXPECT_EQ(::shmctl(shmid, IPC_STAT, &ds), -1);  // removed on the orderly stop
}

TEST_F(HubFixture, RunCountFile) {
  writeConfig();
  for (auto [before, after] : {std::pair{"41", "42"}, std::pair{"not a number", "1"},
                               std::pair{"  7\n", "8"}}) {
    write_file(dir / "runTime.txt", before);
    Program p({kProgram, "--dir", d}, d + "/stdout.txt");
    ASSERT_TRUE(testkit::wait_until([&] { return read_file(dir / "runTime.txt") == after; }))
        << before;
    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(read_file(dir / "stdout.txt"), "");
  }
}

// What stands at its files' paths that it cannot use, a folder where the version JSON, the
// cart-model file or the run count belongs, a link or a FIFO at the cart-model file, is told
// in one line each, naming it with its owner and mode (a folder used to be passed over
// without a word, and a link or FIFO at the cart-model file replaced without one). What can
// be replaced is, by a file of rollhub's own; a folder is left as it is.
TEST_F(HubFixture, AFolderLinkOrFifoAtItsFilesIsToldInOneLineEach) {
  writeConfig();
  const std::string folder = "a folder, not a regular file (owner " + platform::user_text(::geteuid()) + ", mode 0755)";
  struct Row {
    const char* what;
    std::function<void()> plant;  // at CART_MODEL
    std::string told;
  };
  fs::create_directory(dir / "elsewhere");
  const std::vector<Row> rows = {
      {"a folder", [&] { fs::create_directory(dir / "CART_MODEL"); }, "refused: " + folder},
      {"a link", [&] { fs::create_symlink(dir / "elsewhere", dir / "CART_MODEL"); },
       "refused: a link, never followed (owner " + platform::user_text(::geteuid()) + ", mode 0777)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "CART_MODEL").c_str(), 0640), 0); },
       "refused: not a regular file (owner " + platform::user_text(::geteuid()) + ", mode 0640)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(dir / "rtlog");
    fs::remove_all(dir / "CART_MODEL");
    fs::remove_all(dir / "VERSION.json");
    fs::remove_all(dir / "runTime.txt");
    for (const char* name : {"VERSION.json", "runTime.txt"}) {
      fs::create_directory(dir / name);
      fs::permissions(dir / name, fs::perms(0755));
    }
    const mode_t mask = ::umask(022);
    r.plant();
    ::umask(mask);
    Program p({kProgram, "--dir", d}, d + "/stdout.txt");
    ASSERT_TRUE(logHas("enter Driving_Thread run"));
    ASSERT_TRUE(logHas("cartModel:Pell;Wombix/release/Pell"));
    const std::string log = runLog();
    const auto once = [&](const std::string& line) {
      const auto at = log.find(line);
      return at != std::string::npos && log.find(line, at + 1) == std::string::npos;
    };
    EXPECT_TRUE(once("version json " + d + "/VERSION.json refused: " + folder)) << log;
    EXPECT_TRUE(once("cart model file " + d + "/CART_MODEL " + r.told)) << log;
    EXPECT_EQ(log.find("cannot be written"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir / "stdout.txt"), "runTimePath " + d + "/runTime.txt refused: " + folder + "\n");
    if (r.what != "a folder"s) {
      EXPECT_EQ(read_file(dir / "CART_MODEL"), "Pell;Wombix/release/Pell\n");
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "VERSION.json")));
    EXPECT_EQ(p.stop(), 0);
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(HubFixture, CommandsChangeTheModeAndTheVisionSideHearsTheDigit) {
  writeConfig();
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter readInputPipeSlot"));
  auto record = StateSegment::attach(key());
  ASSERT_TRUE(record);
  put("in", "ModeChange:SB");
  ASSERT_TRUE(logHas("InPipe ModeChange: SB"));
  ASSERT_TRUE(logHas("enter SB"));
  EXPECT_EQ(record->info()->mode.cartState.load(), CartState::SB);

  // Ten digits over the first second of the mode.
  const int fd = ::open((dir / "vision_mode").c_str(), O_RDONLY | O_NONBLOCK);
  std::string digits;
  testkit::wait_until([&] {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) digits.append(buf, static_cast<size_t>(n));
    return digits.size() >= 10;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) digits.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(digits, "0000000000");
  EXPECT_EQ(p.stop(SIGINT), 0);
}

// Each of the six FIFOs deleted while rollhub runs (a /tmp cleaner can): each comes back,
// made again by its reader within a second or by its writer at its next write, and a message
// written into it, or by rollhub into it, goes through.
TEST_F(HubFixture, EachDeletedFifoComesBackAndCarriesMessagesAgain) {
  writeConfig();
  write_file(dir / "init" / "settings.json", R"({"type": "Pell", "log": {"vision_pipe_log": true, "LR_log": true}})");
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter readVisionErrorStatePipeThread"));
  auto record = StateSegment::attach(key());
  ASSERT_TRUE(record);
  put("in", "ModeChange:VTR");
  ASSERT_TRUE(logHas("enter VTR"));
  const auto isFifo = [&](const char* name) {
    struct stat st {};
    return ::lstat((dir / name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  // What rollhub writes into `name` from now on, read through the FIFO at its path.
  const auto hears = [&](const char* name, const std::string& text) {
    std::string got;
    return testkit::wait_until([&] {
      const int fd = ::open((dir / name).c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) return false;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      return got.find(text) != std::string::npos;
    });
  };
  struct Row {
    const char* name;
    std::function<bool()> carries;
  };
  const std::vector<Row> rows = {
      {"in", [&] { put("in", "Beep:3,4"); return logHas("beep:3 4"); }},
      {"person", [&] { put("person", "5,1234,0,30,1,800,1,0\n"); return logHas("vision person buffer:5,1234,0,30,1,800,1,0"); }},
      {"line", [&] { put("line", "LR:12,34\n"); return logHas("LR[0]:12 34"); }},
      {"fault", [&] {
         put("fault", "00000000100");
         return testkit::wait_until([&] { return record->info()->vision.visionFault.load() == 4; });
       }},
      // Written every cycle in route following.
      {"cart_status", [&] { return hears("cart_status", "0,0,0,0,0,0,0,0,0\r\n"); }},
      // Written over the first second of a mode.
      {"vision_mode", [&] { put("in", "ModeChange:SB"); return hears("vision_mode", "0000000000"); }},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(fs::remove(dir / r.name)) << r.name;
    // The vision mode FIFO comes back with the next digit rollhub writes.
    if (r.name != "vision_mode"s) {
      ASSERT_TRUE(testkit::wait_until([&] { return isFifo(r.name); })) << r.name;
    }
    EXPECT_TRUE(r.carries()) << r.name;
    EXPECT_TRUE(isFifo(r.name)) << r.name;
    EXPECT_TRUE(logHas("FIFO " + d + "/" + r.name + " was gone: made again and reopened")) << r.name;
  }
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(HubFixture, AChangedConfigurationReachesEveryClass) {
  writeConfig();
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("inotify_add_watch : " + d));
  write_file(dir / "config.json.new", R"({"VTK": {"stopDist": 1200}})");
  fs::rename(dir / "config.json.new", dir / "config.json");
  // The sequence ends with the Carrum link; every line is there once that one is.
  ASSERT_TRUE(logHas("set baseInfo_Thread config"));
  const std::string log = runLog();
  const auto at = [&](const char* t) {
    const auto where = log.find(t);
    EXPECT_NE(where, std::string::npos) << t;
    return where;
  };
  EXPECT_LT(at("modify config json"), at("stopDist:1200 mm"));
  EXPECT_LT(at("set Driving_Thread config"), at("set VTKControl config"));
  EXPECT_LT(at("set RCControl config"), at("set IMU_Thread config"));
  EXPECT_LT(at("set IMU_Thread config"), at("set baseInfo_Thread config"));
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(HubFixture, ABrokenConfigurationIsToldOnceAndTheGoodOneAgain) {
  writeConfig();
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("inotify_add_watch : " + d));
  const std::string path = d + "/config.json";
  write_file(dir / "config.json", "{\"VTK\": ");
  ASSERT_TRUE(logHas(path + " not used: not JSON ("));
  write_file(dir / "config.json", R"({"VTK": {"stopDist": 1300}})");
  ASSERT_TRUE(logHas(path + " read again"));
  ASSERT_TRUE(logHas("set baseInfo_Thread config"));
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(HubFixture, WithoutItsStateRecordItStopsWithAnError) {
  write_file(dir / "afile", "");
  const std::string where = d + "/afile/sub";  // cannot exist: no key, no record
  Program p({kProgram, "--dir", where}, d + "/stdout.txt");
  EXPECT_EQ(p.wait(), 1);
  const std::string out = read_file(dir / "stdout.txt");
  EXPECT_NE(out.find("runTimePath is not exist: " + where + "/runTime.txt\n"), std::string::npos);
  EXPECT_NE(out.find("shmget failed\n"), std::string::npos);
}

// A killed rollhub leaves its two System V segments, the state record and the heartbeat
// segment; the next start in the same folder removes both and makes its own, which its
// orderly stop removes.
TEST_F(HubFixture, SegmentsAKilledRunLeftAreRemovedByTheNextStart) {
  write_file(dir / "init" / "config.json", "{" + pathSection() + "," + heartBeatSection() + R"(,
    "imu": {"enable": false},
    "Carrum": {"device": ")" + d + R"(/no-serial"}
  })");
  const key_t stateKey = key().key(), heartBeatKey = ::ftok(d.c_str(), 'Q');
  auto ids = [&] { return std::pair{::shmget(stateKey, 0, 0), ::shmget(heartBeatKey, 0, 0)}; };
  // A removed segment that a process of a killed run still maps (its teardown can lag behind
  // its reaping) stays until that mapping goes, marked for destruction and no longer found
  // by its key.
  auto exists = [](int id) {
    struct shmid_ds ds {};
    return id >= 0 && ::shmctl(id, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST);
  };
  std::pair<int, int> left;
  {
    Program first({kProgram, "--dir", d}, d + "/stdout.txt");
    ASSERT_TRUE(logHas("create baseInfo_Thread shmHeartBeatInfo shmat successed"));
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.wait();
    left = ids();
  }
  ASSERT_TRUE(exists(left.first));
  ASSERT_TRUE(exists(left.second));

  Program second({kProgram, "--dir", d}, d + "/stdout.txt");
  std::pair<int, int> now;
  ASSERT_TRUE(testkit::wait_until([&] {
    now = ids();
    return exists(now.first) && exists(now.second) && now.first != left.first && now.second != left.second;
  }));
  EXPECT_FALSE(exists(left.first));
  EXPECT_FALSE(exists(left.second));
  EXPECT_EQ(second.stop(), 0);
  EXPECT_FALSE(exists(now.first));
  EXPECT_FALSE(exists(now.second));
}

// The size bound of the configuration files comes from the command line: a working copy over
// it is refused with an error naming the bound, and the last good values stay.
TEST_F(HubFixture, AConfigurationOverTheSizeBoundIsRefused) {
  writeConfig();
  Program p({kProgram, "--dir", d, "--max-config-bytes", "4096"}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("inotify_add_watch : " + d));
  const std::string path = d + "/config.json";
  std::string big = R"({"VTK": {"stopDist": 1300}})";
  big.insert(1, 5000 - big.size(), ' ');
  write_file(dir / "config.json", big);
  ASSERT_TRUE(logHas(path + " not used: larger than 4096 bytes (5000 bytes)"));
  EXPECT_EQ(runLog().find("stopDist:1300 mm"), std::string::npos);
  write_file(dir / "config.json", R"({"VTK": {"stopDist": 1400}})");
  ASSERT_TRUE(logHas(path + " read again"));
  EXPECT_TRUE(logHas("stopDist:1400 mm"));
  EXPECT_EQ(p.stop(), 0);
}

TEST(HubProgram, RejectsUnknownArguments) {
  testkit::TempDir dir{"rollhub-args"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--max-config-bytes"}, {"--max-config-bytes", "0"},
        {"--max-config-bytes", "1k"}, {"--max-config-bytes=-5"}, {"--max-config-bytes", "99999999999999"}}) {
    std::vector<std::string> argv{kProgram, "--dir", dir.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(argv, dir.str() + "/stdout.txt", dir.str() + "/stderr.txt");
    EXPECT_EQ(p.wait(), 2) << args.back();
    EXPECT_EQ(read_file(dir / "stderr.txt"), "usage: rollhub [--dir DIR] [--max-config-bytes N]\n") << args.back();
  }
}

}  // namespace
}  // namespace rollhub
