/*
 * Connects the process that has the camera frames and the cart state to a worker process that
 * recognises hand gestures. Control values travel through atomic cells of a shared page, frames
 * through a shared block guarded by the lock in that page, and announcements and results through
 * two queues. put_photo fills and announces the block, turn attaches to it and runs the gesture
 * loop on private copies, and reader_turn sorts what comes back into callbacks and status records.
 * is_ready can become true only after start, and put_photo writes nothing once the front end is
 * stopped.
 */
#include "vision/finger.hpp"

#include "platform/ipc/launch.hpp"
#include "vision/enums.hpp"

#include <fmt/format.h>
#include <opencv2/highgui.hpp>
#include <unistd.h>

#include <limits>
#include <thread>

namespace vision {

namespace ipc = platform::ipc;
using namespace std::chrono_literals;

namespace {

constexpr const char* kName = "Finger";

// Refuses a corner outside the 32-bit range, because a plain cast would store a different position
// without notice.
std::int32_t corner(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw OverflowError(fmt::format("person box corner {} does not fit the shared 32-bit integer", v));
  return static_cast<std::int32_t>(v);
}

std::string shape_text(const cv::Mat& m) { return fmt::format("({}, {}, {})", m.rows, m.cols, m.channels()); }

}  // namespace

// ---- the front end --------------------------------------------------------------------

Finger::Finger(std::shared_ptr<spdlog::logger> logger_, std::shared_ptr<Conf> conf_, std::int64_t cart_mode_,
               std::optional<std::string> pause_status_, ModeCallback callback_, json kwargs_)
    : WorkerFrontEnd(kName, "FingerProcess", std::move(logger_), std::move(conf_),
                     Form{true, "qOut.qsize={}"}),
      callback(std::move(callback_)),
      kwargs(std::move(kwargs_)),
      shared(ipc::SharedPage<FingerShared>::create()) {
  shared->cart_mode = shared_cart_mode(cart_mode_);
  // The constructor keeps the status it is given; only the update turns nothing into the default.
  if (pause_status_) shared->pause_status = shared_pause_status(pause_status_);
  log_init();
}

Finger::~Finger() {
  // The reader thread calls into this object: it must be gone before the members are.
  stopped = true;
  // Without start there is no reader to join. Errors from the join are swallowed because an
  // exception leaving a destructor would end the program.
  if (started_) {
    try {
      join_reader(10s);
    } catch (const std::exception&) {
    }
  }
}

std::shared_ptr<Finger> Finger::start() {
  // Taken first: if no shared_ptr owns the object this throws std::bad_weak_ptr, before started_
  // is set or a worker launched.
  auto self = shared_from_this();
  started_ = true;
  start_worker();
  return self;
}

// The name "shared" must match the one the FingerProcess constructor asks for when it attaches to
// the page.
void Finger::prepare_launch(ipc::Launch& launch) { launch.pass_fd("shared", shared.fd()); }

// Returns a copy made under the lock, so the caller can keep it while the reader thread replaces
// the record. An unknown name gives nothing and adds no entry.
std::optional<Finger::Entry> Finger::operator[](const std::string& k) const {
  std::lock_guard lk(dict_mutex_);
  auto it = dict_.find(k);
  if (it == dict_.end()) return std::nullopt;
  return it->second;
}

void Finger::update_cart_mode(std::int64_t cart_mode_) {
  // Converted before the cell is touched, so a mode that does not fit throws and leaves the old
  // one in place.
  const std::int32_t v = shared_cart_mode(cart_mode_);
  if (shared->cart_mode.load() != v) shared->cart_mode.store(v);
}

void Finger::update_pause_status(const std::optional<std::string>& pause_status_) {
  const char c = shared_pause_status(pause_status_);
  // Nothing always counts as a change: the default is written again.
  if (!pause_status_ || shared->pause_status.load() != c) shared->pause_status.store(c);
}

void Finger::update_person_position(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
  auto write = [](ipc::Shared<std::int32_t>& cell, std::int64_t v) {
    const std::int32_t c = corner(v);
    if (cell.load() != c) cell.store(c);
  };
  write(shared->person_lefttop_x, x1);
  write(shared->person_lefttop_y, y1);
  write(shared->person_rightbottom_x, x2);
  write(shared->person_rightbottom_y, y2);
}

std::array<std::int32_t, 4> Finger::person_box() const {
  return {shared->person_lefttop_x.load(), shared->person_lefttop_y.load(), shared->person_rightbottom_x.load(),
          shared->person_rightbottom_y.load()};
}

// The flag alone is not enough: a worker that is killed cannot clear it, so the process must also
// exist and be alive.
bool Finger::is_ready() { return shared->is_proc_ready.load() && _proc && _proc->is_alive(); }

void Finger::put_photo(const cv::Mat& photo) {
  // The block is closed at stop: nothing may write into it afterwards.
  if (stopped) return;
  if (!shm || shm_framebuffer.empty()) {
    shm.reset();
    // The size is in bytes: a 480 x 640 frame with three 8-bit channels needs 480 * 640 * 3 =
    // 921600.
    shm = ipc::FrameBlock::create(photo.total() * photo.elemSize(), "finger");
    shm_framebuffer = shm->view(photo.rows, photo.cols, photo.type());
    photo.copyTo(shm_framebuffer);  // no lock: the worker cannot know the block yet
    // Announced only after the copy, so the worker's first read finds a complete frame. turn reads
    // these four items by position: command, block name, shape, element type.
    qIn->put(json::array({static_cast<int>(PROCESS_CMD::HANDFINGERS), shm->name(),
                          json::array({photo.rows, photo.cols, photo.channels()}), element_type_name(photo.depth())}));
    return;
  }
  // The worker's copy_frame takes the same lock, so it cannot read a half-written frame.
  std::lock_guard lk(shared->shm_lock);
  // This check must precede copyTo, which would give a destination of another size or type new
  // private memory; shm_framebuffer would then no longer point into the shared block.
  if (photo.size != shm_framebuffer.size || photo.type() != shm_framebuffer.type())
    throw ValueError(fmt::format("could not broadcast input array from shape {} into shape {}", shape_text(photo),
                                 shape_text(shm_framebuffer)));
  photo.copyTo(shm_framebuffer);
}

double Finger::finger_seconds(const char* key) const {
  auto section = conf->get("finger");
  if (!section) throw std::out_of_range("configuration has no 'finger' section");
  return seconds_of(section->at(key));
}

// Empties the output queue, one packet at a time. A text is a mode command for the callback, an
// array of three is a status record (name, text, time), and a packet of another form is dropped.
void Finger::reader_turn() {
  while (!qOut->empty()) {
    logger->debug("qOut.qsize={}", qOut->qsize());
    json packet;
    try {
      packet = qOut->take(1s);
    } catch (const ipc::Empty&) {
      return;  // taken by stop's drain in between: nothing left to wait for
    }
    if (packet.is_string()) {
      logger->debug("[{}]: {}", shared->cart_mode.load(), packet.get<std::string>());
      // Runs on the reader thread and without dict_mutex_, so the callback may read status records
      // through operator[].
      if (callback) callback(json::array({static_cast<int>(PROCESS_CMD::CALLBACK), packet}));
    } else if (packet.is_array() && packet.size() == 3) {
      const json& d_name = packet[0];
      logger->debug("[{}]: {} - {}", d_name.is_string() ? d_name.get<std::string>() : repr(d_name),
                    packet[1].is_string() ? packet[1].get<std::string>() : repr(packet[1]),
                    packet[2].is_string() ? packet[2].get<std::string>() : repr(packet[2]));
      if (!d_name.is_string()) throw ValueError("status record name must be a text, not " + repr(d_name));
      // The lock ends with this branch, so the sleep below does not hold up readers of the
      // records.
      std::lock_guard lk(dict_mutex_);
      dict_[d_name.get<std::string>()] = Entry{packet[1], packet[2]};
    }
    sleep_seconds(finger_seconds("loop_delay_seconds_1_0"));
  }
}

double Finger::reader_pause_seconds() { return finger_seconds("loop_delay_seconds_1"); }

void Finger::release_resources() {
  // Whatever way the worker ended, it is no longer ready.
  shared->is_proc_ready = false;
  try {
    // A stop before the first frame takes the same path as a failed close: it is logged, and the
    // exception does not leave this method.
    if (!shm) throw std::runtime_error("no frame block to close: no frame was handed over");
    shm->close();
    shm->unlink();
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }
}

// ---- the worker -----------------------------------------------------------------------

FingerProcess::FingerProcess(ipc::Boot& boot)
    : WorkerProcess("FingerProcess", boot), shared(ipc::SharedPage<FingerShared>::attach(boot.fd("shared"))) {}

json FingerProcess::finger(const char* key) const {
  const json& section = need("finger");
  return section.at(key);
}

void FingerProcess::run() {
  // The flag is cleared on both ways out, and the exception still reaches the caller.
  try {
    WorkerProcess::run();
  } catch (...) {
    shared->is_proc_ready = false;
    throw;
  }
  shared->is_proc_ready = false;
}

WorkerProcess::Tuning FingerProcess::tuning() {
  Tuning t;
  const json affinity = finger("affinity");
  for (const auto& c : affinity) t.affinity.push_back(c.get<int>());
  t.niceness = finger("niceness").get<int>();
  t.oom_adj = finger("oom_adj");
  t.oom_score_adj = finger("oom_score_adj");
  return t;
}

// Builds the loop without a detector first, so the initial status record goes out before the
// detector is loaded. If loading throws, the worker keeps running with no detector and the ready
// flag off.
void FingerProcess::setup() {
  GestureIO io = default_gesture_io();
  // These callbacks capture this; the loop that holds them is a member of the same object.
  io.put = [this](json packet) { queueOut->put(std::move(packet)); };
  io.cart_mode = [this] { return shared->cart_mode.load(); };
  io.person = [this](int k) {
    switch (k) {
      case 0: return shared->person_lefttop_x.load();
      case 1: return shared->person_lefttop_y.load();
      case 2: return shared->person_rightbottom_x.load();
      default: return shared->person_rightbottom_y.load();
    }
  };
  loop = std::make_unique<GestureLoop>(conf, nullptr, io);
  loop->start();
  detector.reset();
  try {
    detector = std::make_shared<handDetector>(conf, truthy(finger("static_image_mode")),
                                              finger("max_num_hands").get<int>(),
                                              finger("min_detection_confidence").get<double>(),
                                              finger("min_tracking_confidence").get<double>());
    // A detector object can exist without its backend, so readiness follows the look-up result and
    // not the mere construction.
    shared->is_proc_ready = detector->mediapipe_spec.has_value();
  } catch (const std::exception& e) {
    detector.reset();
    shared->is_proc_ready = false;
    print_line(e.what());
  }
  loop->detector = detector;
  // Stamped after the detector is loaded, so the loading time does not count as elapsed.
  loop->time_since_update_with_condiction = io.steady();
  if (truthy(finger("debug"))) {
    cv::namedWindow("fingers", cv::WINDOW_GUI_NORMAL | cv::WINDOW_AUTOSIZE | cv::WINDOW_KEEPRATIO);
    cv::moveWindow("fingers", 520, 30);
  }
  loop->t0 = io.steady();
  // An empty matrix means no block has been announced, and turn then has no frame to copy.
  shm_framebuffer_ = cv::Mat();
}

// Holds the lock for the copy only; the gesture stages then work on private pixels while the front
// end writes the next frame.
cv::Mat FingerProcess::copy_frame() {
  std::lock_guard lk(shared->shm_lock);
  return shm_framebuffer_.clone();
}

// Handles at most one queue item per turn. Only a turn that finds the queue empty copies from a
// block it already knows, so the same picture may be processed again if no new one has arrived.
void FingerProcess::turn() {
  const bool ready = loop->detector_ready();
  cv::Mat image;
  if (!queueIn->empty()) {
    const json packet = queueIn->take(1s);
    if (packet.is_number_integer() && packet.get<long long>() == static_cast<int>(PROCESS_CMD::EXIT)) {
      stopped = true;
    } else if (packet.is_array() && packet.size() >= 4 && packet[0].is_number_integer() &&
               packet[0].get<long long>() == static_cast<int>(PROCESS_CMD::HANDFINGERS)) {
      const json& shape = packet[2];
      if (!shape.is_array() || shape.size() != 3)
        throw ValueError("frame shape must be (rows, columns, channels), not " + repr(shape));
      const int rows = shape[0].get<int>(), cols = shape[1].get<int>(), channels = shape[2].get<int>();
      const int type = CV_MAKETYPE(element_type_depth(packet[3]), channels);
      // Widened before multiplying, so the product is not computed in int.
      const std::size_t size = static_cast<std::size_t>(rows) * cols * CV_ELEM_SIZE(type);
      // The new block and its view are complete before the members change, so a failed attach
      // leaves the former ones in use.
      auto block = ipc::FrameBlock::attach(packet[1].get<std::string>(), size);
      cv::Mat view = block.view(rows, cols, type);
      shm_ = std::move(block);
      shm_framebuffer_ = view;
      image = copy_frame();
    }
  } else if (!shm_framebuffer_.empty()) {
    image = copy_frame();
  }
  // Without hands to look for, a frame goes no further: the "NOMP" status stays the latest.
  if (!image.empty() && ready) loop->frame_pass(image);
  loop->timeout_test();
}

double FingerProcess::pause_seconds() { return seconds_of(finger("loop_delay_seconds_2")); }

}  // namespace vision
