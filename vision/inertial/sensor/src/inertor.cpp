#include "vision/inertor.hpp"

#include <unistd.h>

#include <iostream>

namespace vision {

namespace ipc = platform::ipc;
using namespace std::chrono_literals;

namespace {
constexpr double kDefaultStaleSeconds = 1.0;
}

Inertor::Inertor(std::shared_ptr<spdlog::logger> logger_, std::shared_ptr<Conf> conf_, Now now)
    : WorkerFrontEnd(kClassName, kWorkerKind, std::move(logger_), std::move(conf_), Form{}), now_(std::move(now)) {
  loader_ = std::thread([this] { _load(); });
  start_reader();
}

Inertor::~Inertor() {
  stopped = true;
  wait_loaded();
  _proc.reset();  // kills and reaps a worker that stop() did not end
  release_loader();
  if (reader_joinable()) join_reader(std::chrono::hours(1));
}

void Inertor::_load() {
  try {
    auto imu = conf->get("imu");
    if (!imu) throw std::out_of_range("'NoneType' object is not subscriptable: no 'imu' section");
    const json entry = imu->at("mpu6050");
    if (truthy(entry.at("enable"))) {
      // What the worker's constructor checks is checked here, in the host, so a bad entry
      // leaves no worker behind.
      parse_address(entry.at("addr"));
      parse_orientation(entry.at("orientation"));
      print_line(fmt::format("{}[{}] __init__", kWorkerKind, ::getpid()));
      ipc::Launch launch(kWorkerKind);
      launch.conf() = conf->copy();
      launch.args()["imu_conf"] = entry;
      launch.pass_queue("queueIn", *qIn);
      launch.pass_queue("queueOut", *qOut);
      launch_worker(launch);
      has_imu_ = true;
    }
  } catch (const std::exception& e) {
    std::cerr << "Exception in thread " << kClassName << "._load: " << e.what() << std::endl;
  }
  std::unique_lock lk(loader_mutex_);
  loaded_ = true;
  loader_cv_.notify_all();
  // The worker's parent-death signal follows this thread: it stays until the worker has ended.
  loader_cv_.wait(lk, [this] { return released_; });
}

void Inertor::wait_loaded() {
  std::unique_lock lk(loader_mutex_);
  loader_cv_.wait(lk, [this] { return loaded_; });
}

void Inertor::release_loader() {
  {
    std::lock_guard lk(loader_mutex_);
    released_ = true;
  }
  loader_cv_.notify_all();
  if (loader_.joinable()) loader_.join();
}

void Inertor::reader_turn() {
  if (qOut->empty()) return;
  logger->debug("qOut.qsize={}", qOut->qsize());
  // A packet counted but not yet arrived comes within moments; one that never comes (its
  // writer was killed) must not hold the thread.
  json packet = qOut->take(std::chrono::seconds(1));
  if (!packet.is_string()) return;
  const std::string text = packet.get<std::string>();
  logger->debug("[{}]: {}", kClassName, text);
  update(text);
}

StatusParse Inertor::_parse_data(const std::optional<std::string>& data) {
  return parse_status_line(data, static_cast<int>(IMU_STATUS::END));
}

void Inertor::update(const std::optional<std::string>& data) {
  try {
    auto [ok, fields] = _parse_data(data);
    if (!ok) return;
    const auto stamp = now_();
    std::lock_guard lk(record_mutex_);
    for (auto& [k, v] : *fields) dict[k] = std::move(v);
    last_line_ = stamp;
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }
}

std::optional<std::string> Inertor::operator[](IMU_STATUS k) const {
  std::lock_guard lk(record_mutex_);
  auto it = dict.find(static_cast<int>(k));
  if (it == dict.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Inertor::age_seconds() const {
  std::optional<Clock::time_point> last;
  {
    std::lock_guard lk(record_mutex_);
    last = last_line_;
  }
  if (!last) return std::nullopt;
  return std::chrono::duration<double>(now_() - *last).count();
}

std::string Inertor::str() const {
  std::string s;
  for (IMU_STATUS f : {IMU_STATUS::TEMP, IMU_STATUS::ROLL, IMU_STATUS::PITCH, IMU_STATUS::YAW}) {
    if (!s.empty()) s += ", ";
    const auto v = (*this)[f];
    s += std::string(display_name(f)) + ":" + (v ? *v : std::string(kNone));
  }
  double stale = kDefaultStaleSeconds;
  try {
    if (auto imu = conf->get("imu"); imu && imu->contains("mpu6050") && imu->at("mpu6050").contains("stale_seconds"))
      stale = imu->at("mpu6050").at("stale_seconds").get<double>();
  } catch (const std::exception&) {
    // A malformed setting keeps the default: the text form never fails.
  }
  if (auto age = age_seconds(); age && *age > stale) s += fmt::format(", Age:{:.1f}s", *age);
  return s;
}

void Inertor::stop() {
  stopped = true;
  if (reader_joinable()) join_reader(2000ms);
  // A worker the loader is still creating is waited for, so it is never left running.
  wait_loaded();
  if (!_proc) {
    release_loader();
    return;
  }
  put_exit();
  pause(stop_pause);
  end_worker("stop-1 exitcode: {}/{}", "stop-2 exitcode: {}/{}", "{} stop");
  has_imu_ = false;
  release_loader();
  logger->info("{} stop-e", kClassName);
}

}  // namespace vision
