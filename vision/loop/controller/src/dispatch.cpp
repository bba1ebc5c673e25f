// The input dispatcher: mode digits and command words on "vision", the cart-status line, the
// calibration requests; the mode entry actions and the screen recording restart.

#include <filesystem>

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "protocol/fifo_messages.hpp"
#include "protocol/printable.hpp"
#include "vision/controller.hpp"
#include "vision/logging.hpp"

namespace vision {

namespace {

// An empty string fails, so an empty message never counts as a word. Characters are read as
// unsigned char because the <cctype> tests are undefined for negative values, which bytes above
// 127 would be where char is signed.
bool all_of_class(const std::string& s, int (*test)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!test(c)) return false;
  return true;
}

// Letters only: a digit, space or underscore anywhere makes this false, and dispatch_vision then
// tries the text as mode digits.
bool is_word(const std::string& s) { return all_of_class(s, std::isalpha); }

bool is_tape_mode(std::int64_t m) {
  return m == mode_value(MODE::TAPECALIBRATION_PROJECTION) || m == mode_value(MODE::TAPECALIBRATION_DISTANCE_VERTICAL) ||
         m == mode_value(MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL);
}

}  // namespace

// The "vision" channel goes first because its message may change the mode that decides which
// calibration channel is read. An error there, including one rethrown by reset_all, is logged
// here, and the cart status is still read in the same pass.
void Controller::read_input_pipe_data() {
  if (!input_pipes_procstream) return;
  try {
    dispatch_vision();
  } catch (const std::exception& e) {
    log_error(e);
  }
  dispatch_cart_status();
  // Loaded after dispatch_vision, so a calibration mode entered in this pass has its channel read
  // at once. In other modes the calibration channels are left unread.
  const std::int64_t mode = current_cart_mode.load();
  if (mode == mode_value(MODE::PERSONCALIBRATION)) {
    dispatch_calibration("person_calibration", read_input_pipe_data_person_calibration_timestamp,
                         person_calibration_persondistance);
  } else if (is_tape_mode(mode)) {
    dispatch_calibration("tape_calibration", read_input_pipe_data_tape_calibration_timestamp,
                         tape_calibration_pixeldistance);
  }
}

void Controller::dispatch_vision() {
  const auto answer = input_pipes_procstream->read("vision");
  if (!answer.ret || !answer.entry) return;
  const auto [word, arrival] = *answer.entry;
  // The arrival time identifies a message: the same one read again in a later pass is skipped,
  // while the same word sent again with a new arrival is carried out again.
  if (read_input_pipe_data_vision_timestamp && *read_input_pipe_data_vision_timestamp == arrival) return;

  if (is_word(word)) {
    logger->info("update cartroad_mode to {}", word);
    current_cartroad_mode = word;
    // Noted before the command runs, so a reload or reset that throws is not repeated in every
    // pass. guarded_read does the opposite and notes a message only once it has been applied.
    read_input_pipe_data_vision_timestamp = arrival;
    // Reload and reset act in STANDBY only. In another mode the word is used up without effect,
    // since its arrival is already noted, and it does not run later when STANDBY returns.
    const bool standby = current_cart_mode.load() == mode_value(MODE::STANDBY);
    if (word == enum_text(MODE::EXITVISION)) {
      // Ends the loop in _update at its next test; the pass under way still runs to its end.
      stopped = true;
    } else if (word == enum_text(MODE::RELOAD_CONFIG)) {
      if (standby) {
        conf->readAll();
        publish_records_subfolder();
      }
    } else if (word == enum_text(MODE::RESET_ALL)) {
      if (standby) reset_all();
    }
    return;
  }
  // rollhub's mode digits. More digits than a cart mode can have name no mode and never will:
  // ignored like any other text that is neither a word nor a number.
  const auto value = protocol::parse_mode_digits(word);
  // Neither case notes the arrival, so the message is simply looked at again in the next pass.
  if (!value || *value == current_cart_mode.load()) return;

  logger->info("update current_cart_mode to {}", word);
  // Stored before the entry actions because restart_recording reads the mode from here. If
  // enter_mode throws, the new mode and the noted arrival both stay, so the entry actions are not
  // run again for this message.
  current_cart_mode = *value;
  read_input_pipe_data_vision_timestamp = arrival;
  if (dimwinker) dimwinker->update_cart_mode(*value);
  if (finger) finger->update_cart_mode(*value);
  enter_mode(*value);
  restart_recording();
}

