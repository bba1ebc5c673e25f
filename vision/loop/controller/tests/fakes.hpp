#pragma once
// Recording fakes for the controller's components, a configuration written into a private
// folder, and a fixture that runs each test inside that folder (the records folder "tmp"
// lies in the working directory).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "vision/controller.hpp"
// The controller's header only names these; the fakes and the tests use them whole.
#include "vision/figure_gauger.hpp"
#include "vision/figure_mark.hpp"
#include "vision/figurer.hpp"
#include "vision/main_loop.hpp"
#include "vision/strip_gauger.hpp"
#include "vision/tracker.hpp"
#include "vision/trolleyinfo.hpp"
#include "vision/waysider.hpp"

namespace fakes {

using vision::json;

// What the fakes were asked to do, in order ("vs", "vs.start", "vs.stop", ...). A name in
// `failing` throws instead of being done (after being recorded).
struct Recorder {
  void note(const std::string& event);
  std::vector<std::string> events() const;
  std::vector<std::string> matching(const std::string& prefix) const;
  void clear();
  void fail(const std::string& event);
  // The worker of the latest component of that name dies: its worker_down() turns true.
  void kill(const std::string& name);
  // A fresh worker flag for a component made under that name (the latest one of the name).
  std::shared_ptr<std::atomic<bool>> fresh_worker(const std::string& name);

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> workers;
  std::vector<std::string> log;
  std::set<std::string> failing;
};

// The FIFO reader fake: put() gives a channel a new latest message with a fresh arrival time.
class Feed : public vision::parts::Feed {
 public:
  Feed(std::shared_ptr<Recorder> rec, std::string name)
      : rec_(std::move(rec)), name_(std::move(name)), dead_(rec_->fresh_worker(name_)) {}
  void start() override { rec_->note(name_ + ".start"); }
  void stop() override { rec_->note(name_ + ".stop"); }
  bool worker_down() const override { return *dead_; }
  vision::FifoFeed::ReadResult read(const std::string& pipe_name) override;
  void put(const std::string& channel, const std::string& text);

 private:
  std::shared_ptr<Recorder> rec_;
  std::string name_;
  std::shared_ptr<std::atomic<bool>> dead_;
  std::mutex mutex_;
  std::map<std::string, vision::FifoFeed::Entry> latest_;
  int arrivals_ = 0;
};

struct Gesture : vision::parts::Gesture {
  Gesture(std::shared_ptr<Recorder> rec, std::string name)
      : rec(std::move(rec)), name(std::move(name)), dead(this->rec->fresh_worker(this->name)) {}
  void start() override { rec->note(name + ".start"); }
  void stop() override { rec->note(name + ".stop"); }
  bool worker_down() const override { return *dead; }
  void update_cart_mode(std::int64_t m) override { rec->note(name + ".mode " + std::to_string(m)); }
  void update_pause_status(const std::optional<std::string>& p) override {
    rec->note(name + ".pause " + p.value_or("None"));
  }
  std::shared_ptr<Recorder> rec;
  std::string name;
  std::shared_ptr<std::atomic<bool>> dead;
};

struct Inertial : vision::parts::Inertial {
  explicit Inertial(std::shared_ptr<Recorder> rec) : rec(std::move(rec)), dead(this->rec->fresh_worker("inertor")) {}
  void stop() override { rec->note("inertor.stop"); }
  bool worker_down() const override { return *dead; }
  bool has_imu() const override { return false; }
  std::optional<std::string> get(vision::IMU_STATUS) const override { return std::nullopt; }
  std::string text() const override { return "Temp:None, Roll:None, Pitch:None, Yaw:None"; }
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<std::atomic<bool>> dead;
};

// Everything the controller builds, recorded, with real minimal passive components, real
// output FIFOs and no machine calls. `feed` is the FIFO reader of the latest set-up.
struct Built {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<Feed> feed;
  vision::ControllerBuilder builder;
};
std::shared_ptr<Built> recording_builder();

// A complete configuration whose FIFOs lie in `dir`; every feature on or off as asked.
json sample_document(const std::filesystem::path& dir, bool features);

// Each test runs in a private folder; the controller's log records also reach `sink`.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes the document (and an empty overlay) and loads it.
  std::shared_ptr<vision::Conf> load(const json& document);

  testkit::TempDir dir;
  std::filesystem::path old_cwd;
  std::shared_ptr<testkit::CaptureSink> sink;
  std::shared_ptr<spdlog::logger> old_default;
  std::shared_ptr<Built> built = recording_builder();
};

}  // namespace fakes
