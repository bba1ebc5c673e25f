/*
 * Checks register access at three levels: the messages that ioctl_read and ioctl_write build, the
 * behaviour of the simulated chip, and a bus opened by name and read through SmBus. RecordingBus
 * captures the messages without a device, while SimMpu6050 answers them from its registers.
 * ManualClock adds up the pauses that writes ask for, so they can be compared exactly. Error text
 * goes to stderr, so tests that expect failures capture it around the calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/i2c/bus.hpp"
#include "platform/i2c/device.hpp"
#include "platform/i2c/mpu6050_registers.hpp"
#include "platform/i2c/sim_mpu6050.hpp"
#include "platform/i2c/smbus.hpp"
#include "testkit/temp_dir.hpp"
#include "world/pose_io.hpp"

using namespace platform::i2c;
using mpu6050::address;
using mpu6050::Register;

namespace {

// Keeps a copy of every message of every transfer.
struct RecordingBus final : Bus {
  // The bytes are copied because a Message only points at its sender's buffer, which may be gone
  // or reused by the time the test looks.
  struct Msg {
    uint16_t addr, flags;
    std::vector<uint8_t> bytes;
  };
  std::vector<std::vector<Msg>> transfers;
  // Returned after the messages are recorded, so a failed transfer still counts in `transfers`.
  int fail_with = 0;
  int transfer(std::span<Message> messages) override {
    auto& t = transfers.emplace_back();
    for (auto& m : messages) t.push_back({m.addr, m.flags, std::vector<uint8_t>(m.data, m.data + m.len)});
    return fail_with;
  }
};

// The common starting point: one register address byte, 8-byte pages and a 10 ms pause. Tests
// change single fields of their copy.
Device mpu_device() {
  Device d;
  d.slave_addr = 0x69;
  d.delay_ms = 10;
  d.page_size = 8;
  d.iaddr_size = 1;
  return d;
}

}  // namespace

// With two address bytes, 0x1234 must go out high byte first, as 0x12 then 0x34. The device's own
// flags and the ten-bit flag belong on both messages, the read flag on the second alone.
TEST(I2cDevice, ReadIsAddressThenDataInOneTransfer) {
  RecordingBus bus;
  Device dev = mpu_device();
  dev.iaddr_size = 2;
  dev.ten_bit = 1;
  dev.msg_flags = 0x0100;
  uint8_t buf[3] = {};
  EXPECT_EQ(ioctl_read(bus, dev, 0x1234, buf, 3), 3);
  ASSERT_EQ(bus.transfers.size(), 1u);
  const auto& t = bus.transfers[0];
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].addr, 0x69);
  EXPECT_EQ(t[0].flags, 0x0100 | kMsgTenBit);
  EXPECT_EQ(t[0].bytes, (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(t[1].flags, 0x0100 | kMsgTenBit | kMsgRead);
  EXPECT_EQ(t[1].bytes.size(), 3u);

  dev.iaddr_size = 0;  // no address message at all
  EXPECT_EQ(ioctl_read(bus, dev, 0x12, buf, 1), 1);
  EXPECT_EQ(bus.transfers[1].size(), 1u);
}

// Each piece is a transfer of its own. For address 6, page 8 and 12 bytes, 2 bytes reach the
// boundary at 8, 8 fill the page up to 16, and the last 2 start at 16.
TEST(I2cDevice, WritePiecesStopAtPageBoundaries) {
  struct Case {
    unsigned iaddr;
    uint32_t page;
    size_t len;
    std::vector<size_t> pieces;
  };
  const std::vector<Case> cases = {
      {6, 8, 12, {2, 8, 2}},     // first piece up to the boundary, then whole pages
      {0, 8, 8, {8}},            // exactly one page
      {3, 0, 20, {20}},          // no paging
      {0, 0, 5000, {4096, 904}}, // never more than 4096 data bytes per message
  };
  for (const auto& c : cases) {
    RecordingBus bus;
    platform::ManualClock clock;
    Device dev = mpu_device();
    dev.page_size = c.page;
    std::vector<uint8_t> data(c.len);
    // Byte i holds i modulo 256, so the first data byte of a piece tells where in the source it
    // was taken from.
    for (size_t i = 0; i < c.len; ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ioctl_write(bus, dev, c.iaddr, data.data(), c.len, clock), long(c.len));
    // Must stop the test on a mismatch, since the loop below indexes one transfer per expected
    // piece.
    ASSERT_EQ(bus.transfers.size(), c.pieces.size()) << c.iaddr << "/" << c.page;
    unsigned addr = c.iaddr;
    size_t offset = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& m = bus.transfers[i].at(0);
      // The extra byte is the register address, which is sent again at the head of each piece.
      ASSERT_EQ(m.bytes.size(), 1 + c.pieces[i]);
      // Both sides are cut to one byte, as the device has a one-byte register address: the second
      // piece of the 5000-byte case starts at 4096, which is sent as 0.
      EXPECT_EQ(m.bytes[0], uint8_t(addr));
      EXPECT_EQ(m.bytes[1], uint8_t(offset));
      addr += unsigned(c.pieces[i]);
      offset += c.pieces[i];
    }
    // The last piece is followed by a pause too: three pieces make 30 ms, not 20.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(10) * c.pieces.size());
  }
}

TEST(I2cDevice, EmptyWriteAndZeroDelay) {
  RecordingBus bus;
  platform::ManualClock clock;
  Device dev = mpu_device();
  dev.delay_ms = 0;
  // A length of zero returns before the data pointer matters, so null is accepted and the bus is
  // left alone.
  EXPECT_EQ(ioctl_write(bus, dev, 0, nullptr, 0, clock), 0);
  EXPECT_TRUE(bus.transfers.empty());
  uint8_t b = 1;
  EXPECT_EQ(ioctl_write(bus, dev, 0, &b, 1, clock), 1);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(1));  // 0 counts as 1
}

TEST(I2cDevice, FailuresReturnMinusOneAndPrintTheSystemError) {
  RecordingBus bus;
  bus.fail_with = EIO;
  platform::ManualClock clock;
  Device dev = mpu_device();
  uint8_t b[4] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(ioctl_read(bus, dev, 0x75, b, 1), -1);
  EXPECT_EQ(ioctl_write(bus, dev, 0x6B, b, 4, clock), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The comparison is exact, so it covers the prefix of each direction, the line ends and the C
  // library's text for EIO.
  EXPECT_EQ(err, "Ioctl read i2c error:: Input/output error\n"
                 "Ioctl write i2c error:: Input/output error\n");
  EXPECT_EQ(bus.transfers.size(), 2u);  // the write stops at its first failed piece
}

TEST(I2cDevice, IaddrConvertAndInit) {
  unsigned char out[4] = {};
  // Three bytes are asked for, so the low three are written, highest first, and 0xA1 is dropped.
  iaddr_convert(0xA1B2C3D4, 3, out);
  EXPECT_EQ(out[0], 0xB2);
  EXPECT_EQ(out[1], 0xC3);
  EXPECT_EQ(out[2], 0xD4);
  Device d;
  d.slave_addr = 0x50;
  d.ten_bit = 1;
  // The slave address survives the call, while ten_bit goes back to 0 along with the other
  // defaults.
  init_device(d);
  EXPECT_EQ(d.slave_addr, 0x50);
  EXPECT_EQ(d.ten_bit, 0);
  EXPECT_EQ(d.delay_ms, 1);
  EXPECT_EQ(d.page_size, 8u);
  EXPECT_EQ(d.iaddr_size, 1u);
}

TEST(LinuxBus, OpenFailureAndANonBusDevice) {
  testkit::TempDir dir;
  int err = 0;
  EXPECT_EQ(LinuxBus::open((dir / "i2c-9").string(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);

  testkit::write_file(dir / "not-a-bus", "x");
  // Opening checks only that the path can be opened, so a plain file gives a bus; the failure
  // appears at the first transfer.
  auto bus = LinuxBus::open((dir / "not-a-bus").string(), &err);
  ASSERT_NE(bus, nullptr);
  uint8_t b = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ioctl_read(*bus, mpu_device(), 0x75, &b, 1), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Ioctl read i2c error:"), std::string::npos);
}

TEST(SimMpu6050, RegistersPointerAndReset) {
  SimMpu6050 sim(0x69);
  platform::ManualClock clock;
  Device dev = mpu_device();
  uint8_t who = 0;
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &who, 1), 1);
  // The identity register holds 0x68 even though this chip answers at 0x69: it does not follow the
  // bus address.
  EXPECT_EQ(who, 0x68);
  EXPECT_EQ(sim.reg(Register::PWR_MGMT_1), 0x40);

  const uint8_t cfg[4] = {0x01, 0x06, 0x08, 0x10};  // SMPLRT_DIV .. ACCEL_CONFIG in one write
  EXPECT_EQ(ioctl_write(sim, dev, address(Register::SMPLRT_DIV), cfg, 4, clock), 4);
  EXPECT_EQ(sim.reg(Register::CONFIG), 0x06);
  EXPECT_EQ(sim.reg(Register::ACCEL_CONFIG), 0x10);

  sim.set_accel_g(0.5, -1.0, 0.25);  // 8 g range now: 4096 per g
  // Temperature counts are zero at 36.53 degrees and rise by 340 per degree, so one degree above
  // reads 340.
  sim.set_temp_c(36.53 + 1.0);
  uint8_t out[8] = {};
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::ACCEL_XOUT_H), out, 8), 8);
  EXPECT_EQ(int16_t(out[0] << 8 | out[1]), 2048);
  EXPECT_EQ(int16_t(out[2] << 8 | out[3]), -4096);
  EXPECT_EQ(int16_t(out[4] << 8 | out[5]), 1024);
  EXPECT_EQ(int16_t(out[6] << 8 | out[7]), 340);

  const uint8_t reset = 0x80;
  EXPECT_EQ(ioctl_write(sim, dev, address(Register::PWR_MGMT_1), &reset, 1, clock), 1);
  EXPECT_EQ(sim.reg(Register::ACCEL_CONFIG), 0x00);
  EXPECT_EQ(sim.reg(Register::PWR_MGMT_1), 0x40);
  EXPECT_EQ(sim.reg(Register::WHO_AM_I), 0x68);
  // The log has an entry per register written, not per transfer, and a reset does not empty it:
  // four configuration bytes and the reset itself.
  EXPECT_EQ(sim.writes().size(), 5u);
}

TEST(SimMpu6050, OutputsFollowEachFullScaleRow) {
  SimMpu6050 sim(0x69);
  platform::ManualClock clock;
  const Device dev = mpu_device();
  struct Row {
    unsigned row;
    int16_t one_g, hundred_dps;  // counts of 1 g and of 100 degrees per second
  };
  sim.set_accel_g(1.0, -1.0, 0);
  sim.set_gyro_dps(100, -100, 0);
  // Counts are rounded to nearest, not cut off: 100 degrees per second at a full scale of 500 is
  // 6553.6 counts, read as 6554, while at 2000 it is 1638.4, read as 1638.
  for (const Row& r : {Row{0, 16384, 13107}, Row{1, 8192, 6554}, Row{2, 4096, 3277}, Row{3, 2048, 1638}}) {
    const uint8_t ranges[2] = {mpu6050::fs_sel(r.row), mpu6050::fs_sel(r.row)};  // GYRO_CONFIG, ACCEL_CONFIG
    ASSERT_EQ(ioctl_write(sim, dev, address(Register::GYRO_CONFIG), ranges, 2, clock), 2);
    uint8_t out[14] = {};  // ACCEL_XOUT_H .. GYRO_ZOUT_L
    ASSERT_EQ(ioctl_read(sim, dev, address(Register::ACCEL_XOUT_H), out, 14), 14);
    auto pair = [&](Register high) {
      const int i = address(high) - address(Register::ACCEL_XOUT_H);
      // The high byte comes first. The cast to int16_t restores the sign, without which -1 g would
      // read as a large positive number.
      return int16_t(out[i] << 8 | out[i + 1]);
    };
    EXPECT_EQ(pair(Register::ACCEL_XOUT_H), r.one_g) << r.row;
    EXPECT_EQ(pair(Register::ACCEL_YOUT_H), -r.one_g) << r.row;
    EXPECT_EQ(pair(Register::GYRO_XOUT_H), r.hundred_dps) << r.row;
    EXPECT_EQ(pair(Register::GYRO_YOUT_H), -r.hundred_dps) << r.row;
    EXPECT_EQ(mpu6050::to_units(r.one_g, mpu6050::kAccelFullScaleG[r.row]), 1.0) << r.row;
    // The tolerance is one count, because rounding has already moved the rate by up to half a
    // count. The 1 g counts are powers of two and convert back exactly.
    EXPECT_NEAR(mpu6050::to_units(r.hundred_dps, mpu6050::kGyroFullScaleDps[r.row]), 100.0,
                mpu6050::kGyroFullScaleDps[r.row] / 32768) << r.row;
  }
}

TEST(SimMpu6050, FailureInjection) {
  SimMpu6050 sim(0x69);
  platform::ManualClock clock;
  Device dev = mpu_device();
  uint8_t b = 0;
  testing::internal::CaptureStderr();

  dev.slave_addr = 0x68;  // nobody answers this address
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), -1);
  dev.slave_addr = 0x69;

  // The two injected failures are used up by the next two reads, and the third succeeds without
  // any reset.
  sim.fail_next(2);
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), -1);
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), -1);
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), 1);

  sim.fail_register_write(Register::CONFIG);
  const uint8_t v = 6;
  EXPECT_EQ(ioctl_write(sim, dev, address(Register::CONFIG), &v, 1, clock), -1);
  // A refused write must leave the register as it was, here still 0.
  EXPECT_EQ(sim.reg(Register::CONFIG), 0);
  sim.fail_register_read(Register::WHO_AM_I);
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), -1);
  // This fault stays until it is switched off; left on, it could be the cause of the failures
  // expected below.
  sim.fail_register_read(Register::WHO_AM_I, false);

  sim.set_present(false);
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), -1);
  sim.set_present(true);
  sim.set_failing(true);
  EXPECT_EQ(ioctl_read(sim, dev, address(Register::WHO_AM_I), &b, 1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The text is searched, not compared whole, because several failed calls have printed by now. An
  // unanswered address and an injected fault have different error texts.
  EXPECT_NE(err.find("Ioctl read i2c error:: No such device or address"), std::string::npos);
  EXPECT_NE(err.find("Ioctl write i2c error:: Input/output error"), std::string::npos);
}

// A chip on a turning cart reads the turn about the world's vertical on its own up axis,
// whichever way it is mounted, at the full scale set; the turn is asked once per gyroscope
// high byte, so each pair is of one value.
TEST(SimMpu6050, ATurnReadsAlongTheChipsUpAxis) {
  const Device dev = mpu_device();
  platform::ManualClock clock;
  struct Mount {
    const char* what;
    double ax, ay, az;  // the acceleration at rest, g
    // The full rate is 30 * 32768 / 500 = 1966 counts, shared out by the up direction: at 60
    // degrees, y gets 0.866 of it, 1703, and z half, 983.
    int16_t gx, gy, gz;  // counts of a 30 degrees per second left turn at 500 degrees per second
  } mounts[] = {
      {"level, upright", 0, 0, 1, 0, 0, 1966},
      {"upside down (rollhub's)", 0, 0, -1, 0, 0, -1966},
      {"on its side, y up", 0, 1, 0, 0, 1966, 0},
      {"tilted 60 degrees about x", 0, 0.8660254, 0.5, 0, 1703, 983},
  };
  for (const auto& m : mounts) {
    SimMpu6050 sim(0x69);
    const uint8_t range = mpu6050::fs_sel(1);
    ASSERT_EQ(ioctl_write(sim, dev, address(Register::GYRO_CONFIG), &range, 1, clock), 1);
    sim.set_accel_g(m.ax, m.ay, m.az);
    int asked = 0;
    // The comma expression counts the call and still returns 30. The 14-byte read passes three
    // gyroscope high bytes, hence three calls.
    sim.set_turn_source([&] { return ++asked, 30.0; });
    uint8_t out[14] = {};
    ASSERT_EQ(ioctl_read(sim, dev, address(Register::ACCEL_XOUT_H), out, 14), 14);
    auto pair = [&](Register high) {
      const int i = address(high) - address(Register::ACCEL_XOUT_H);
      return int16_t(out[i] << 8 | out[i + 1]);
    };
    EXPECT_EQ(pair(Register::GYRO_XOUT_H), m.gx) << m.what;
    EXPECT_EQ(pair(Register::GYRO_YOUT_H), m.gy) << m.what;
    EXPECT_EQ(pair(Register::GYRO_ZOUT_H), m.gz) << m.what;
    EXPECT_EQ(asked, 3) << m.what;
  }

  // A rate that changes between reads: the low byte read after its high byte belongs to it.
  SimMpu6050 sim(0x69);
  sim.set_accel_g(0, 0, 1);
  double rate = 200;  // 26214 counts at 250 degrees per second: 0x6666
  sim.set_turn_source([&] { return rate; });
  uint8_t high = 0, low = 0;
  ASSERT_EQ(ioctl_read(sim, dev, address(Register::GYRO_ZOUT_H), &high, 1), 1);
  // If the low byte were worked out afresh, it would be 0x7D, from -131 counts, and the pair would
  // read 26237, a rate that never existed.
  rate = -1;
  ASSERT_EQ(ioctl_read(sim, dev, address(Register::GYRO_ZOUT_L), &low, 1), 1);
  EXPECT_EQ(int16_t(high << 8 | low), 26214);
  // Set rates end the turn.
  sim.set_gyro_dps(1, 2, 3);
  uint8_t z[2] = {};
  ASSERT_EQ(ioctl_read(sim, dev, address(Register::GYRO_ZOUT_H), z, 2), 2);
  // 3 degrees per second at 131.072 counts each is 393; the turn source, still returning -1, no
  // longer has a say.
  EXPECT_EQ(int16_t(z[0] << 8 | z[1]), 393);
}

// "sim:pose=PATH": the level chip on the simulated cart, turning as its pose record says.
TEST(SimMpu6050, ThePoseBusTurnsWithTheCartsPoseRecord) {
  testkit::TempDir dir("i2c-pose");
  const std::string path = (dir / "pose").string();
  EXPECT_EQ(sim_pose_path("sim:pose=" + path), path);
  EXPECT_FALSE(sim_pose_path("sim:1,2"));
  EXPECT_FALSE(sim_pose_path("/dev/i2c-1"));
  // The prefix alone yields an empty path, not nullopt, and open_bus refuses it instead of trying
  // it as another kind of name.
  EXPECT_THROW(open_bus("sim:pose=", 0x68), std::invalid_argument);

  // The bus is opened before the record exists, so a missing record must not be an error at open
  // or at the first read.
  auto bus = open_bus("sim:pose=" + path, 0x68);
  SmBus smbus(bus);
  auto gyro = [&](Register high) {
    // The bytes come in two separate transfers, and the high one must be read first: it fixes the
    // value that the low one then completes.
    const uint8_t h = smbus.read_byte_data(0x68, address(high));
    const uint8_t l = smbus.read_byte_data(0x68, address(mpu6050::low_byte(high)));
    return int16_t(h << 8 | l);
  };
  EXPECT_EQ(gyro(Register::GYRO_ZOUT_H), 0) << "no pose record yet: no turn";
  world::PoseWriter writer(path);
  writer.write({10.0, 0, 0, 0.0, 0, 0, 1});
  // One sample has no earlier one to be compared with, so the rate is still zero.
  EXPECT_EQ(gyro(Register::GYRO_ZOUT_H), 0);
  // 0.05 rad in 0.1 s to the left: 28.65 degrees per second, 131.072 counts each.
  writer.write({10.1, 0, 0, 0.05, 0, 0, 21});
  EXPECT_EQ(gyro(Register::GYRO_ZOUT_H), 3755);
  // This read asks for the turn as well, so the next one meets a sample already used and must
  // repeat its rate, not report a stop.
  EXPECT_EQ(gyro(Register::GYRO_XOUT_H), 0);
  EXPECT_EQ(gyro(Register::GYRO_ZOUT_H), 3755) << "the same sample again: the same rate";
  writer.write({10.2, 0, 0, 0.0, 0, 0, 41});
  // The heading goes back by 0.05 rad in 0.1 s, so the same rate appears with the opposite sign.
  EXPECT_EQ(gyro(Register::GYRO_ZOUT_H), -3755);
  // The accelerometer reads the level chip: 1 g up.
  EXPECT_EQ(gyro(Register::ACCEL_ZOUT_H), 16384);
}