void Controller::reset_all() {
  // Holding the old reader keeps it alive, so a new reader cannot get the same address and the
  // comparison below reliably tells whether it was replaced.
  const auto reader = input_pipes_procstream;
  try {
    _finalize();
    conf->readAll();
    _initialize();
  } catch (const std::exception&) {
    // However far the set-up got, the input channel is read again: a corrected file and
    // the next reset word must still reach a controller whose set-up failed, or only a
    // restart of the host would bring it back.
    if (input_pipes_procstream && input_pipes_procstream == stopped_reader_.lock()) {
      // A failure to make the feed is only logged, so the set-up's own error is the one rethrown
      // below.
      try {
        input_pipes_procstream = make_feed();
      } catch (const std::exception& e) {
        log_error(e);
      }
    }
    // A new reader holds no message yet: what was noted of the old one's is forgotten, as
    // the set-up's last stage would have done.
    if (input_pipes_procstream != reader) {
      read_input_pipe_data_vision_timestamp.reset();
      read_input_pipe_data_cart_status_vision_timestamp.reset();
      read_input_pipe_data_person_calibration_timestamp.reset();
      read_input_pipe_data_tape_calibration_timestamp.reset();
    }
    throw;
  }
}

// Modes without a branch here have no entry action and leave the camera as it is.
void Controller::enter_mode(std::int64_t mode) {
  if (mode == mode_value(MODE::STANDBY)) {
    ensure_camera();
  } else if (mode == mode_value(MODE::MOTORRELEASE)) {
    if (top_flag(*conf, "motor_release_camera_release")) {
      // With vs empty, frame_part takes the no-camera path until a mode that calls ensure_camera
      // is entered.
      if (vs) vs->stop();
      vs = nullptr;
    } else {
      ensure_camera();
    }
  } else if (mode == mode_value(MODE::VISIONFOLLOW) || mode == mode_value(MODE::VISIONMARCH) ||
             mode == mode_value(MODE::PERSONCALIBRATION)) {
    ensure_camera();
    // Following starts afresh on each entry: the previous person and the tracker's and
    // calibrator's state from an earlier run are dropped.
    current_vision_follow_first_trigger = true;
    current_vision_follow_lost = true;
    previous_p = nullptr;
    if (tracker) tracker->reset();
    if (person_caler) person_caler->reset();
  } else if (mode == mode_value(MODE::VISIONTAPE)) {
    ensure_camera();
    // Sent after ensure_camera, so a camera that fails to start throws before the command is
    // written.
    output_pipe("mode_change")->write(std::string(enum_text(CART_MODE_COMMAND::TOVISIONROAD)));
  } else if (is_tape_mode(mode)) {
    ensure_camera();
    if (tape_caler) tape_caler->reset();
  }
}

// A stream that is already there is kept, and its grace period is not started again.
void Controller::ensure_camera() {
  if (!vs) vs = start_camera();
}

// Returns the stream only once started; if start throws, the caller's vs keeps its old value.
std::shared_ptr<parts::Camera> Controller::start_camera() {
  const json& E = loop::camera_entry(*section(*conf, "camera"));
  auto cam = builder_.camera(conf, E, logging::get_child(mainLogger, "vs"));
  cam->start();
  // A new stream gets its grace period before a freeze test may replace it.
  graced_camera_ = cam.get();
  graced_since_ = now();
  return cam;
}

void Controller::publish_records_subfolder() {
  if (records_subfolder_.empty()) return;
  conf->modify("settings", [&](json& s) { s["records_subfolder"] = records_subfolder_; });
}

