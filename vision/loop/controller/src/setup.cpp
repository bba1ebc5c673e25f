// The set-up's four stages: records folder, logging and process tuning; pixel maps and the
// camera projection; components and channels; command runners and run state.

#include <Eigen/Core>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "mode_branches.hpp"
#include "platform/pipe/pipe.hpp"
#include "vision/controller.hpp"
#include "vision/logging.hpp"

namespace vision {

namespace {

// Used for the output of shell commands. A command that printed nothing yields the "None" text
// instead of an access to a missing element, so its log line still appears.
std::string first_line_or_none(const std::vector<std::string>& lines) { return lines.empty() ? std::string(kNone) : lines.front(); }

// A list entry as a (width, height)-like pair of integers.
std::pair<int, int> int_pair(const json& v) {
  // Only the first two entries are read: [640, 480, 3] gives 640 and 480, while [640] or a plain
  // number raises the error with the value in it.
  if (!v.is_array() || v.size() < 2) throw ValueError(fmt::format("not enough values to unpack: {}", repr(v)));
  return {v.at(0).get<int>(), v.at(1).get<int>()};
}

// Turns a list of [x, y] points into a matrix with one row a point, x in column 0 and y in column
// 1: [[10, 20], [30, 40]] becomes a 2x2 matrix whose second row is 30, 40. The elements are 32-bit
// floats because getPerspectiveTransform, which receives the result, accepts no doubles.
cv::Mat points_f32(const json& points) {
  if (!points.is_array()) throw ValueError(fmt::format("not a list of points: {}", repr(points)));
  // The matrix starts with undefined contents. The loop below writes both columns of every row, so
  // none of that is left when it is returned.
  cv::Mat m(static_cast<int>(points.size()), 2, CV_32F);
  for (std::size_t i = 0; i < points.size(); ++i) {
    m.at<float>(static_cast<int>(i), 0) = static_cast<float>(points[i].at(0).get<double>());
    m.at<float>(static_cast<int>(i), 1) = static_cast<float>(points[i].at(1).get<double>());
  }
  return m;
}

// A records folder name the file system can hold: not empty (the log would go into "tmp"
// itself), no part longer than a file name may be.
void check_records_name(const std::string& NAME, const std::string& format) {
  // A long format is cut to its first 60 bytes and marked with "..." so that the error stays one
  // readable line.
  const std::string shown = format.size() > 60 ? repr(format.substr(0, 60)) + "..." : repr(format);
  if (NAME.empty())
    throw ValueError(fmt::format("records_subfolder_timestamp_format {} gives an empty folder name", shown));
  // The limit applies to each part between slashes and counts bytes, not characters. With a
  // NAME_MAX of 255, "a/b" with parts of 200 bytes passes although the whole has 401, and a single
  // part of 256 is refused.
  for (const auto& part : std::filesystem::path(NAME))
    if (part.native().size() > NAME_MAX)
      throw ValueError(fmt::format("records_subfolder_timestamp_format {} gives a folder name of {} bytes, more than {}",
                                   shown, part.native().size(), NAME_MAX));
}

}  // namespace

// ---- records folder, logging and process tuning -------------------------------------------

void Controller::setup_records_and_logging() {
  const auto format = section(*conf, "records_subfolder_timestamp_format");
  if (!format->is_string())
    throw ValueError(fmt::format("records_subfolder_timestamp_format is {}, not a time format", repr(*format)));
  // The folder name is the current local state of the clock put through the configured format, so
  // a format without a changing field gives the same name at every set-up.
  const std::string NAME = datetime_text(std::chrono::system_clock::now(), format->get<std::string>());
  // Checked before the folder and the log exist, so a bad format ends the set-up by exception and
  // leaves nothing on disk.
  check_records_name(NAME, format->get<std::string>());

  // Nothing the vision (or a program it starts) creates from here on is open to other users,
  // whatever mask it was started with: the log holds the whole configuration, the records
  // folder the calibration images. Files a peer needs (the FIFOs, 0660) are given their mode.
  ::umask(077);
  // The path is relative: the records land under the "tmp" of the directory the process runs in.
  const std::filesystem::path records_dir = std::filesystem::path("tmp") / NAME;
  // A folder that already exists is accepted, so two set-ups whose names come out equal share one.
  std::filesystem::create_directories(records_dir);  // a file standing there is an error

  const auto logging_section = section(*conf, "logging");
  const std::string name = key(*logging_section, "name").get<std::string>();
  // The main logger is configured in a local variable first. Nobody reading the member gets it
  // before it has its settings and its records folder.
  auto main = logging::get_logger(name);
  logging::configure(main, *logging_section, records_dir, NAME);
  auto controller_log = logging::get_child(main, "controller");
  {
    // Both loggers are exchanged under one lock, so a thread that reads them under the same mutex
    // sees the old pair or the new pair, not one of each.
    std::lock_guard lk(shared_mutex_);
    mainLogger = main;
    logger = controller_log;
  }
  conf_logger = logging::get_child(main, "conf");
  util_logger = logging::get_child(main, "util");

  logger->info("[INFO] Setting records_subfolder to: {}", NAME);
  section(*conf, "settings");  // must be there: the name is written into it
  records_subfolder_ = NAME;
  publish_records_subfolder();
  // The configuration gets its logger before it is told to write itself out on the next line, and
  // after the records name was published.
  conf->set_logger(conf_logger);
  conf->write2logger();

  const pid_t pid = ::getpid();
  logger->info("[INFO] pid: {}", pid);

  logger->info("[INFO] niceness: {}", util::get_niceness(pid));
  // Niceness is changed only when the key is present. The value is logged before and after, which
  // shows what the system really granted rather than what was asked for.
  if (auto niceness = conf->get("niceness")) util::set_niceness(pid, niceness->get<int>());
  logger->info("[INFO] niceness: {}", util::get_niceness(pid));

  logger->info("[INFO] I/O niceness: {}", util::ionice_text(util::get_ionice(pid)));
  {
    // Unlike niceness and affinity, the I/O priority is set even when its keys are missing: a
    // missing key is handed on as null, and set_ionice decides what that means.
    const auto ioclass = conf->get("iopriority");
    const auto value = conf->get("ioniceness");
    util::set_ionice(pid, ioclass ? *ioclass : json(nullptr), value ? *value : json(nullptr));
  }
  logger->info("[INFO] I/O niceness: {}", util::ionice_text(util::get_ionice(pid)));

  logger->info("[INFO] affinity: {}", util::affinity_text(util::get_affinity(pid)));
  // The value has to be a list of integers. Anything else throws here and ends the set-up.
  if (auto affinity = conf->get("affinity")) util::set_affinity(pid, affinity->get<std::vector<int>>());
  logger->info("[INFO] affinity: {}", util::affinity_text(util::get_affinity(pid)));

  // On a machine without a device tree, cat prints only an error, which is discarded, and the line
  // then shows "None".
  logger->info("[INFO] Board version: {}",
               first_line_or_none(builder_.popen_read("cat /sys/firmware/devicetree/base/model 2>/dev/null")));
  logger->info("[INFO] Kernel version: {}", first_line_or_none(builder_.popen_read("uname -a")));
  // This and the next line report the versions of the headers the program was built with, not of a
  // library loaded at run time.
  logger->info("[INFO] OpenCV version: {}", CV_VERSION);
  logger->info("[INFO] Eigen version: {}.{}.{}", EIGEN_WORLD_VERSION, EIGEN_MAJOR_VERSION, EIGEN_MINOR_VERSION);
}

// ---- pixel maps and camera projection --------------------------------------------------------

void Controller::setup_pixel_maps() {
  // The maps made here are handed to the figurers, the calibrators and the road follower by
  // setup_components_and_channels, so this stage has to run before that one.
  logger->info("[INFO] new global variables...");
  {
    const json& E = loop::camera_entry(*section(*conf, "camera"));
    camera_resolution = key(E, "resolution");
    camera_resize_resolution = key(E, "resize_resolution");
    camera_window_resolution = key(E, "window_resolution");
  }

  logger->info("[INFO] creating distance/angle formulas...");
  // One row of the table below: the configuration section, the members that receive its index and
  // its map, and whether the section's "pixel_shift" is used.
  struct OneDim {
    const char* section;
    json* index;
    util::PixelMapPtr* map;
    bool shift;
  };
  // Only the two angle maps read "pixel_shift". The others are built with 0 and do not need that
  // key in their section.
  const OneDim maps[] = {
      {"distance_pixels_mapping", &distance_pixels_mapping_index, &DISTANCE_PIXELS_FUN, false},
      {"angle_pixels_map_horizontal", &angle_pixels_map_horizontal_index, &HORZ_ANGLE_PIXELS_FUN, true},
      {"angle_pixels_map_vertical", &angle_pixels_map_vertical_index, &VERT_ANGLE_PIXELS_FUN, true},
      {"camera_projection_distance_pixels_mapping", &camera_projection_distance_pixels_mapping_index,
       &CAMERA_PROJECTION_DISTANCE_PIXELS_FUN, false},
      {"camera_projection_horizontal_length_pixels_mapping",
       &camera_projection_horizontal_length_pixels_mapping_index, &CAMERA_PROJECTION_HORIZONTAL_LENGTH_PIXELS_FUN,
       false},
  };
  for (const auto& m : maps) {
    const auto s = section(*conf, m.section);
    *m.index = key(*s, "index");
    // The section's index picks the entry whose "value" is fitted, while the degree and the buffer
    // limits come from the section itself and so hold for whichever entry is active.
    const json& value = key(indexed_entry(*s, m.section), "value");
    logger->info("{}: {}", str_text(*m.index), str_text(value));
    *m.map = util::get_polynomials(value, key(*s, "polyfit_deg"), key(*s, "max_allow_over_buffer"),
                                   key(*s, "max_allow_under_buffer"), m.shift ? key(*s, "pixel_shift") : json(0));
  }

  // Cleared first so that a set-up with this section disabled leaves null, and not the map of an
  // earlier set-up, for the road follower to receive.
  CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN = nullptr;
  {
    const auto s = section(*conf, "camera_projection_surface_location_pixels_mapping");
    if (truthy(key(*s, "enable"))) {
      const json& E = indexed_entry(*s, "camera_projection_surface_location_pixels_mapping");
      CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN =
          util::get_surface_polynomials(key(E, "value"), key(*s, "horizontal_axis_pixels"),
                                        key(*s, "vertical_axis_pixels"), key(*s, "polyfit_deg"));
    }
  }

  {
    const auto s = section(*conf, "distance_between_target_and_camera_parameters");
    distance_target_camera_index = key(*s, "index");
    const json& E = indexed_entry(*s, "distance_between_target_and_camera_parameters");
    FOCAL_LENGTH = key(E, "focal_length");
    TARGET_REAL_HEIGHT = key(E, "target_height");
    CAMERA_HEIGHT = key(E, "camera_height");
  }

  {
    const auto s = section(*conf, "camera_projection_rect_points");
    const json& index = key(*s, "index");
    const json& value = key(indexed_entry(*s, "camera_projection_rect_points"), "value");
    logger->info("{}: {}", str_text(index), str_text(value));
    // Exactly four points are needed, or getPerspectiveTransform throws. Their order has to match
    // the corners in dst: top left, top right, bottom right, bottom left. Swapped points would
    // give a twisted projection.
    camera_projection_rect = points_f32(value);
    const auto [W, H] = int_pair(camera_window_resolution);
    // The corners are the centres of the outermost pixels, hence the minus one: a 640x480 window
    // gives w = 639 and h = 479.
    const float w = static_cast<float>(W - 1), h = static_cast<float>(H - 1);
    const cv::Mat dst = (cv::Mat_<float>(4, 2) << 0, 0, w, 0, w, h, 0, h);
    // M takes the configured four-point area to the full window, and IM takes window points back
    // into it.
    camera_projection_M = cv::getPerspectiveTransform(camera_projection_rect, dst);
    // The SVD method yields a pseudo-inverse even when the matrix is singular, where the default
    // method would give all zeros.
    cv::invert(camera_projection_M, camera_projection_IM, cv::DECOMP_SVD);
  }

  // Set before any component is built, because make_gesture passes the current mode to each
  // gesture front end it starts.
  current_cart_mode = static_cast<std::int64_t>(MODE::STANDBY);
  current_cartroad_mode = enum_text(MODE::NONE);
}

// ---- components and channels ---------------------------------------------------------------

void Controller::setup_components_and_channels() {
  auto child = [this](const std::string& name) { return logging::get_child(mainLogger, name); };

  logger->info("[INFO] creating camera instance...");
  vs = start_camera();
  // The two figurers share the three pixel maps and differ in their configuration section,
  // "person" or "person2", and in their logger.
  figurer1 = builder_.figurer(conf, conf->get("person"), child("figurer1"), DISTANCE_PIXELS_FUN, HORZ_ANGLE_PIXELS_FUN,
                              VERT_ANGLE_PIXELS_FUN);
  figurer2 = builder_.figurer(conf, conf->get("person2"), child("figurer2"), DISTANCE_PIXELS_FUN, HORZ_ANGLE_PIXELS_FUN,
                              VERT_ANGLE_PIXELS_FUN);
  // Every set-up, a reset included, puts FIGURER back on the first of the two.
  FIGURER = figurer1;
  // The tracker, the gesture front ends and the road follower are null when their section is
  // disabled, so code using them has to test for that.
  tracker = truthy(key(*section(*conf, "tracking"), "enable")) ? builder_.tracker(conf, child("tracker")) : nullptr;
  {
    // The calibration overlay the calibrations write into; without one they cannot work.
    const json& conf_d = key(*section(*conf, "settings"), "conf_d_Path");
    if (!conf_d.is_string()) throw KeyError("'conf_d_Path'");
    const std::string conf_d_file = conf_d.get<std::string>();
    // The two calibrators work at different sizes: the person one at the resize resolution, the
    // tape one at the window resolution, the same that the projection corners were derived from.
    person_caler = builder_.person_caler(conf, child("person_caler"), conf_d_file, int_pair(camera_resize_resolution));
    tape_caler = builder_.tape_caler(conf, child("tape_caler"), conf_d_file, int_pair(camera_window_resolution));
  }
  dimwinker = make_gesture("dim_wink", "dimwinker", builder_.dimwinker);
  // An inertial front end from before a reset is dropped here. Route following makes the new one
  // on first use, so none is built for a cart that stays in other modes.
  inertor = nullptr;
  {
    const auto road = section(*conf, "road");
    waysider = truthy(key(*road, "enable"))
                   ? builder_.waysider(conf, road, child("waysider"), CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN,
                                       camera_projection_rect, camera_projection_M, camera_projection_IM)
                   : nullptr;
  }
  // The branches' state tied to the components starts afresh (route following's path record
  // and replay among it, with an empty pose list).
  modes_->setup();
  finger = make_gesture("finger", "finger", builder_.finger);

  logger->info("[INFO] creating communication channels...");
  input_pipes_procstream = make_feed();
  {
    // The channels are collected in a local list. If an entry is bad, the exception leaves
    // output_pipes_ as it was instead of half filled.
    auto outputs = std::make_shared<OutputPipes>();
    const json channels = key(*section(*conf, "pipe"), "outputs");
    // Checked because items() also walks a list, where it would deliver the positions "0", "1" as
    // channel names.
    if (!channels.is_object()) throw ValueError(fmt::format("pipe outputs is a {}, not a map", type_name(channels)));
    // An entry without a path ends the set-up with the line naming it and its value.
    for (const auto& [name, entry] : channels.items())
      outputs->emplace_back(name, builder_.output(platform::Pipe::path_of(entry, "pipe.outputs." + name),
                                                  logging::get_child(logger, name)));
    // The lock covers only the exchange, not the opening of the channels above. A thread that
    // copied the old pointer keeps that list alive until it lets go.
    std::lock_guard lk(shared_mutex_);
    output_pipes_ = std::move(outputs);
  }
  // The display has to exist before name_windows, which uses it without a null test.
  exhibitor = make_display();
  name_windows();
}

// The set-up's construction of the components that have a worker, also used to replace one
// whose worker died (supervise.cpp).

std::shared_ptr<parts::Gesture> Controller::make_gesture(const char* section_name, const char* name,
                                                         const GestureFactory& make) {
  // A disabled section returns before the factory is called, so no worker is created.
  if (!truthy(key(*section(*conf, section_name), "enable"))) return nullptr;
  // The callback holds a plain pointer to this controller, so a gesture front end must not go on
  // delivering events after the controller is gone.
  const ModeCallback callback = [this](const json& event) { on_callback(event); };
  // A gesture front end starts in the current cart mode and the default pause status.
  auto g = make(logging::get_child(mainLogger, name), conf, current_cart_mode.load(),
                std::optional<std::string>(enum_text(CART_STATUS_PAUSE::DEFAULT)), callback);
  g->start();
  return g;
}

// The old reader has to be still in input_pipes_procstream when this is called. Clearing the
// member first would lose the paths that entries without one fall back on.
std::shared_ptr<parts::Feed> Controller::make_feed() {
  // The reader it replaces (stopped by a reset, or dead) hands on its paths: a channel whose
  // new entry holds no path is read where it was.
  InputPaths previous = input_pipes_procstream ? input_pipes_procstream->paths() : InputPaths{};
  auto feed = builder_.fifofeed(logging::get_child(mainLogger, "input_pipes_procstream"), conf, std::move(previous));
  feed->start();
  return feed;
}

// Returns a started display with no windows named yet; the set-up calls name_windows right after
// it.
std::shared_ptr<parts::Display> Controller::make_display() {
  auto display = builder_.exhibitor(logging::get_child(mainLogger, "exhibitor"), conf);
  display->start();
  return display;
}

void Controller::name_windows() {
  // Without the debug flag no window is named and no mouse callback is set.
  if (!top_flag(*conf, "debug")) return;
  // Without the extended tool bar and status bar, sized to the image, keeping its ratio.
  constexpr int kWindowFlags = 17;
  if (truthy(key(*section(*conf, "road"), "enable"))) {
    exhibitor->name_slide("outline", kWindowFlags);
    exhibitor->name_slide("cartposes", kWindowFlags);
    // The callback keeps its own shared pointer, so the road follower stays alive as long as the
    // callback does. Clicks go to this object even if waysider is replaced later; naming the
    // windows again binds them to the new one.
    auto road_follower = waysider;
    exhibitor->setmousecallback_slide("outline", [road_follower](int event, int x, int y) {
      if (road_follower) road_follower->set_station(event, x, y);
    });
  }
  exhibitor->name_slide("main", kWindowFlags);
}

std::shared_ptr<parts::Runner> Controller::make_runner(const char* command, const char* name) {
  auto r = builder_.commander(command, logging::get_child(mainLogger, name), conf);
  r->start();
  return r;
}

// Only builds the object. Unlike the other make functions here, it does not call start(), which is
// left to the caller.
std::shared_ptr<parts::Inertial> Controller::make_inertor() {
  return builder_.inertor(logging::get_child(mainLogger, "inertor"), conf);
}

// ---- command runners and run state ---------------------------------------------------------

void Controller::setup_runners_and_state() {
  auto child = [this](const std::string& name) { return logging::get_child(mainLogger, name); };
  logger->info("[INFO] creating patrolmans objects...");
  cpu_temp = make_runner(kCpuTempCommand, "cpu_temp");
  bpu0_ratio = make_runner(kBpu0Command, "bpu0_ratio");
  bpu1_ratio = make_runner(kBpu1Command, "bpu1_ratio");
  dev_get_buf_timeout = make_runner(kBufTimeoutCommand, "dev_get_buf_timeout");

  // From here on the run state is cleared, so that nothing measured or read before a reset is
  // taken for current. The two interval clocks count from this moment, and the empty optionals
  // mean that nothing has been received yet.
  previous_p = nullptr;
  time_since_update_temperature_update = now();
  time_since_update_vision_error_update = now();
  read_input_pipe_data_vision_timestamp.reset();
  read_input_pipe_data_cart_status_vision_timestamp.reset();
  read_input_pipe_data_person_calibration_timestamp.reset();
  read_input_pipe_data_tape_calibration_timestamp.reset();
  current_vision_follow_lost = false;
  current_vision_follow_first_trigger = false;
  current_vision_follow_count_person = 0;
  current_vision_follow_count_fakeperson = 0;
  current_cart_status = std::make_shared<TrolleyInfo>(conf, child("cart_status"));
  // The dispatcher hands this to open_branch_pass together with the time of the pass's frame.
  // Emptying it keeps the first frame of the new camera from being compared with one of the old.
  previous_image_captured_timestamp.reset();
  person_calibration_persondistance.reset();
  tape_calibration_pixeldistance.reset();

  // With the flag off, "irq_devices" may be missing. With it on, a missing or non-text value ends
  // the set-up.
  if (top_flag(*conf, "irq_devices_toARMCoreNo3")) {
    const auto devices = conf->get("irq_devices");
    if (!devices || !devices->is_string()) throw KeyError("'irq_devices'");
    // The names are separated by blanks, so "a b" leads to two calls, one a device; a blank text
    // leads to none.
    for (const auto& device : util::split_blanks(devices->get<std::string>()))
      builder_.irq_set_affinity(device, 8, logger);
  }
}

}  // namespace vision
