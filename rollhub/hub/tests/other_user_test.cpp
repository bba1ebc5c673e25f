// The rollhub program and another local user who gets to its paths first: what that user
// puts there is never read (a link, a file of theirs), nothing rollhub reads ends up where
// they can read it, and the heartbeat segment is not theirs to attach. Every test acts as a
// second user and needs root; without it, it skips.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "program.hpp"
#include "testkit/other_user.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Program;
using testkit::read_file;
using testkit::write_file;

const std::string& kProgram = test::kRollhubProgram;
const std::string& kSim = test::kCarrumSimProgram;

// 0 when the user can open the file and finds `secret` in it, 1 when it finds nothing.
int findsAs(const testkit::OtherUser& user, const fs::path& path, const char* secret) {
  return testkit::as_user(user, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    static char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 && ::memmem(buf, static_cast<size_t>(n), secret, ::strlen(secret)) ? 0 : 1;
  });
}

struct OtherUserFixture : test::ProgramFolder {
  std::optional<testkit::OtherUser> other = testkit::other_user();

  void SetUp() override {
    if (!other) GTEST_SKIP() << "acting as a second user needs root";
    // The other user may look into the folder, as into /tmp.
    fs::permissions(dir.path(), fs::perms(0755));
  }
  void writeConfig(const std::string& device, const std::string& more = "") {
    write_file(dir / "init" / "config.json", "{" + pathSection({{"visionVersion", "VERSION.md"},
                                                                {"imuBiasJson", "imuBias.json"},
                                                                {"updateCarrumVersion", "update/updateConfig.json"},
                                                                {"updateCarrumHUBFW", "update/hubfw.bin"}}) +
                                                 "," + heartBeatSection() + R"(,
      "imu": {"enable": false},
      "Carrum": {"device": ")" + device + R"("})" + more + "}");
    write_file(dir / "init" / "settings.json", R"({"type": "Pell", "serial_number": "SN-4711"})");
    write_file(dir / "VERSION.md", "4.0\n");
  }
};