// The running recording is stopped first in every case, so a mode with no enabled rule, or a
// disabled recorder, ends up with none.
void Controller::restart_recording() {
  builder_.stop_vncrecord(util_logger);
  const auto vnc_section = section(*conf, "vnc2flv");
  const json& vnc = *vnc_section;
  if (!truthy(key(vnc, "enable")) || !top_flag(*conf, "debug")) return;

  const std::int64_t mode = current_cart_mode.load();
  struct Rule {
    const char* name;
    bool (*applies)(std::int64_t);
  };
  // The first rule that is enabled and fits the mode supplies the clipping. In VISIONMARCH, for
  // example, an enabled "person" rule is taken; if it is disabled, no other row fits and nothing
  // is recorded.
  static const Rule rules[] = {
      {"person", [](std::int64_t m) { return m == mode_value(MODE::VISIONFOLLOW) || m == mode_value(MODE::VISIONMARCH); }},
      {"tape", [](std::int64_t m) { return m == mode_value(MODE::VISIONTAPE); }},
      {"standby", [](std::int64_t m) { return m == mode_value(MODE::STANDBY); }},
      {"motor_release", [](std::int64_t m) { return m == mode_value(MODE::MOTORRELEASE); }},
  };
  json clipping = nullptr;
  for (const auto& rule : rules) {
    const json& r = key(vnc, rule.name);
    if (truthy(key(r, "enable")) && rule.applies(mode)) {
      clipping = key(r, "clipping");
      break;
    }
  }
  // Null means that no rule matched, or that the matching one has a null clipping.
  if (clipping.is_null()) return;

  const auto settings = section(*conf, "settings");
  const std::string folder = (std::filesystem::path(key(vnc, "store_location").get<std::string>()) /
                              key(*settings, "records_subfolder").get<std::string>())
                                 .string();
  const pid_t pid = builder_.start_vncrecord(util_logger, folder, mode, key(vnc, "vncpasswd").get<std::string>(),
                                             key(vnc, "preferred_encoding"), clipping, key(vnc, "nice"),
                                             key(vnc, "display"), key(vnc, "fps"), key(vnc, "keyframe"),
                                             key(vnc, "blocksize"));
  builder_.set_affinity(pid, key(vnc, "affinity").get<std::vector<int>>());
}

// Runs apply once per arrival time. Errors from the read or from apply are logged and not passed
// on, so one bad channel does not keep the caller from the next.
void Controller::guarded_read(const std::string& channel, std::optional<std::string>& timestamp,
                              const std::function<void(const std::string& text)>& apply) {
  try {
    const auto answer = input_pipes_procstream->read(channel);
    if (!answer.ret || !answer.entry) return;
    const auto& [text, arrival] = *answer.entry;
    if (timestamp && *timestamp == arrival) return;
    // A message whose application fails is applied again, whole, in the next pass.
    try {
      apply(text);
    } catch (const std::exception& e) {
      log_error(e);
      return;
    }
    timestamp = arrival;
  } catch (const std::exception& e) {
    log_error(e);
  }
}

void Controller::dispatch_cart_status() {
  guarded_read("cart_status_vision", read_input_pipe_data_cart_status_vision_timestamp, [this](const std::string& text) {
    logger->debug("update current_cart_status to {}", protocol::printable(text));
    // Updated first, because the pause value handed to the gesture workers below is read back from
    // it.
    current_cart_status->update(text);
    if (dimwinker) dimwinker->update_pause_status((*current_cart_status)[CART_STATUS::PAUSE]);
    if (finger) finger->update_pause_status((*current_cart_status)[CART_STATUS::PAUSE]);
  });
}

// Only stores the text in pending for the calibration step; a newer message overwrites one still
// waiting there.
void Controller::dispatch_calibration(const std::string& channel, std::optional<std::string>& timestamp,
                                      std::optional<std::string>& pending) {
  guarded_read(channel, timestamp, [&](const std::string& text) {
    pending = text;
    logger->info("update {} to {}", channel, protocol::printable(text));
  });
}

}  // namespace vision
