// The real builder: each factory makes the real component and wraps it in the small
// interface the controller calls.

#include <chrono>
#include <thread>

#include "platform/pipe/pipe.hpp"
#include "vision/boardcam.hpp"
#include "vision/commander.hpp"
#include "vision/controller_parts.hpp"
#include "vision/dimwinker.hpp"
#include "vision/exhibitor.hpp"
#include "vision/fifofeed.hpp"
#include "vision/figure_gauger.hpp"
#include "vision/figurer.hpp"
#include "vision/finger.hpp"
#include "vision/inertor.hpp"
#include "vision/strip_gauger.hpp"
#include "vision/tracker.hpp"
#include "vision/waysider.hpp"

namespace vision {

namespace {

// Adapts the concrete camera, gesture, feed, command, display, inertial and pipe objects to the
// parts interfaces, then fills a ControllerBuilder with lambdas that create them. The adapters
// mainly forward calls; where a component's start() returns a pointer, the adapter swaps its own
// for it, so later calls reach the returned object. Gesture and display features that a component
// may lack are probed at compile time and fall back to doing nothing. The figurer, tracker,
// calibrationers and waysider are handed out as they are, without an adapter. The remaining slots
// wrap process, recorder and timing helpers.
class BoardCamPart : public parts::Camera {
 public:
  explicit BoardCamPart(std::shared_ptr<BoardCam> cam) : cam_(std::move(cam)) {}
  // The held pointer is replaced by what start() returns, so a pointer taken from board() before
  // this call need not be the camera that is running. Fetch it again after starting.
  void start() override { cam_ = cam_->start(); }
  void stop() override { cam_->stop(); }
  void stop_after_worker_end() override { cam_->stop_after_worker_end(); }
  bool worker_down() const override { return cam_->worker_down(); }
  std::shared_ptr<BoardCam> board() const override { return cam_; }
  // The braces fill CameraFrame by position, so a field added or moved there must be matched here.
  // The frames and the resolution are moved out of the local result, which is not used again.
  parts::CameraFrame read() override {
    auto r = cam_->read();
    return {std::move(r.resized_frame), std::move(r.window_frame), std::move(r.resize_resolution), r.lefttop,
            r.capture_timestamp, r.frames_difference_measure_ratio};
  }
  double get_fps() const override { return cam_->get_fps(); }
  double get_camera_fps() const override { return cam_->get_camera_fps(); }
  void move_sliding_window(int x_delta, int y_delta) override { cam_->move_sliding_window(x_delta, y_delta); }
  bool waits_for_frames() const override { return true; }
  // The limit arrives as plain seconds and stays a floating-point duration, so fractions survive:
  // 0.25 waits up to 250 ms instead of being cut to 0. An empty `seen` is passed on as it is.
  bool wait_for_frame(const std::optional<std::chrono::system_clock::time_point>& seen, double seconds) override {
    return cam_->wait_for_frame(seen, std::chrono::duration<double>(seconds));
  }

 private:
  std::shared_ptr<BoardCam> cam_;
};

// One adapter serves both gesture front ends. start, stop, worker_down and the two update calls
// must exist in G; the others are looked up with requires-expressions. Changing the signature of
// such an optional method in G therefore raises no compile error here: the adapter quietly takes
// its fallback instead.
template <class G>
class GesturePart : public parts::Gesture {
 public:
  explicit GesturePart(std::shared_ptr<G> g) : g_(std::move(g)) {}
  void start() override { g_ = g_->start(); }
  void stop() override { g_->stop(); }
  bool worker_down() const override { return g_->worker_down(); }
  void update_cart_mode(std::int64_t cart_mode) override { g_->update_cart_mode(cart_mode); }
  void update_pause_status(const std::optional<std::string>& pause_status) override {
    g_->update_pause_status(pause_status);
  }
  // A front end without a worker of its own yet is never ready and takes no frames.
  bool is_ready() const override {
    // The test uses a non-const G, matching the call: g_ points to a non-const object, so this
    // const method may still call a non-const is_ready().
    if constexpr (requires(G& g) { g.is_ready(); })
      return g_->is_ready();
    else
      return false;
  }
  void put_photo(const cv::Mat& photo) override {
    if constexpr (requires(G& g) { g.put_photo(photo); }) g_->put_photo(photo);
  }
  // The worker's latest value under `name` (without its time), or nothing.
  std::optional<json> status(const std::string& name) const override {
    // Nothing is returned both when G has no lookup by name and when the lookup finds no entry, so
    // the caller cannot tell these two apart.
    if constexpr (requires(G& g) { g[name]; }) {
      const auto entry = (*g_)[name];
      if (!entry) return std::nullopt;
      // Entries come in two shapes: a pair-like one, whose value is `first`, and a record, whose
      // value is `data`. Either way the value is copied into a fresh json, so the caller shares
      // nothing with the entry.
      if constexpr (requires { entry->first; })
        return json(entry->first);
      else
        return json(entry->data);
    } else {
      return std::nullopt;
    }
  }
  void update_person_position(int x1, int y1, int x2, int y2) override {
    // A method of G's own wins; otherwise the box is stored directly in person_box. The corners
    // become origin and size: (10, 20) and (110, 220) give x 10, y 20, width 100, height 200. The
    // four zeros that the standby branch sends when nobody qualifies give an empty rectangle.
    if constexpr (requires(G& g) { g.update_person_position(x1, y1, x2, y2); })
      g_->update_person_position(x1, y1, x2, y2);
    else if constexpr (requires(G& g) { g.person_box; })
      g_->person_box = cv::Rect(cv::Point(x1, y1), cv::Point(x2, y2));
  }