// A link at the version JSON to a file only root can read: rollhub used to read through it
// and write what it found, its own keys added, into a new file every user could read.
TEST_F(OtherUserFixture, ALinkAtTheVersionJsonLeaksNothing) {
  write_file(dir / "secret.json", R"({"secret": "s3cr3t-42"})");
  fs::permissions(dir / "secret.json", fs::perms(0600));
  fs::create_symlink(dir / "secret.json", dir / "VERSION.json");
  testkit::give_to(dir / "VERSION.json", *other);
  writeConfig(d + "/no-serial");
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(testkit::wait_until([&] {
    return fs::is_regular_file(fs::symlink_status(dir / "VERSION.json")) &&
           read_file(dir / "VERSION.json").find("rollhubVersion") != std::string::npos;
  }));
  EXPECT_EQ(findsAs(*other, dir / "VERSION.json", "s3cr3t"), 1);
  EXPECT_EQ(read_file(dir / "VERSION.json"), R"({"visionVersion":"[4.0]","rollhubVersion":"[1.2.0.2]"})");
  EXPECT_EQ(testkit::mode_of(dir / "VERSION.json"), 0640u);
  EXPECT_EQ(read_file(dir / "secret.json"), R"({"secret": "s3cr3t-42"})");
  EXPECT_TRUE(logHas("version json " + d + "/VERSION.json refused: a link, never followed (owner uid " +
                     std::to_string(other->uid) + ", mode 0777)"));
  EXPECT_EQ(runLog().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(p.stop(), 0);
}

// The configuration, version and run count files of another user, or ones every user can write,
// are refused with an error naming their owner and mode; the cart's own files, group-writable
// ones among them (a creation mask of 002 makes every file so), are read as before.
TEST_F(OtherUserFixture, AnotherUsersFilesAreRefusedAndTheCartsOwnRead) {
  writeConfig(d + "/no-serial", R"(, "VTK": {"stopDist": 1100})");
  fs::permissions(dir / "init" / "config.json", fs::perms(0664));
  write_file(dir / "config.json", R"({"VTK": {"stopDist": 1300}})");
  fs::permissions(dir / "config.json", fs::perms(0644));
  testkit::give_to(dir / "config.json", *other);
  write_file(dir / "settings.json", R"({"serial_number": "THEIRS"})");
  fs::permissions(dir / "settings.json", fs::perms(0666));
  fs::permissions(dir / "VERSION.md", fs::perms(0666));
  write_file(dir / "runTime.txt", "41");
  fs::permissions(dir / "runTime.txt", fs::perms(0644));
  testkit::give_to(dir / "runTime.txt", *other);
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  const std::string owner = " (owner uid " + std::to_string(other->uid) + ", mode 0644)";
  EXPECT_TRUE(logHas("stopDist:1100 mm"));
  EXPECT_TRUE(logHas(d + "/config.json not used: owned by another user than this program's or root" + owner));
  EXPECT_TRUE(logHas(d + "/settings.json not used: writable by every user (owner root (uid 0), mode 0666)"));
  EXPECT_TRUE(logHas("version file " + d + "/VERSION.md refused: writable by every user (owner root (uid 0), mode 0666)"));
  EXPECT_TRUE(logHas("serial_number:SN-4711"));
  const std::string log = runLog();
  EXPECT_EQ(log.find("stopDist:1300"), std::string::npos);
  EXPECT_EQ(log.find("THEIRS"), std::string::npos);
  EXPECT_EQ(read_file(dir / "VERSION.json"), R"({"visionVersion":"[NULL]","rollhubVersion":"[1.2.0.2]"})");
  // Their run count is not taken up either: the count starts anew in a file of rollhub's own.
  EXPECT_EQ(read_file(dir / "stdout.txt"), "runTimePath " + d + "/runTime.txt refused: owned by another user than this program's or root" + owner + "\n");
  EXPECT_EQ(read_file(dir / "runTime.txt"), "1");
  EXPECT_EQ(p.stop(), 0);
}

// Every file rollhub writes has the mode it chooses under a creation mask of 0: its own
// files 0600, the ones for a reader outside it 0640 (rollhub used to leave the mask's 0664
// on its logs). The heartbeat segment is the same record as its log: the other user cannot
// attach it, a reader in rollhub's group can.
TEST_F(OtherUserFixture, ItsFilesAndHeartbeatSegmentKeepTheirModesUnderAMaskOfZero) {
  writeConfig(d + "/no-serial");
  const mode_t mask = ::umask(0);
  Program p({kProgram, "--dir", d}, d + "/stdout.txt");
  ::umask(mask);
  ASSERT_TRUE(logHas("create baseInfo_Thread shmHeartBeatInfo shmat successed"));
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  const auto only = [](const fs::path& folder) { return fs::directory_iterator(folder)->path(); };
  EXPECT_EQ(testkit::mode_of(dir / "runTime.txt"), 0600u);
  EXPECT_EQ(testkit::mode_of(only(dir / "rtlog")), 0600u);
  EXPECT_EQ(testkit::mode_of(only(dir / "log")), 0600u);
  EXPECT_EQ(testkit::mode_of(dir / "VERSION.json"), 0640u);
  EXPECT_EQ(testkit::mode_of(dir / "CART_MODEL"), 0640u);

  const int id = ::shmget(::ftok(d.c_str(), 'Q'), 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
  const auto attaches = [id](const testkit::OtherUser& user) {
    return testkit::as_user(user, [id] {
      void* at = ::shmat(id, nullptr, SHM_RDONLY);
      return at == reinterpret_cast<void*>(-1) ? 1 : 0;
    });
  };
  EXPECT_EQ(attaches(*other), 1);
  EXPECT_EQ(attaches({other->uid, ::getegid()}), 0);  // a reader in rollhub's group
  EXPECT_EQ(p.stop(), 0);
}

// An update description and image at the update paths: the box is burned only from the cart's
// own files; another user's description or image, a link, or an image every user can write
// is refused, and the box never sees a burn frame (rollhub used to burn that user's image).
TEST_F(OtherUserFixture, OnlyTheCartsOwnFirmwareIsBurned) {
  std::vector<uint8_t> image(1500);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    std::function<void()> plant;  // changes the cart's own files
    const char* refused;          // the update file refused, empty when the burn goes on
  };
  const auto imagePath = [&] { return dir / "update" / "hubfw.bin"; };
  const std::vector<Case> cases = {
      {"the cart's own", [] {}, ""},
      {"their description", [&] { testkit::give_to(dir / "update" / "updateConfig.json", *other); },
       "updateConfig.json is owned by another user"},
      {"their image", [&] { testkit::give_to(imagePath(), *other); }, "hubfw.bin is owned by another user"},
      {"an image all can write", [&] { fs::permissions(imagePath(), fs::perms(0666)); },
       "hubfw.bin is writable by every user"},
      {"a link to an image",
       [&] {
         fs::rename(imagePath(), dir / "elsewhere.bin");
         fs::create_symlink(dir / "elsewhere.bin", imagePath());
       },
       "hubfw.bin is a link, never followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "rtlog");
    fs::remove_all(dir / "update");
    fs::remove_all(dir / "box");
    write_file(dir / "update" / "updateConfig.json", R"({"hubfw": true})");
    write_file(imagePath(), std::string(image.begin(), image.end()));
    c.plant();
    carrumsim::SimProcess sim(kSim, dir / "box");
    writeConfig(sim.device());
    Program p({kProgram, "--dir", d}, d + "/stdout.txt");
    ASSERT_TRUE(logHas("enter readInputPipeSlot"));
    ASSERT_TRUE(testkit::wait_until([&] { return !sim.frames().empty(); }));  // the link talks to the box
    put("in", "update:Carrum");
    const auto burnt = [&] { return !sim.burnState()["done"].empty(); };
    if (!*c.refused) {
      ASSERT_TRUE(testkit::wait_until(burnt, 60s)) << runLog();
      const std::string box = read_file(dir / "box" / "burn_2.bin");
      ASSERT_EQ(box.size(), 2048u);  // two packets of 1024, the rest 0xFF
      EXPECT_EQ(box.substr(0, image.size()), std::string(image.begin(), image.end()));
      EXPECT_EQ(p.stop(), 0);
      continue;
    }
    // The decision is made once the update is read: the request is refused in one line naming
    // the file, and nothing is prepared for the box.
    ASSERT_TRUE(testkit::wait_until([&] { return burnt() || logHas("update Carrum refused: ", 0ms); }, 60s));
    EXPECT_FALSE(burnt());
    EXPECT_TRUE(logHas(std::string("update Carrum refused: ") + d + "/update/" + c.refused, 0ms)) << runLog();
    EXPECT_EQ(sim.burnState()["starts"], 0);
    for (const auto& f : sim.frames()) EXPECT_NE(f.bytes.empty() ? 0 : f.bytes[0], carrum::kBurnStart);
    EXPECT_FALSE(fs::exists(dir / "box" / "burn_2.bin"));
    EXPECT_EQ(p.stop(), 0);
  }
}

}  // namespace
}  // namespace rollhub
