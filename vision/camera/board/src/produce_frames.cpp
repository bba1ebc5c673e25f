/*
 * Runs the capture side of a board camera: it applies the process settings, opens the camera, and
 * publishes frames through a named memory block until told to exit. The first image fixes the
 * block's size; its name, shape and element type then go out on queueOut in that order. Each later
 * image overwrites the same block, while the capture time, change flag, rate and open flag travel
 * in the shared struct. An error inside the loop ends the run, whereas one raised while handling a
 * command is logged and capturing goes on.
 */
#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/tuning.hpp"
#include "vision/boardcam_frames.hpp"
#include "vision/boardcam_worker.hpp"
#include "vision/enums.hpp"
#include "vision/util/system.hpp"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <iostream>
#include <thread>
#include <unistd.h>

namespace vision {

namespace {

namespace ipc = platform::ipc;
using steady = std::chrono::steady_clock;

void say(const std::string& line) { print_line(line); }

void sleep_seconds(const json& v) {
  const double s = v.get<double>();
  // Written as a negation so that NaN is refused too.
  if (!(s >= 0)) throw ValueError("sleep length must be non-negative");
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
}

// Fills the whole fixed-length field, padding short text with blanks and cutting long text, so
// nothing of an earlier stamp remains. The frame loop calls it with shared.lock held.
void write_capture_text(BoardCamShared& shared, const std::string& text) {
  for (std::size_t i = 0; i < boardcam::kCaptureTextLength; ++i)
    shared.datetimeCameraImageCaptured[i] = i < text.size() ? static_cast<char32_t>(text[i]) : U' ';
}

// Values kept across passes, so the debug picture can still show the last capture time when a grab
// brings no image.
struct DebugView {
  std::optional<std::chrono::system_clock::time_point> curr_frame_datetime;
  double fps = 0;
};

void draw_debug(const boardcam::DifferenceMeasure& m, const DebugView& v) {
  // Nothing is drawn until two frames have been compared, since the gray pictures come from that
  // comparison.
  if (!m.prev_gray || !m.curr_gray || !m.diff_gray || !v.curr_frame_datetime) return;
  std::vector<cv::Mat> parts;
  for (const cv::Mat* g : {&*m.prev_gray, &*m.curr_gray, &*m.diff_gray}) {
    cv::Mat small;
    // Each picture shrinks to a third, fractions dropped: 160x120 becomes 53x40, and the three
    // side by side make 159x40. hconcat needs equal heights, which holds because all three stem
    // from frames of one size.
    cv::resize(*g, small, cv::Size(trunc_int32(g->cols / 3.0), trunc_int32(g->rows / 3.0)), 0, 0, cv::INTER_LINEAR);
    parts.push_back(small);
  }
  cv::Mat view;
  cv::hconcat(parts, view);
  // The date-time in its default text form: the fraction is left out when it is zero.
  std::string when = datetime_text(*v.curr_frame_datetime);
  // The length test comes first because substr(20) throws on a text shorter than 20 characters.
  if (when.size() == boardcam::kCaptureTextLength && when.substr(20) == "000000") when.resize(19);
  const cv::Scalar yellow = bgr(COLOR::YELLOW).as<cv::Scalar>();
  cv::putText(view, fmt::format("{}, FPS: {:.2f}", when, v.fps), cv::Point(0, 15), cv::FONT_HERSHEY_PLAIN, 1, yellow, 1);
  cv::putText(view, fmt::format("DIFF: {}, {}/{}", m.diff.value_or(0), m.total_pixels, m.diff_on_pixels),
              cv::Point(0, 30), cv::FONT_HERSHEY_PLAIN, 1, yellow, 1);
  cv::imshow("cam", view);
  // HighGUI paints the window and handles its events inside waitKey; the call can add about 5 ms
  // to a pass.
  cv::waitKey(5);
}

}  // namespace

void produce_frames(ipc::Queue& queueIn, ipc::Queue& queueOut, const Conf& conf, const json& camera_conf,
                    BoardCamShared& shared, const ProduceFramesStart& start,
                    std::unique_ptr<platform::camera::Camera> camera) {
  say(fmt::format("{}[{}] run", "produce_frames", ::getpid()));
  ipc::set_affinity(camera_conf.at("affinity").get<std::vector<int>>());
  ipc::set_nice(camera_conf.at("niceness").get<int>());
  util::change_oom_score(::getpid(), camera_conf.at("oom_adj"), camera_conf.at("oom_score_adj"));

  const auto camera_section = conf["camera"];
  const auto settings = conf["settings"];
  if (!camera_section || !settings) throw ValueError("configuration has no \"camera\" or \"settings\" section");
  const std::string board_version = settings->at("board_version").get<std::string>();
  const int sensor_id = camera_section->at("id_list").at(board_version).get<int>();
  const int framerate = camera_conf.at("framerate").get<int>();
  // References, not copies: an error then names the setting's place (Conf::explain).
  const json& resolution = camera_conf.at("resolution");
  const json& resize_resolution = camera_conf.at("resize_resolution");
  const int cam_w = resolution.at(0).get<int>();
  const int cam_h = resolution.at(1).get<int>();
  const int resize_w = resize_resolution.at(0).get<int>();
  const int resize_h = resize_resolution.at(1).get<int>();
  // A camera handed in by the caller takes precedence over the configured backend.
  if (!camera) camera = platform::camera::make_camera(camera_conf.contains("backend") ? camera_conf.at("backend") : json());

  // Successive runs take turns on the pipelines: with a maximum of 2, count 5 gives pipeline 1.
  const int pipe_id = static_cast<int>(floor_mod(start.count, camera_conf.at("max_pipeline_pipe_id").get<int>()));
  // Without a dot, find returns npos and the whole version string is taken as the major part.
  const std::string major = board_version.substr(0, board_version.find('.'));
  // Major version 2 passes the resized width and height and then the camera's height before its
  // width; other versions pass the camera's size as one-element lists.
  const int opened = major == "2" ? camera->open_cam(pipe_id, sensor_id, framerate, resize_w, resize_h, cam_h, cam_w)
                                  : camera->open_cam(pipe_id, sensor_id, framerate, std::vector<int>{cam_w},
                                                     std::vector<int>{cam_h});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool debug = truthy(camera_conf.at("debug"));
  if (debug) cv::namedWindow("cam", cv::WINDOW_GUI_NORMAL | cv::WINDOW_AUTOSIZE | cv::WINDOW_KEEPRATIO);
  auto t0 = steady::now();

  // Only lowers the flag. The two early returns use it before a block exists, so there is nothing
  // to remove and nothing has been announced.
  auto finish = [&] { shared.isCameraOpened = false; };
  if (opened != 0) return finish();
  auto first = camera->get_img(2, cam_w, cam_h);
  if (!first) return finish();
  const cv::Mat first_frame = boardcam::convert_frame(*first, cam_w, cam_h, resize_w, resize_h);
  // Removed by its destructor on any error from here on, so no block outlives this run.
  auto block = ipc::FrameBlock::create_named(start.block_name, first_frame.total() * first_frame.elemSize());
  // A header over the block's own memory. Later frames have the same size and type, so copyTo
  // writes into the block in place.
  const cv::Mat framebuffer = block.view(first_frame.rows, first_frame.cols, first_frame.type());
  first_frame.copyTo(framebuffer);
  // The first frame is already in the block when its name goes out. The order of the three items
  // matters to the receiver, as they carry no labels; a 160x120 frame is announced as [120, 160,
  // 3].
  queueOut.put(block.name());
  queueOut.put(json::array({first_frame.rows, first_frame.cols, first_frame.channels()}));
  queueOut.put("uint8");
  shared.isCameraOpened = true;

  bool _stopped = false;
  boardcam::DifferenceMeasure measure;
  DebugView view;
  try {
    while (!_stopped) {
      try {
        // Takes at most one command per pass, so a pass is not held up by an empty queue. Items
        // other than the integer EXIT are dropped.
        if (!queueIn.empty()) {
          const json item = queueIn.take();
          if (!item.is_null() && item.is_number_integer() &&
              item.get<std::int64_t>() == enum_value(PROCESS_CMD::EXIT)) {
            // If closing throws, _stopped stays false: the error is logged below and the loop
            // continues.
            camera->close_cam();
            _stopped = true;
          }
        }
      } catch (const std::exception& e) {
        say(e.what());
      }
      auto image = camera->get_img(2, cam_w, cam_h);
      if (image) {
        const cv::Mat frame = boardcam::convert_frame(*image, cam_w, cam_h, resize_w, resize_h);
        // Pixels, capture time and change flag are updated under one lock, so a reader holding it
        // sees values of a single frame. The conversion is done before, which keeps the lock
        // short.
        std::lock_guard lock(shared.lock);
        view.curr_frame_datetime = std::chrono::system_clock::now();
        frame.copyTo(framebuffer);
        write_capture_text(shared, boardcam::capture_text(*view.curr_frame_datetime));
        // No value means no comparison took place, and the shared flag keeps its previous state.
        if (auto flag = measure.measure(frame, camera_conf)) shared.camera_images_difference = *flag;
      }
      // One missing image lowers the flag and the next good one raises it again.
      shared.isCameraOpened = image.has_value();
      // The rate of whole passes on the steady clock; a zero interval gives none.
      const auto now = steady::now();
      const double interval = std::chrono::duration<double>(now - t0).count();
      if (interval > 0) {
        view.fps = 1.0 / interval;
        shared.camera_fps = static_cast<float>(view.fps);
      }
      // Taken before drawing and sleeping, so both count towards the next interval.
      t0 = steady::now();
      if (truthy(camera_conf.at("debug"))) draw_debug(measure, view);
      sleep_seconds(camera_conf.at("loop_delay_seconds_2"));
    }
  } catch (const std::exception& e) {
    shared.isCameraOpened = false;
    say(e.what());
  }
  // Reached after EXIT as well as after a loop error. framebuffer points into the block and must
  // not be used from here on.
  block.close();
  block.unlink();
  finish();
}

}  // namespace vision
