/*
 * Carries camera frames to a worker process, recognises a hand covering the lens from how bright
 * and covered phases follow each other, and turns a recognised cover into a mode command. Pixels
 * travel through one shared block under a lock, while the block's announcement and the exit code
 * go through the input queue. The worker's turn copies a frame, tests it, feeds the three flags to
 * the timing rules and then checks the bright time-out. Those rules share three optional time
 * marks and a counter. Results return as plain strings for commands and three-element arrays for
 * statuses, which the reader tells apart by shape.
 */
#include "vision/dimwinker.hpp"

#include <unistd.h>

#include <cmath>

#include "vision/enums.hpp"

namespace vision {

namespace ipc = platform::ipc;
using namespace std::chrono_literals;

// ---- front end --------------------------------------------------------------------------

Dimwinker::Dimwinker(std::shared_ptr<spdlog::logger> logger_, std::shared_ptr<Conf> conf_, std::int64_t cart_mode,
                     std::optional<std::string> pause_status, ModeCallback callback_, json kwargs_)
    : WorkerFrontEnd(kClassName, kWorkerKind, std::move(logger_), std::move(conf_),
                     Form{.reader_thread = true, .qsize_line = "qOut.qsize={}"}),
      kwargs(std::move(kwargs_)),
      callback(std::move(callback_)) {
  // Both conversions can throw, so they come before the shared page is created.
  const std::int32_t mode = shared_cart_mode(cart_mode);
  const char pause = shared_pause_status(pause_status);
  page_ = ipc::SharedPage<DimwinkShared>::create();
  page_->cart_mode = mode;
  page_->pause_status = pause;
  log_init();
}

Dimwinker::~Dimwinker() {
  // The reader thread uses this object's members: it ends before they do.
  stopped = true;
  if (reader_joinable()) join_reader(std::chrono::hours(1));
}

std::shared_ptr<Dimwinker> Dimwinker::start() {
  start_worker();
  return shared_from_this();
}

// The worker's constructor asks for the descriptor under this same name, so the two must change
// together.
void Dimwinker::prepare_launch(ipc::Launch& launch) { launch.pass_fd("shared", page_.fd()); }

double Dimwinker::section_seconds(const char* key) const {
  auto s = conf->get("dim_wink");
  if (!s) throw std::out_of_range("'NoneType' object is not subscriptable: no 'dim_wink' section");
  return seconds_of(s->at(key));
}

double Dimwinker::reader_pause_seconds() { return section_seconds("loop_delay_seconds_1"); }

// Strings go to the callback and three-element arrays update the status table; a packet of another
// shape is dropped, but still costs the pause.
void Dimwinker::reader_turn() {
  // The whole queue in one turn, one packet at a time with a pause after each.
  while (!qOut->empty()) {
    logger->debug("qOut.qsize={}", qOut->qsize());
    json packet = qOut->take(std::chrono::seconds(1));
    if (packet.is_string()) {
      const std::string text = packet.get<std::string>();
      logger->debug("[{}]: {}", page_->cart_mode.load(), text);
      callback(json::array({static_cast<int>(PROCESS_CMD::CALLBACK), text}));
    } else if (packet.is_array() && packet.size() == 3 && packet[0].is_string()) {
      logger->debug("[{}]: {} - {}", packet[0].get<std::string>(), repr(packet[1]), repr(packet[2]));
      // Callers read the table through operator[] from other threads, under the same mutex.
      std::lock_guard lk(galaxies_mutex_);
      const std::string name = packet[0].get<std::string>();
      Status value{packet[1], packet[2].is_string() ? packet[2].get<std::string>() : packet[2].dump()};
      bool found = false;
      for (auto& [k, v] : galaxies)
        if (k == name) {
          v = std::move(value);
          found = true;
          break;
        }
      if (!found) galaxies.emplace_back(name, std::move(value));
    }
    pause(section_seconds("loop_delay_seconds_1_0"));
  }
}

// Returns a copy, so the caller holds nothing that a later packet could change once the lock is
// released.
std::optional<Dimwinker::Status> Dimwinker::operator[](const std::string& k) const {
  std::lock_guard lk(galaxies_mutex_);
  for (const auto& [name, v] : galaxies)
    if (name == k) return v;
  return std::nullopt;
}

void Dimwinker::update_cart_mode(std::int64_t cart_mode) {
  const std::int32_t v = shared_cart_mode(cart_mode);
  if (page_->cart_mode.load() != v) page_->cart_mode = v;
}

void Dimwinker::update_pause_status(const std::optional<std::string>& pause_status) {
  const char c = shared_pause_status(pause_status);
  if (page_->pause_status.load() != c) page_->pause_status = c;
}

bool Dimwinker::is_ready() {
  // The flag alone would stay true after the worker died or the reader thread ended.
  return page_->is_proc_ready.load() && _proc && _proc->is_alive() && reader_alive();
}

void Dimwinker::put_photo(const cv::Mat& photo) {
  if (photo.empty()) throw ValueError("no frame to hand over");
  if (!shm.is_open()) {
    // A 480 by 640 frame with three 8-bit channels takes 480 * 640 * 3 = 921600 bytes; the block
    // keeps this size for later frames.
    const std::size_t bytes = photo.total() * photo.elemSize();
    ipc::FrameBlock block = ipc::FrameBlock::create(bytes, "dimwink");
    block.copy_in(photo);  // the worker does not know the block yet: no lock
    const int depth = photo.depth();
    qIn->put(json::array({static_cast<int>(PROCESS_CMD::DIMWINK), block.name(),
                          json::array({photo.rows, photo.cols, photo.channels()}), element_type_name(depth)}));
    // Kept only after the announcement is queued: if put throws, shm stays closed and the next
    // photo is handled as the first again.
    shm = std::move(block);
    shm_rows_ = photo.rows;
    shm_cols_ = photo.cols;
    shm_type_ = photo.type();
    return;
  }
  if (photo.rows != shm_rows_ || photo.cols != shm_cols_ || photo.type() != shm_type_)
    throw ValueError(fmt::format("could not broadcast input array from shape ({}, {}, {}) into shape ({}, {}, {})",
                                 photo.rows, photo.cols, photo.channels(), shm_rows_, shm_cols_,
                                 CV_MAT_CN(shm_type_)));
  // The worker clones the frame under this lock, so it cannot read a half-written one.
  std::lock_guard lk(page_->shm_lock);
  shm.copy_in(photo);
}

void Dimwinker::stop() {
  StopSteps steps;
  steps.before_exit = [this] {
    stopped = true;
    if (reader_joinable()) join_reader(2000ms);
  };
  steps.stop1_before_exit = true;
  steps.exit_pause_until_end = false;
  steps.signal_pauses_until_end = false;
  steps.reap_limit = std::chrono::seconds(10);
  run_stop(steps);
}

// If no photo was ever handed over, the throw below is caught here too, so that case is logged and
// does not interrupt the stop.
void Dimwinker::release_resources() {
  try {
    if (!shm.is_open()) throw std::runtime_error("no frame block to release");
    shm.close();
    shm.unlink();
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }
}

// ---- worker -----------------------------------------------------------------------------

DimwinkProcess::DimwinkProcess(ipc::Boot& boot)
    : WorkerProcess(Dimwinker::kWorkerKind, boot), page_(ipc::SharedPage<DimwinkShared>::attach(boot.fd("shared"))) {
  // Captures the queue's shared_ptr rather than this, so the function keeps the queue alive by
  // itself.
  emit = [q = queueOut](json m) { q->put(std::move(m)); };
}

DimwinkProcess::DimwinkProcess(std::shared_ptr<ipc::Queue> in, std::shared_ptr<ipc::Queue> out,
                               ipc::SharedPage<DimwinkShared> page, std::shared_ptr<Conf> conf_)
    : WorkerProcess(Dimwinker::kWorkerKind, std::move(in), std::move(out), std::move(conf_)), page_(std::move(page)) {
  emit = [q = queueOut](json m) { q->put(std::move(m)); };
}

const json& DimwinkProcess::section() const { return need("dim_wink"); }

DimwinkProcess::Tuning DimwinkProcess::tuning() {
  const json& s = section();
  Tuning t;
  t.affinity = s.at("affinity").get<std::vector<int>>();
  t.niceness = s.at("niceness").get<int>();
  t.oom_adj = value_or_null(conf->get("oom_adj"));
  t.oom_score_adj = value_or_null(conf->get("oom_score_adj"));
  return t;
}

double DimwinkProcess::pause_seconds() { return seconds_of(section().at("loop_delay_seconds_2")); }

// Each change of the counter in this class is followed by this call, so the front end also sees
// the resets to 0.
void DimwinkProcess::put_counter() {
  emit(json::array({section().at("dark_bright_counter").at("name"), dark_bright_counter,
                    datetime_text(std::chrono::system_clock::now())}));
}

void DimwinkProcess::setup() {
  // Queued before the flag is raised, so the initial count is already on its way when the front
  // end sees the worker ready.
  put_counter();
  page_->is_proc_ready = true;
}

double DimwinkProcess::seconds_since(Clock::time_point t) const {
  // Goes through the replaceable now, so an injected clock drives all durations; the times inside
  // messages come from the system clock instead.
  return std::chrono::duration<double>(now() - t).count();
}

// Must be called only once a block is announced. The clone lets the image tests run without
// holding up put_photo.
cv::Mat DimwinkProcess::copy_frame() {
  std::lock_guard lk(page_->shm_lock);
  return shm_framebuffer->clone();
}

void DimwinkProcess::turn() {
  cv::Mat image;
  if (!queueIn->empty()) {
    const json packet = queueIn->take(std::chrono::seconds(1));
    if (packet.is_number_integer()) {
      // Only a bare integer ends the worker; an array that starts with the exit code is ignored.
      if (packet.get<long long>() == static_cast<int>(PROCESS_CMD::EXIT)) stopped = true;
    } else if (packet.is_array() && packet.size() >= 4 && packet[0] == json(static_cast<int>(PROCESS_CMD::DIMWINK))) {
      const json& shape = packet.at(2);
      if (!shape.is_array() || shape.size() != 3) throw ValueError("frame shape must be (rows, cols, channels)");
      const int rows = shape[0].get<int>(), cols = shape[1].get<int>(), channels = shape[2].get<int>();
      const int type = CV_MAKETYPE(element_type_depth(packet.at(3)), channels);
      // The cast makes the whole product size_t, so large dimensions do not overflow int. The
      // result must match the byte count the front end created the block with.
      const std::size_t bytes = static_cast<std::size_t>(rows) * cols * CV_ELEM_SIZE(type);
      // The view replaces the earlier one only once it has been made.
      ipc::FrameBlock block = ipc::FrameBlock::attach(packet.at(1).get<std::string>(), bytes);
      cv::Mat view = block.view(rows, cols, type);
      // The view points into this block's memory, so the block has to be stored for as long as the
      // view is used.
      shm = std::move(block);
      shm_framebuffer = view;
      image = copy_frame();
    }
  } else if (shm_framebuffer) {
    // The block is read again on each turn without a message, whether or not a new photo was
    // written, so an unchanged covered frame can be counted repeatedly.
    image = copy_frame();
  }
  if (!image.empty()) process_frame(image);
  bright_timeout();
}

void DimwinkProcess::process_frame(const cv::Mat& image) {
  const json& s = section();
  const int H = image.rows, W = image.cols;
  const int top = static_cast<int>(trunc_int(s.at("roi_upper_ratio").get<double>() * H));
  // With both ratios 0.25 and H = 480, top is 120 and btm is 480 - 120 = 360, so rows 120 to 359
  // are tested.
  const int btm = H - static_cast<int>(trunc_int(s.at("roi_bottom_ratio").get<double>() * H));
  const double side = s.at("roi_center_side_ratio").get<double>();
  // The side ratio is a share of the full width on each side of the centre: 0.125 of 640 gives 320
  // - 80 = 240 to 320 + 80 = 400.
  const int left = static_cast<int>(trunc_int(W / 2.0 - side * W));
  const int right = static_cast<int>(trunc_int(W / 2.0 + side * W));
  // A bound past the far edge stops at that edge; an empty region fails in the tests.
  const int t = std::clamp(top, 0, H), b = std::clamp(btm, 0, H), l = std::clamp(left, 0, W), r = std::clamp(right, 0, W);
  const cv::Mat img = (b > t && r > l) ? image(cv::Range(t, b), cv::Range(l, r)) : cv::Mat();
  if (img.empty()) throw ValueError("the region of interest is empty");

  auto test = [&](const char* key, auto fn) {
    const json& k = s.at(key);
    const auto res = fn(img, k.at("gray_mean_threshold"), k.at("downsize_scale").template get<double>());
    return std::make_pair(res, datetime_text(std::chrono::system_clock::now()));
  };
  const auto [a, a_time] = test("dark", util::is_dark);
  const auto [b_res, b_time] = test("bright", util::is_bright);
  const auto [c, c_time] = test("blurry", util::is_blurry);
  auto triple = [](const util::ImageTestResult& x) { return json::array({x.result, x.mean, x.threshold}); };
  // All three tests have finished by now, so one that throws leaves no partial set of results
  // sent.
  emit(json::array({s.at("dark").at("name"), triple(a), a_time}));
  emit(json::array({s.at("bright").at("name"), triple(b_res), b_time}));
  emit(json::array({s.at("blurry").at("name"), triple(c), c_time}));
  // The argument order differs from the order of the tests above, and all three are bool, so the
  // compiler would not notice a swap.
  timing(b_res.result, a.result, c.result);
}

// A bright frame only opens or arms a phase, and a frame both dark and blurry only counts or times
// out; anything else leaves the marks alone. Covered frames do not close the bright phase, so
// bright frames at 0 and 1.1 s with a cover between them still arm it for a duration of 1 s.
void DimwinkProcess::timing(bool bright, bool dark, bool blurry) {
  const json& s = section();
  if (bright) {
    if (!time_since_update_isbright) {
      time_since_update_isbright = now();  // a bright phase opens
      time_since_update_was_bright_waiting_dark.reset();
      // Drops the follow guard, so a single bright frame after the follow command cancels the
      // fallback to standby.
      time_since_update_was_bright_and_dark.reset();
    } else if (seconds_since(*time_since_update_isbright) > s.at("bright").at("duration").get<double>()) {
      time_since_update_was_bright_waiting_dark = now();  // armed: the cover is timed from here
    }
    return;
  }
  if (!(dark && blurry)) return;
  // Must precede the armed check: the follow command cleared that mark, so the function would
  // return before reaching this time-out.
  if (time_since_update_was_bright_and_dark &&
      seconds_since(*time_since_update_was_bright_and_dark) > s.at("dark").at("timeout").get<double>()) {
    // Covered too long after asking for person following: back to standby.
    emit(enum_text(CART_MODE_COMMAND::TOSTANDBY));
    dark_bright_counter = 0;
    put_counter();
    time_since_update_isbright.reset();
    time_since_update_was_bright_waiting_dark.reset();
    time_since_update_was_bright_and_dark.reset();
  }
  if (!time_since_update_was_bright_waiting_dark) return;
  double max_duration = s.at("dark").at("duration").get<double>();
  const double blurry_duration = s.at("blurry").at("duration").get<double>();
  // The longer duration wins: with 0.5 s dark and 0.8 s blurry, a last bright frame at 1.5 s lets
  // a cover count only after 2.3 s.
  if (max_duration < blurry_duration) max_duration = blurry_duration;
  if (seconds_since(*time_since_update_was_bright_waiting_dark) > max_duration) {
    // The armed mark stays set unless a command is sent, so without one each further covered frame
    // adds another count.
    ++dark_bright_counter;
    put_counter();
    command_chain();
  }
}

void DimwinkProcess::command_chain() {
  struct Entry {
    MODE mode;
    const char* switch_key;
    CART_MODE_COMMAND command;
  };
  // The first row with the current mode and an enabled switch wins, so order decides for modes
  // listed twice: from STANDBY, following is tried before marching.
  static constexpr Entry kEntries[] = {
      {MODE::STANDBY, "standby_person", CART_MODE_COMMAND::TOVISIONFOLLOW},
      {MODE::MOTORRELEASE, "motorrelease_standby", CART_MODE_COMMAND::TOSTANDBY},
      {MODE::VISIONFOLLOW, "person_standby", CART_MODE_COMMAND::TOSTANDBY},
      {MODE::VISIONFOLLOW, "person_marching", CART_MODE_COMMAND::TOVISIONMARCH},
      {MODE::STANDBY, "standby_marching", CART_MODE_COMMAND::TOVISIONMARCH},
      {MODE::VISIONMARCH, "marching_standby", CART_MODE_COMMAND::TOSTANDBY},
  };
  const json& counter = section().at("dark_bright_counter");
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    const Entry& e = kEntries[i];
    if (page_->cart_mode.load() != static_cast<std::int32_t>(e.mode)) continue;
    if (!truthy(counter.at(e.switch_key))) continue;
    emit(enum_text(e.command));
    dark_bright_counter = 0;
    put_counter();
    // With the phase and the armed mark cleared, the same cover cannot trigger again; a new bright
    // phase has to come first.
    time_since_update_isbright.reset();
    time_since_update_was_bright_waiting_dark.reset();
    // Tied to the position of the follow row, so that row must stay first in the table.
    if (i == 0)
      time_since_update_was_bright_and_dark = now();  // the follow guard
    else
      time_since_update_was_bright_and_dark.reset();
    return;
  }
}

// Measured from the start of the phase, not its last bright frame, so a lens that stays bright is
// reset as well and the next bright frame opens a new phase. After a command no phase is open, so
// the follow guard is left running.
void DimwinkProcess::bright_timeout() {
  if (!time_since_update_isbright) return;
  if (seconds_since(*time_since_update_isbright) > section().at("bright").at("timeout").get<double>()) {
    time_since_update_isbright.reset();
    time_since_update_was_bright_waiting_dark.reset();
    time_since_update_was_bright_and_dark.reset();
    dark_bright_counter = 0;
    put_counter();
  }
}

}  // namespace vision