 private:
  std::shared_ptr<G> g_;
};

class FeedPart : public parts::Feed {
 public:
  // The feed is made here with an empty json object as its third argument. `previous` has the same
  // type that paths() returns, so the paths of one feed can be handed to its successor.
  FeedPart(LoggerPtr logger, ConfPtr conf, InputPaths previous)
      : feed_(std::make_shared<FifoFeed>(std::move(logger), std::move(conf), json::object(), std::move(previous))) {}
  void start() override { feed_->start(); }
  void stop() override { feed_->stop(); }
  bool worker_down() const override { return feed_->worker_down(); }
  FifoFeed::ReadResult read(const std::string& pipe_name) override { return feed_->read(pipe_name); }
  InputPaths paths() const override { return feed_->paths(); }

 private:
  std::shared_ptr<FifoFeed> feed_;
};

// The command is fixed at construction, so each different command needs a part of its own. Unlike
// the camera part, start() keeps the same object.
class RunnerPart : public parts::Runner {
 public:
  RunnerPart(std::string command, LoggerPtr logger, ConfPtr conf)
      : runner_(std::make_shared<Commander>(std::move(command), std::move(logger), std::move(conf))) {}
  void start() override { runner_->start(); }
  void stop() override { runner_->stop(); }
  bool worker_down() const override { return runner_->worker_down(); }
  std::string get_result() override { return runner_->get_result(); }

 private:
  std::shared_ptr<Commander> runner_;
};

// The display front end shows slides once it has a worker that does.
template <class E>
void put_slide_if_shown(E& e, const std::string& win_title, const cv::Mat& image,
                        std::optional<std::pair<int, int>> win_position) {
  // The test has to sit in a template: with E as a parameter, a missing put_slide makes the
  // condition false and the slide is dropped. Written directly in DisplayPart, which is no
  // template, the same missing method would be a compile error.
  if constexpr (requires { e.put_slide(win_title, image, win_position); }) e.put_slide(win_title, image, win_position);
}

class DisplayPart : public parts::Display {
 public:
  explicit DisplayPart(std::shared_ptr<Exhibitor> e) : e_(std::move(e)) {}
  void start() override { e_ = e_->start(); }
  void stop() override { e_->stop(); }
  bool worker_down() const override { return e_->worker_down(); }
  void name_slide(const std::string& win_title, std::optional<int> win_properties) override {
    e_->name_slide(win_title, win_properties);
  }
  void setmousecallback_slide(const std::string& win_title, MouseCallback mousecallback) override {
    e_->setmousecallback_slide(win_title, std::move(mousecallback));
  }
  void put_slide(const std::string& win_title, const cv::Mat& image,
                 std::optional<std::pair<int, int>> win_position) override {
    put_slide_if_shown(*e_, win_title, image, win_position);
  }

 private:
  std::shared_ptr<Exhibitor> e_;
};

// No start() is forwarded: route following reads this part as soon as make_inertor has handed it
// over.
class InertialPart : public parts::Inertial {
 public:
  InertialPart(LoggerPtr logger, ConfPtr conf) : i_(std::make_shared<Inertor>(std::move(logger), std::move(conf))) {}
  void stop() override { i_->stop(); }
  bool worker_down() const override { return i_->worker_down(); }
  bool has_imu() const override { return i_->has_imu(); }
  std::optional<std::string> get(IMU_STATUS k) const override { return (*i_)[k]; }
  std::string text() const override { return i_->str(); }

 private:
  std::shared_ptr<Inertor> i_;
};

// The pipe is held by value and lives exactly as long as the part, so whoever shares the part
// keeps the pipe. Testing a pointer to the part and testing the part itself are different
// questions; only the second asks the pipe.
class OutputPart : public parts::Output {
 public:
  OutputPart(const std::string& path, LoggerPtr logger) : pipe_(path, std::move(logger), platform::Pipe::Role::output) {}
  bool write(const std::string& text) override { return pipe_.write(text); }
  explicit operator bool() const override { return static_cast<bool>(pipe_); }

