#include "rollhub/carrum_io.hpp"

#include "carrum_sim/client.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace rollhub;

TEST(CarrumSerial, UnsupportedRateOrMissingDeviceGivesNoHandle) {
  testkit::TempDir dir("carrum-io");
  EXPECT_EQ(openSerialPort("/dev/null", 4800), -1);
  EXPECT_EQ(openSerialPort((dir / "no-such-tty").string(), 115200), -1);
}

TEST(CarrumSerial, OpensTheSimulatedBoxRawWithTheLinkSettings) {
  testkit::TempDir dir("carrum-io");
  carrumsim::SimProcess sim(CART_BINARY_DIR "/sim/carrum-sim/carrum-sim", dir / "box");
  for (int rate : {9600, 115200, 460800}) {
    int fd = openSerialPort(sim.device(), rate);
    ASSERT_GE(fd, 0) << rate;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must block";
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetispeed(&t), *serialSpeed(rate));
    EXPECT_EQ(::cfgetospeed(&t), *serialSpeed(rate));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 100);
    // The box's status frames arrive intact (no byte translated by the terminal).
    uint8_t buf[50];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    EXPECT_GT(n, 4);
    EXPECT_EQ(buf[0], 0x55);
    ::close(fd);
  }
}

TEST(HeartBeatSegmentTest, CreatesReplacesCopiesAndSkipsWhatDoesNotFit) {
  testkit::TempDir dir("carrum-io");
  auto [logger, sink] = testkit::capture_logger();
  // A key holds only the low bits of the folder's inode, so a new folder's key can be one a
  // segment already holds (another test's rollhub, or one killed without cleaning up). Take
  // an id whose key nothing holds, so that the first create really finds nothing to clear.
  uint8_t id = 'a';
  while (id < 'z' && ::shmget(::ftok(dir.str().c_str(), id), 0, 0) >= 0) ++id;
  HeartBeatSegment first;
  ASSERT_TRUE(first.create(dir.str(), id, logger));
  const key_t key = first.key();
  EXPECT_EQ(key, ::ftok(dir.str().c_str(), id));
  EXPECT_TRUE(sink->contains(spdlog::level::debug, fmt::format("heartBeat path[0x{:X}]:{} | {}", static_cast<unsigned>(key), dir.str(), id)));
  EXPECT_TRUE(sink->contains(spdlog::level::debug, "create baseInfo_Thread shmHeartBeatInfo shmat successed"));
  EXPECT_FALSE(sink->contains("baseInfo_Thread clear shmHeartBeatInfo memory"));
  const int oldId = first.id();
  first.release(false);  // an earlier run that died without cleaning up

  HeartBeatSegment seg;
  ASSERT_TRUE(seg.create(dir.str(), id, logger));
  EXPECT_TRUE(sink->contains(spdlog::level::info, "baseInfo_Thread clear shmHeartBeatInfo memory"));
  EXPECT_NE(seg.id(), oldId);
  shmid_ds ds{};
  ASSERT_EQ(::shmctl(seg.id(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);  // rollhub writes it, its group reads it
  EXPECT_EQ(ds.shm_segsz, 4096u);

  // A reader's view of the segment.
  const char* view = static_cast<const char*>(::shmat(seg.id(), nullptr, SHM_RDONLY));
  ASSERT_NE(view, reinterpret_cast<const char*>(-1));
  EXPECT_EQ(view[0], '\0');
  EXPECT_TRUE(seg.copy("{\"timeStamp\":1}", logger));
  EXPECT_STREQ(view, "{\"timeStamp\":1}");

  sink->clear();
  const std::string exact(4095, 'x');
  EXPECT_TRUE(seg.copy(exact, logger));
  EXPECT_EQ(std::string(view), exact);
  EXPECT_TRUE(seg.copy("{\"a\":2}", logger));
  const std::string tooLong(4096, 'y');
  EXPECT_FALSE(seg.copy(tooLong, logger));
  EXPECT_FALSE(seg.copy(tooLong, logger));
  EXPECT_STREQ(view, "{\"a\":2}");  // the last good record stays
  EXPECT_EQ(sink->matching("do not fit").size(), 1u);  // one line per run of skips
  EXPECT_TRUE(sink->contains(spdlog::level::err, "heartBeat record not copied: 4097 bytes do not fit the segment"));
  ::shmdt(view);
  seg.release(true);

  HeartBeatSegment none;
  EXPECT_FALSE(none.copy("{}", logger));
  EXPECT_TRUE(sink->contains(spdlog::level::err, "heartBeat record not copied: segment not attached"));
  EXPECT_FALSE(none.create((dir / "missing").string(), id, logger));
  EXPECT_TRUE(sink->contains(spdlog::level::err, "baseInfo_Thread shmHeartBeatInfo shmget failed"));
  first.release(true);
}

TEST(HeartBeatAddress, WalkKeepsTheAddressInUse) {
  struct Case {
    std::vector<std::string> list;
    std::string current, want;
  };
  const Case cases[] = {
      {{"127.0.0.1", "192.0.2.5", "198.51.100.7"}, "", "198.51.100.7"},
      {{"127.0.0.1", "192.0.2.5", "198.51.100.7"}, "192.0.2.5", "192.0.2.5"},
      {{"127.0.0.1"}, "192.0.2.5", "0.0.0.0"},
      {{}, "", "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseAddress(c.list, c.current), c.want) << c.current;
  auto mine = listIPv4Addresses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), "127.0.0.1"), mine.end());
}