 private:
  platform::Pipe pipe_;
};

}  // namespace

// Nothing is created until a slot is called, and the component factories only construct; starting
// is left to the caller. The lambdas capture nothing, so the builder carries no hidden state, and
// replacing one slot swaps one component without touching the others.
ControllerBuilder ControllerBuilder::real() {
  ControllerBuilder b;
  b.camera = [](ConfPtr conf, const json& self_conf, LoggerPtr logger) -> std::shared_ptr<parts::Camera> {
    return std::make_shared<BoardCamPart>(std::make_shared<BoardCam>(std::move(conf), self_conf, std::move(logger)));
  };
  // The three pixel maps share one type, so the compiler cannot notice a swap; keep their order
  // the same here and at the caller.
  b.figurer = [](ConfPtr conf, Conf::Section self_conf, LoggerPtr logger, util::PixelMapPtr d, util::PixelMapPtr h,
                 util::PixelMapPtr v) {
    return std::make_shared<Figurer>(std::move(conf), std::move(self_conf), std::move(logger), std::move(d),
                                     std::move(h), std::move(v));
  };
  b.tracker = [](ConfPtr conf, LoggerPtr logger) { return std::make_shared<Tracker>(std::move(conf), std::move(logger)); };
  b.person_caler = [](ConfPtr conf, LoggerPtr logger, std::string file, std::pair<int, int> resolution) {
    return std::make_shared<PersonCalibrationer>(std::move(conf), std::move(logger), std::move(file), resolution);
  };
  b.tape_caler = [](ConfPtr conf, LoggerPtr logger, std::string file, std::pair<int, int> resolution) {
    return std::make_shared<TapeCalibrationer>(std::move(conf), std::move(logger), std::move(file), resolution);
  };
  // `mode` and `pause` are only the values at construction; later ones reach the front end through
  // update_cart_mode and update_pause_status.
  b.dimwinker = [](LoggerPtr logger, ConfPtr conf, std::int64_t mode, std::optional<std::string> pause,
                   ModeCallback callback) -> std::shared_ptr<parts::Gesture> {
    return std::make_shared<GesturePart<Dimwinker>>(
        std::make_shared<Dimwinker>(std::move(logger), std::move(conf), mode, std::move(pause), std::move(callback)));
  };
  b.finger = [](LoggerPtr logger, ConfPtr conf, std::int64_t mode, std::optional<std::string> pause,
                ModeCallback callback) -> std::shared_ptr<parts::Gesture> {
    return std::make_shared<GesturePart<Finger>>(
        std::make_shared<Finger>(std::move(logger), std::move(conf), mode, std::move(pause), std::move(callback)));
  };
  // `rect`, `M` and `IM` are all cv::Mat, so their order is unchecked too. Moving them passes on
  // the matrix headers and copies no pixels.
  b.waysider = [](ConfPtr conf, Conf::Section self_conf, LoggerPtr logger, util::SurfaceMapPtr surface, cv::Mat rect,
                  cv::Mat M, cv::Mat IM) {
    return std::make_shared<Waysider>(std::move(conf), std::move(self_conf), std::move(logger), std::move(surface),
                                      std::move(rect), std::move(M), std::move(IM));
  };
  b.fifofeed = [](LoggerPtr logger, ConfPtr conf, InputPaths previous) -> std::shared_ptr<parts::Feed> {
    return std::make_shared<FeedPart>(std::move(logger), std::move(conf), std::move(previous));
  };
  b.inertor = [](LoggerPtr logger, ConfPtr conf) -> std::shared_ptr<parts::Inertial> {
    return std::make_shared<InertialPart>(std::move(logger), std::move(conf));
  };
  b.output = [](const std::string& path, LoggerPtr logger) -> std::shared_ptr<parts::Output> {
    return std::make_shared<OutputPart>(path, std::move(logger));
  };
  b.exhibitor = [](LoggerPtr logger, ConfPtr conf) -> std::shared_ptr<parts::Display> {
    return std::make_shared<DisplayPart>(std::make_shared<Exhibitor>(std::move(logger), std::move(conf)));
  };
  b.commander = [](std::string command, LoggerPtr logger, ConfPtr conf) -> std::shared_ptr<parts::Runner> {
    return std::make_shared<RunnerPart>(std::move(command), std::move(logger), std::move(conf));
  };
  b.popen_read = [](const std::string& cmd) { return util::do_popen_read(cmd); };
  b.irq_set_affinity = [](const std::string& dev, std::int64_t mask, LoggerPtr logger) {
    util::irq_set_affinity(dev, mask, logger);
  };
  b.stop_vncrecord = [](LoggerPtr logger) { util::stop_vncrecord(logger); };
  // Seven json settings in a row share a type, so their order must match util::start_vncrecord.
  // The caller gets a bare pid, the form set_affinity takes; stop_vncrecord needs no pid.
  b.start_vncrecord = [](LoggerPtr logger, const std::string& store_loc, std::int64_t mode, const std::string& passwd,
                         const json& encoding, const json& clipping, const json& nice, const json& display,
                         const json& fps, const json& keyframe, const json& blocksize) {
    // Dropping the handle leaves a reaper behind: the recorder never stays a zombie.
    return util::start_vncrecord(logger, store_loc, json(mode), passwd, encoding, clipping, nice, display, fps,
                                 keyframe, blocksize)
        ->pid();
  };
  b.set_affinity = [](pid_t pid, const std::vector<int>& cpus) { util::set_affinity(pid, cpus); };
  // Waiting goes through the builder so that a replacement can shorten it, as for the fixed pauses
  // in Controller::_finalize. Fractions count: 0.5 sleeps for half a second.
  b.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  return b;
}

}  // namespace vision
