/*
 * Turns camera frames into cart mode commands through hand patterns. A pass shrinks the frame, has
 * the detector pick a hand, compares the wrist's distances to lines fitted through finger roots
 * and tips, and names the frame's pattern. That pattern joins a bounded history, and a command may
 * go out once one target fills a larger share of its window than the other. The loop then waits
 * until the newest entries show no pattern, or a timeout resets it. start() must run before the
 * first pass, as it sets the history size and the clocks. Measured values are kept by name, so
 * threshold expressions in the configuration can use them.
 */
#include "vision/gesture_loop.hpp"

#include <fmt/format.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

namespace vision {

namespace {

using Pattern = FINGERS_HAND_PATTERNS;
constexpr int kFont = cv::FONT_HERSHEY_PLAIN;
// The side values in finger_lines() are whole numbers, so this only splits zero from the rest: 1
// gives "L", -1 gives "R", 0 gives "X".
constexpr double kThresh = 1e-9;

cv::Scalar color(COLOR c) { return bgr(c).as<cv::Scalar>(); }

// The names that an expression may not use: they hold no number.
const std::set<std::string, std::less<>>& non_numbers() {
  // lookup() tries this set last, so such a name is reported as not a number instead of as
  // unknown. The transparent comparator lets a string_view be searched without building a string.
  static const std::set<std::string, std::less<>> s{
      "self", "proc", "customized_queue", "_target_found", "follow_target", "marching_target", "found",
      "detector", "time_since_update_with_condiction", "t0", "shm_framebuffer", "shm", "shape", "dtype",
      "packet", "image", "lmList", "most_left", "most_top", "most_right", "most_bottom", "thumb_tip", "wrist",
      "tip", "root", "wrist_root_distances", "root_tip_distances", "wrist_tip_distances", "root_points",
      "tip_points", "root_p1", "root_p2", "tip_p1", "tip_p2", "wrist_p", "yeah_list", "res", "p", "c"};
  return s;
}

// A value written as 3.0 is held as a float and is refused here, as are texts and booleans.
std::int64_t need_int(const json& v, const std::string& what) {
  if (!v.is_number_integer()) throw ValueError(fmt::format("{} must be an integer, not {}", what, repr(v)));
  return v.get<std::int64_t>();
}

// Integers pass as well as floats, so 2 and 2.0 are both accepted.
double need_number(const json& v, const std::string& what) {
  if (!v.is_number()) throw ValueError(fmt::format("{} must be a number, not {}", what, repr(v)));
  return v.get<double>();
}

// Python's l[-n:]: the newest n entries, the whole list for 0, all but the first |n| for n < 0.
template <class T>
std::vector<T> newest(const std::deque<T>& q, std::int64_t n) {
  // With 5 entries, n = 2 starts at 3, n = 9 at 0, n = -2 at 2, and n = -9 at 5, which gives an
  // empty result.
  const auto len = static_cast<std::int64_t>(q.size());
  std::int64_t start = n > 0 ? std::max<std::int64_t>(0, len - n) : std::min(len, -n);
  if (n == 0) start = 0;
  return std::vector<T>(q.begin() + start, q.end());
}

// Negative positions count from the end: with 21 entries, -1 is the last and -21 the first, while
// 21 and -22 throw. A root index that falls below zero therefore wraps to the end of the list.
const LandmarkEntry& entry(const std::vector<LandmarkEntry>& l, std::int64_t k) {
  const auto n = static_cast<std::int64_t>(l.size());
  if (k < -n || k >= n) throw std::out_of_range("list index out of range");
  return l[static_cast<std::size_t>(k < 0 ? k + n : k)];
}

// Slot 0 holds the landmark's id and takes no part. Slots 1 to 3 are x, y and z, with z scaled by
// the image width like x.
double distance3(const LandmarkEntry& a, const LandmarkEntry& b) {
  const double dx = a[1] - b[1], dy = a[2] - b[2], dz = a[3] - b[3];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Plain floating-point division would yield infinity or NaN and carry on, so a zero divisor is
// turned into an exception.
double ratio(double a, double b) {
  if (b == 0) throw ZeroDivisionError("float division by zero");
  return a / b;
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// data() drops the length, so the text behind enum_name must end in a zero byte and outlive this
// call.
const char* pattern_text(FINGERS_HAND_PATTERNS p) { return enum_name(p).data(); }

// The last two figures are d2/d1 and d2/d3, so a zero d1 or d3 throws. For example, i = 1 with
// 100, 50, 125 gives "[1]100,50,125/0.5,0.4".
std::string finger_text(int i, double d1, double d2, double d3) {
  return fmt::format("[{}]{:<.0f},{:<.0f},{:<.0f}/{:<.1f},{:<.1f}", i, d1, d2, d3, ratio(d2, d1), ratio(d2, d3));
}

std::string wrist_text(double wrist_tip_d, double wrist_root_d) {
  return fmt::format("{:.2f}/{:.2f}", wrist_tip_d, wrist_root_d);
}

// The wall clock stamps messages, while the steady clock measures intervals, which a change of
// system time must not disturb. put, person and cart_mode are not assigned here, so the caller has
// to supply them.
GestureIO default_gesture_io() {
  GestureIO io;
  io.now = [] { return std::chrono::system_clock::now(); };
  io.steady = [] { return std::chrono::steady_clock::now(); };
  io.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  io.print = [](const std::string& line) { std::cout << line << std::endl; };
  io.show = [](const cv::Mat& img) {
    cv::imshow("fingers", img);
    // HighGUI draws and handles window events inside waitKey, so without it the picture would not
    // refresh. It can hold the pass for about 5 ms.
    cv::waitKey(5);
  };
  return io;
}

GestureLoop::GestureLoop(std::shared_ptr<Conf> conf_, std::shared_ptr<handDetector> detector_, GestureIO io_)
    : conf(std::move(conf_)), detector(std::move(detector_)), io(std::move(io_)) {
  numbers_["thresh"] = kThresh;
}

// ---- named values ---------------------------------------------------------------------

std::optional<double> GestureLoop::number(const std::string& n) const {
  // The result is empty both for a name that was not stored and for one stored without a value.
  // Callers that dereference it rely on an earlier step having set it.
  auto it = numbers_.find(n);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

// Storing an empty value still makes the name known: lookup() then answers "not a number" instead
// of "unset".
void GestureLoop::set_number(const std::string& n, std::optional<double> v) { numbers_[n] = v; }

// Resolves a name for an expression, with stored values first. These persist between passes, so a
// name not measured in this frame still yields its last value.
expr::Binding GestureLoop::lookup(std::string_view n) const {
  if (auto it = numbers_.find(n); it != numbers_.end())
    return it->second ? expr::Binding::number(*it->second) : expr::Binding::not_number();
  static const std::set<std::string, std::less<>> numeric{
      "image_w", "image_h", "_", "hand_No", "hand_Score", "hand_Area", "hand_HighWidthRatio", "key_point", "d1",
      "d2", "d3", "i", "vx", "vy", "x", "y", "lefty", "righty", "aX", "aY", "bX", "bY", "cX", "cY", "val",
      "is_yeah", "wrist_root_d", "wrist_tip_d", "p_maxsize", "c_maxsize", "p_mincunt", "c_mincunt", "p_count",
      "c_count", "p_ratio", "c_ratio", "fps"};
  // The two flags are read straight from the members, so code that changes them need not store a
  // copy.
  if (n == "waiting4leaving") return expr::Binding::number(waiting4leaving ? 1 : 0);
  if (n == "_is_target_found") return expr::Binding::number(_is_target_found ? 1 : 0);
  if (numeric.count(n)) return expr::Binding::unset();
  if (non_numbers().count(n)) return expr::Binding::not_number();
  return {};
}

// ---- configuration -------------------------------------------------------------------

std::shared_ptr<const json> GestureLoop::section(const char* key) const {
  // The shared pointer keeps the section alive while the caller reads from it.
  auto s = conf->get(key);
  if (!s) throw std::out_of_range(fmt::format("configuration has no '{}' section", key));
  return s;
}

// Walks down the keys, so {"hand", "timeout"} reads finger.hand.timeout, and a missing key throws.
// The result is a copy because the section may be released on return.
json GestureLoop::finger_at(std::initializer_list<const char*> path) const {
  const auto s = section("finger");
  const json* j = s.get();
  for (const char* k : path) j = &j->at(k);
  return *j;
}

// A missing key throws; it does not count as false.
bool GestureLoop::fwc_flag(const char* key) const {
  const auto s = section("figurer_with_constrains");
  return truthy(s->at("finger_hand_modechange_within_person_in_standby").at(key));
}

std::string GestureLoop::name() const {
  const json n = finger_at({"hand", "name"});
  return n.is_string() ? n.get<std::string>() : repr(n);
}

// Status messages are arrays of name, text and time, while commands go through the same put as
// bare strings, so a receiver can tell them apart by type.
void GestureLoop::put_status(const std::string& text) {
  io.put(json::array({name(), text, datetime_text(io.now())}));
}

// Entries run from oldest to newest, as frame_pass() appends at the back.
std::string GestureLoop::history_text() const {
  std::string s = "[";
  for (std::size_t k = 0; k < customized_queue.size(); ++k) {
    if (k) s += ", ";
    s += pattern_text(customized_queue[k]);
  }
  return s + "]";
}

// After the history come its length, its capacity and the waiting flag, so 3 entries out of 5 show
// as "3/5/" and then the flag.
std::string GestureLoop::status_text(const char* head) const {
  return fmt::format("({}){}[{}]{}/{}/{}/{}", io.cart_mode(), head, pattern_text(_target_found), history_text(),
                     customized_queue.size(), customized_queue_size, bool_text(waiting4leaving));
}

// Corners 0 to 3 serve as left, top, right and bottom. With a scale of 2, a corner at 300 becomes
// 150. prepare() must have set the scale for this frame first.
double GestureLoop::person_at(int corner) const {
  // The box comes in pixels of the full frame; the pass works on the downsized one.
  return io.person(corner) / scale;
}

// ---- start-up and the pass -----------------------------------------------------------

void GestureLoop::start() {
  waiting4leaving = false;
  _is_target_found = false;
  _target_found = Pattern::NONE;
  // The size is tested while still signed, since -1 cast to size_t would become a huge capacity
  // and the history would grow without bound.
  const std::int64_t size = need_int(finger_at({"hand", "customized_queue_size"}), "customized_queue_size");
  if (size < 0) throw ValueError("customized_queue_size must not be negative");
  customized_queue.clear();
  customized_queue_size = static_cast<std::size_t>(size);
  put_status(status_text(""));
  // Both clocks start here, so the first timeout and the first debug interval count from start-up.
  time_since_update_with_condiction = io.steady();
  t0 = io.steady();
}

// prepare() uses the detector directly, so a pass should run only after this returned true.
bool GestureLoop::detector_ready() {
  if (detector && detector->mediapipe_spec) return true;
  io.put(json::array({name(), "NOMP", datetime_text(io.now())}));
  return false;
}

void GestureLoop::prepare(const cv::Mat& frame) {
  // Assigning a cv::Mat shares its pixels, so without downsizing the person box is drawn into the
  // caller's frame.
  image = frame;
  const double s = need_number(finger_at({"downsize_scale"}), "downsize_scale");
  // Reset on each pass because person_at() divides by it. Only factors above 1 resize: 2 turns
  // 1280x720 into 640x360, while 0.5 leaves the frame as it is.
  scale = 1.0;
  if (s > 1) {
    const int w = trunc_int32(image.cols / s), h = trunc_int32(image.rows / s);
    cv::Mat small;
    cv::resize(image, small, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    image = small;
    scale = s;
  }
  if (fwc_flag("enable")) {
    const cv::Point lt(trunc_int32(person_at(0)), trunc_int32(person_at(1)));
    const cv::Point rb(trunc_int32(person_at(2)), trunc_int32(person_at(3)));
    cv::rectangle(image, lt, rb, color(COLOR::CYAN), 3);
  }
  // Stored after the resize, so expressions in these names follow the image that the landmarks are
  // measured on.
  set_number("image_h", image.rows);
  set_number("image_w", image.cols);
  set_number("_", image.channels());
  // A frame without an accepted hand must enter the history as NONE, since release_test() waits
  // for exactly that.
  found = Pattern::NONE;
  const json hsv = finger_at({"hsv_offset"});
  // The returned image can be a new one when a colour shift applies, so it replaces the working
  // image before more is drawn.
  auto hands = detector->findHands(image, truthy(finger_at({"draw_hands"})), hsv);
  image = hands.img;
  // This is -1 when no hand was accepted. findPosition() then returns an empty landmark list,
  // which frame_pass() reads as "no hand".
  set_number("hand_No", hands.handNo);
  auto pos = detector->findPosition(image, hands.handNo, truthy(finger_at({"draw_position"})));
  lmList = std::move(pos.lmList);
  set_number("hand_Score", pos.hand_Score);
}

// Needs at least one landmark, as the search for extremes starts from the first. Results go to
// members and named numbers, which the later steps of the pass read.
void GestureLoop::measure_hand(const std::vector<LandmarkEntry>& landmarks) {
  lmList = landmarks;
  // Extremes: the first in landmark order wins a tie.
  const LandmarkEntry *l = &lmList[0], *t = &lmList[0], *r = &lmList[0], *b = &lmList[0];
  for (const auto& e : lmList) {
    if (e[1] < (*l)[1]) l = &e;
    if (e[2] < (*t)[2]) t = &e;
    if (e[1] > (*r)[1]) r = &e;
    if (e[2] > (*b)[2]) b = &e;
  }
  // The entries are copied because the pointers lead into lmList, which the next pass replaces,
  // while dispatch() may need the box later.
  most_left = *l, most_top = *t, most_right = *r, most_bottom = *b;
  const int height = (*b)[2] - (*t)[2], width = (*r)[1] - (*l)[1];
  // A box 200 high and 100 wide gives an area of 20000 and a ratio of 2. The cast comes before the
  // product so that it is not computed in int.
  set_number("hand_Area", static_cast<double>(height) * width);
  // This lies outside the try block, so a hand of zero width ends the whole pass, not just the
  // hand steps.
  if (width == 0) throw ZeroDivisionError("division by zero");
  set_number("hand_HighWidthRatio", static_cast<double>(height) / width);

  // From here on an error ends only the hand steps of the pass.
  try {
    cv::rectangle(image, cv::Point((*l)[1], (*t)[2]), cv::Point((*r)[1], (*b)[2]), color(COLOR::RED), 2);
    thumb_tip = entry(lmList, need_int(finger_at({"hand", "idss1"}), "idss1"));
    cv::circle(image, cv::Point((*thumb_tip)[1], (*thumb_tip)[2]), 3, color(COLOR::GREEN), cv::FILLED, 3);
    wrist = entry(lmList, 0);
    cv::circle(image, cv::Point((*wrist)[1], (*wrist)[2]), 3, color(COLOR::GREEN), cv::FILLED, 3);

    // Emptied for each frame because the test after the loop compares their lengths with the
    // number of configured fingers.
    wrist_root_distances.clear(), root_tip_distances.clear(), wrist_tip_distances.clear();
    root_points.clear(), tip_points.clear();
    const json idss2 = finger_at({"hand", "idss2"});
    if (!idss2.is_array()) throw ValueError("idss2 must be a list, not " + repr(idss2));
    const std::int64_t back = need_int(finger_at({"hand", "root_backid"}), "root_backid");
    const int n = static_cast<int>(idss2.size());
    const int H = image.rows;
    // This is the top-level debug switch. The debug window depends on another one, inside the
    // finger section.
    const bool debug = conf->get("debug") && truthy(*conf->get("debug"));
    for (int i = 0; i < n; ++i) {
      const std::int64_t key_point = need_int(idss2.at(static_cast<std::size_t>(i)), "idss2 entry");
      set_number("i", i);
      set_number("key_point", static_cast<double>(key_point));
      const LandmarkEntry tip = entry(lmList, key_point);
      const LandmarkEntry root = entry(lmList, key_point - back);
      if (!(root[2] < H)) continue;  // a root on or below the bottom edge: the finger is not seen
      tip_points.emplace_back(tip[1], tip[2]);
      root_points.emplace_back(root[1], root[2]);
      const double d1 = distance3(*wrist, root), d2 = distance3(root, tip), d3 = distance3(*wrist, tip);
      set_number("d1", d1), set_number("d2", d2), set_number("d3", d3);
      wrist_root_distances.push_back(d1), root_tip_distances.push_back(d2), wrist_tip_distances.push_back(d3);
      // Rows are stacked upwards from the bottom edge: with H = 480 and four fingers, the first is
      // at 380 and the last at 440.
      cv::putText(image, finger_text(i, d1, d2, d3), cv::Point(0, H - 20 - 20 * (n - i)), kFont, 1.5, color(COLOR::YELLOW), 1);
      if (debug) {
        cv::circle(image, cv::Point(tip[1], tip[2]), 3, color(COLOR::BLUE), cv::FILLED);
        cv::circle(image, cv::Point(root[1], root[2]), 3, color(COLOR::MAGENTA), cv::FILLED);
      }
    }
    // One skipped finger ends the hand steps and leaves the pattern NONE. Later code picks tips by
    // position, so a shorter list would make it compare the wrong fingers.
    if (static_cast<int>(tip_points.size()) != n || static_cast<int>(root_points.size()) != n) return;
    // Must come before pattern_test(), which reads the is_yeah value and the two wrist distances
    // stored here.
    finger_lines();
    pattern_test();
  } catch (const std::exception& e) {
    // An error raised before a pattern was set leaves it NONE, and the pass goes on to the history
    // and the status message.
    io.print(e.what());
  }
}

// Fits a line through the roots, notes on which side of it each tip lies, derives is_yeah from
// these sides, and then measures how far the wrist is from the root line and the tip line.
void GestureLoop::finger_lines() {
  const int image_w = image.cols, H = image.rows;
  const int n = static_cast<int>(tip_points.size());
  if (n < 2) throw ValueError(fmt::format("a finger line needs two points or more, not {}", n));
  // A line through the points: its heights at x = 0 and x = image_w, in single precision.
  auto fit = [&](const std::vector<cv::Point>& pts, const char* which) {
    cv::Vec4f line;
    // fitLine yields a unit direction (vx, vy) and a point (x, y) on the line. The tip fit runs
    // second, so these names end up holding the tip line's values.
    cv::fitLine(pts, line, cv::DIST_L2, 0, 0.01, 0.01);
    const float vx = line[0], vy = line[1], x = line[2], y = line[3];
    set_number("vx", vx), set_number("vy", vy), set_number("x", x), set_number("y", y);
    // For direction (0.8, 0.6) through (100, 200) and a width of 640, the heights are 200 - 75 =
    // 125 on the left and 200 + 405 = 605 on the right.
    const float lefty_f = ((-x) * vy) / vx + y;
    const float righty_f = ((static_cast<float>(image_w) - x) * vy) / vx + y;
    // A vertical line has vx = 0, and the float division then gives infinity or NaN without an
    // error. This must be caught before the conversion to int.
    if (!std::isfinite(lefty_f) || !std::isfinite(righty_f))
      throw ValueError(fmt::format("the {} line is vertical: cannot convert float infinity to integer", which));
    const int lefty = trunc_int32(lefty_f), righty = trunc_int32(righty_f);
    set_number("lefty", lefty), set_number("righty", righty);
    return std::pair<int, int>(lefty, righty);
  };
  const auto [root_l, root_r] = fit(root_points, "root");
  const cv::Point root_p1(0, root_l), root_p2(image_w - 1, root_r);
  yeah_list.clear();
  for (int i = 0; i < n; ++i) {
    const std::int64_t aX = 0, aY = root_l, bX = image_w - 1, bY = root_r;
    const std::int64_t cX = tip_points[static_cast<std::size_t>(i)].x, cY = tip_points[static_cast<std::size_t>(i)].y;
    // The sign of this cross product tells the tip's side. For a level root line at y = 100 and bX
    // = 639, a tip at y = 160 gives 38340, "L", and one at y = 40 gives -38340, "R". The 64-bit
    // type leaves room for the large heights of steep lines.
    const std::int64_t val = (bX - aX) * (cY - aY) - (bY - aY) * (cX - aX);
    const std::string res = val >= kThresh ? "L" : val <= -kThresh ? "R" : "X";
    set_number("i", i);
    set_number("aX", aX), set_number("aY", aY), set_number("bX", bX), set_number("bY", bY);
    set_number("cX", cX), set_number("cY", cY), set_number("val", static_cast<double>(val));
    yeah_list.push_back(res);
    cv::putText(image, fmt::format("[{}]{}", i, res), cv::Point(0, H - 100 - 20 * (n - i)), kFont, 1.5,
                color(COLOR::YELLOW), 1);
  }
  bool is_yeah = false;
  // Only the first three tips count: the first two must share a side and the third must differ. R,
  // R, L passes and R, R, R does not; with fewer than three tips the answer is no.
  if (yeah_list.size() >= 3) is_yeah = yeah_list[0] == yeah_list[1] && yeah_list[2] != yeah_list[0];
  set_number("is_yeah", is_yeah ? 1 : 0);
  cv::line(image, root_p2, root_p1, color(COLOR::MAGENTA), 1);
  const auto [tip_l, tip_r] = fit(tip_points, "tip");
  const cv::Point tip_p1(0, tip_l), tip_p2(image_w - 1, tip_r);
  cv::line(image, tip_p2, tip_p1, color(COLOR::BLUE), 1);
  const cv::Point2d w((*wrist)[1], (*wrist)[2]);
  // Distance from the wrist to the endless line through a and b: the cross product divided by the
  // length of ab. For a = (0, 100), b = (639, 100) and a wrist at y = 400 it is 639 * 300 / 639 =
  // 300.
  auto line_distance = [&](cv::Point a, cv::Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return std::abs(dx * (a.y - w.y) - dy * (a.x - w.x)) / std::sqrt(dx * dx + dy * dy);
  };
  set_number("wrist_root_d", line_distance(root_p1, root_p2));
  set_number("wrist_tip_d", line_distance(tip_p1, tip_p2));
}

// The expression is evaluated anew at each call through lookup(), so a limit that names image_w
// follows the width of the current working image.
double GestureLoop::threshold(const char* pattern, const char* measure, const char* bound) {
  const json text = finger_at({"hand", "constrain", pattern, measure, bound});
  if (!text.is_string())
    throw expr::ExprError(fmt::format("finger.hand.constrain.{}.{}.{} must be an expression text, not {}", pattern,
                                      measure, bound, repr(text)));
  return expr::evaluate(text.get<std::string>(), [this](std::string_view n) { return lookup(n); });
}

void GestureLoop::pattern_test() {
  const bool is_yeah = *number("is_yeah") != 0;
  const double tip_d = *number("wrist_tip_d"), root_d = *number("wrist_root_d");
  const Pattern candidate = is_yeah ? Pattern::YEAH : tip_d >= root_d ? Pattern::PALMOPENDOWN : Pattern::CLENCHEDFIST;
  const char* key = candidate == Pattern::YEAH ? "yeah" : candidate == Pattern::PALMOPENDOWN ? "palmopendown" : "clenchedfist";
  const double area = *number("hand_Area"), hw = *number("hand_HighWidthRatio");
  // Both limits are exclusive, and evaluation stops at the first failure. Only the candidate's own
  // limits are tried, so a failed candidate leaves the pattern NONE without testing another.
  if (threshold(key, "area", "min") < area && area < threshold(key, "area", "max") &&
      threshold(key, "high_width_ratio", "min") < hw && hw < threshold(key, "high_width_ratio", "max"))
    found = candidate;
  cv::putText(image, wrist_text(tip_d, root_d), cv::Point(0, image.rows - 20), kFont, 1,
              color(COLOR::YELLOW), 1);
}

// Uses only values set before the try block in measure_hand() or by prepare(), so it also works
// when the finger steps ended early. A missing score is shown as 0.
void GestureLoop::hand_texts() {
  const int h = (*most_bottom)[2] - (*most_top)[2], w = (*most_right)[1] - (*most_left)[1];
  const auto y = color(COLOR::YELLOW);
  cv::putText(image, fmt::format("[{}]{:.2f}%", *number("hand_No"), number("hand_Score").value_or(0) * 100),
              cv::Point(0, 20), kFont, 1.5, y, 1);
  cv::putText(image, fmt::format("{:<d}/{:<d}", h, image.rows), cv::Point(0, 40), kFont, 1.5, y, 1);
  cv::putText(image, fmt::format("{:<d}/{:<d}", w, image.cols), cv::Point(0, 60), kFont, 1.5, y, 1);
  cv::putText(image, fmt::format("{:<d}/{:<.2f}", static_cast<std::int64_t>(*number("hand_Area")),
                                 *number("hand_HighWidthRatio")),
              cv::Point(0, 80), kFont, 1.5, y, 1);
}

void GestureLoop::pattern_mark() {
  const char* mark = found == Pattern::NONE           ? "-"
                     : found == Pattern::PALMOPENDOWN ? "W"
                     : found == Pattern::CLENCHEDFIST ? "O"
                                                      : "Y";
  cv::putText(image, mark, cv::Point(0, image.rows), kFont, 2, color(COLOR::YELLOW), 2);
}

// Runs one frame in a fixed order: measure, record, report, then either wait for release or look
// for a new command.
void GestureLoop::frame_pass(const cv::Mat& frame) {
  prepare(frame);
  const bool hand = !lmList.empty();
  if (hand) measure_hand(std::vector<LandmarkEntry>(lmList));
  if (hand) hand_texts();
  pattern_mark();
  // A capacity of 0 turns the history off, so it stays empty.
  if (customized_queue_size == 0) customized_queue.clear();
  else {
    // NONE is recorded too, so frames without a pattern push older hits out. With a capacity of 5,
    // the sixth entry drops the oldest.
    customized_queue.push_back(found);
    while (customized_queue.size() > customized_queue_size) customized_queue.pop_front();
  }
  put_status(status_text(""));
  // While waiting, neither the beep nor a new command is considered, so a gesture held for many
  // frames acts once.
  if (waiting4leaving) {
    release_test();
  } else {
    if (truthy(finger_at({"detected_beep"})) &&
        (found == Pattern::PALMOPENDOWN || found == Pattern::CLENCHEDFIST || found == Pattern::YEAH))
      io.put(std::string(enum_text(CART_MODE_COMMAND::BEEPTWICE)));
    // history_counts() stores the winning target that dispatch() then reads.
    if (history_counts()) dispatch();
  }
  // Runs last because it replaces the working image with a resized one.
  if (truthy(finger_at({"debug"}))) debug_view();
}

// Compares the shares of the follow and marching patterns in their own windows and stores the
// winner in _target_found. Returns false when there is no winner.
bool GestureLoop::history_counts() {
  const std::int64_t least = need_int(finger_at({"hand", "min_pattern_entry_count_size"}), "min_pattern_entry_count_size");
  if (static_cast<std::int64_t>(customized_queue.size()) < least) return false;
  const json follow = finger_at({"hand", "cart_action", "follow"});
  const json marching = finger_at({"hand", "cart_action", "marching"});
  // The action's setting names a pattern, and the count limits are read from that pattern's
  // constraints.
  auto count_setting = [&](const json& action, const char* key) {
    if (!action.is_string()) throw ValueError("a cart action must be a pattern text, not " + repr(action));
    return need_int(finger_at({"hand", "constrain"}).at(action.get<std::string>()).at(key), key);
  };
  const std::int64_t p_maxsize = count_setting(follow, "max_entry_count_size");
  const std::int64_t c_maxsize = count_setting(marching, "max_entry_count_size");
  const std::int64_t p_mincunt = count_setting(follow, "min_entry_count_size");
  const std::int64_t c_mincunt = count_setting(marching, "min_entry_count_size");
  set_number("p_maxsize", static_cast<double>(p_maxsize)), set_number("c_maxsize", static_cast<double>(c_maxsize));
  set_number("p_mincunt", static_cast<double>(p_mincunt)), set_number("c_mincunt", static_cast<double>(c_mincunt));
  // A text other than those tested here leaves the target as it was. If it has not been set at
  // all, counting throws at the first history entry.
  if (follow == "palmopendown") follow_target = Pattern::PALMOPENDOWN;
  if (marching == "clenchedfist") marching_target = Pattern::CLENCHEDFIST;
  else if (marching == "yeah") marching_target = Pattern::YEAH;
  auto count = [&](std::int64_t window, const std::optional<Pattern>& target, const char* which) {
    std::int64_t k = 0;
    for (Pattern e : newest(customized_queue, window)) {
      if (!target) throw ValueError(fmt::format("name '{}' is not defined", which));
      if (e == *target) ++k;
    }
    return k;
  };
  const std::int64_t p_count = count(p_maxsize, follow_target, "follow_target");
  const std::int64_t c_count = count(c_maxsize, marching_target, "marching_target");
  set_number("p_count", static_cast<double>(p_count)), set_number("c_count", static_cast<double>(c_count));
  // The divisor is the configured window, not the number of entries present: 3 hits in a window of
  // 5 give 0.6 even if the history holds just 3. With a minimum of 4, the same 3 hits give 0.
  const double p_ratio = p_count >= p_mincunt ? ratio(static_cast<double>(p_count), static_cast<double>(p_maxsize)) : 0;
  set_number("p_ratio", p_ratio);
  const double c_ratio = c_count >= c_mincunt ? ratio(static_cast<double>(c_count), static_cast<double>(c_maxsize)) : 0;
  set_number("c_ratio", c_ratio);
  // A strictly larger share wins, so 0.6 against 0.4 picks the follow target. A tie, including 0
  // against 0, picks neither.
  if (p_ratio > c_ratio) {
    _target_found = *follow_target;
    _is_target_found = true;
    return true;
  }
  if (c_ratio > p_ratio) {
    _target_found = *marching_target;
    _is_target_found = true;
    return true;
  }
  _is_target_found = false;
  return false;
}

void GestureLoop::dispatch() {
  // The history can still favour a target in a frame without a hand, so the box drawn is that of
  // the last hand measured.
  if (!most_left || !most_top || !most_right || !most_bottom) throw ValueError("name 'most_left' is not defined");
  cv::rectangle(image, cv::Point((*most_left)[1], (*most_top)[2]), cv::Point((*most_right)[1], (*most_bottom)[2]),
                color(COLOR::BLACK), 1);
  // In follow mode the follow pattern returns to standby and the marching pattern switches to
  // marching. In marching mode only the marching pattern acts, by returning to standby.
  if (io.cart_mode() == static_cast<int>(MODE::STANDBY)) {
    standby_arm();
  } else if (io.cart_mode() == static_cast<int>(MODE::VISIONFOLLOW)) {
    if (_target_found == follow_target) issue(CART_MODE_COMMAND::TOSTANDBY, "<<SB", "<<SB");
    else if (_target_found == marching_target) issue(CART_MODE_COMMAND::TOVISIONMARCH, "<<MARCH", "<<MARCH");
  } else if (io.cart_mode() == static_cast<int>(MODE::VISIONMARCH)) {
    if (_target_found == marching_target) issue(CART_MODE_COMMAND::TOSTANDBY, "<<SB", "<<SB");
  }
}

void GestureLoop::standby_arm() {
  if (fwc_flag("enable")) {
    const double L = (*most_left)[1], T = (*most_top)[2], R = (*most_right)[1], B = (*most_bottom)[2];
    const double cx = (L + R) / 2, cy = (T + B) / 2;
    // whole_within sets the first verdict, and the two tests below can raise it to true but not
    // lower it, so one enabled test that passes is enough. For a person from 100 to 300 across and
    // 50 to 400 down, a hand from 80 to 160 and 100 to 200 is not wholly inside, but its centre
    // (120, 150) is.
    if (fwc_flag("whole_within"))
      _is_target_found = L > person_at(0) && R < person_at(2) && T > person_at(1) && B < person_at(3);
    else
      _is_target_found = false;
    if (fwc_flag("center_in") && person_at(0) < cx && cx < person_at(2) && person_at(1) < cy && cy < person_at(3))
      _is_target_found = true;
    // Tests the middle of the hand's lower edge, where center_in tests the middle of the box.
    if (fwc_flag("undercenter_in") && person_at(0) < cx && cx < person_at(2) && person_at(1) < B && B < person_at(3))
      _is_target_found = true;
    // Leaving here does not set the waiting flag, so the next frame can try again.
    if (!_is_target_found) return;
  }
  if (_target_found == follow_target) issue(CART_MODE_COMMAND::TOVISIONFOLLOW, "<<FL", "<<FL");
  else if (_target_found == marching_target) issue(CART_MODE_COMMAND::TOVISIONMARCH, "<<MARCH", "<<MARCH");
}

void GestureLoop::issue(CART_MODE_COMMAND command, const char* head, const char* mark) {
  // Leaves a gap between the beep put by frame_pass() and the command. It holds up the pass for
  // 0.2 seconds.
  if (truthy(finger_at({"detected_beep"}))) io.sleep(0.2);
  io.put(std::string(enum_text(command)));
  // Sent before the waiting flag is raised, so this message still shows its old value.
  put_status(fmt::format("({}){}{}/{}/{}/{}", io.cart_mode(), head, history_text(), customized_queue.size(),
                         customized_queue_size, bool_text(waiting4leaving)));
  cv::putText(image, mark, cv::Point(25, image.rows), kFont, 2, color(COLOR::YELLOW), 2);
  // Restarts the period after which timeout_test() gives up waiting.
  time_since_update_with_condiction = io.steady();
  waiting4leaving = true;
}

// With n = 3, the three newest entries must all be NONE before new commands are allowed. For n = 0
// the whole history must be free of patterns.
void GestureLoop::release_test() {
  const std::int64_t n = need_int(finger_at({"hand", "min_pattern_leave_count_size"}), "min_pattern_leave_count_size");
  if (static_cast<std::int64_t>(customized_queue.size()) < n) return;
  for (Pattern e : newest(customized_queue, n))
    if (e != Pattern::NONE) return;
  // Cleared before the status so the message shows no target, while the waiting flag in it is
  // still the old one.
  _target_found = Pattern::NONE;
  put_status(status_text(">>"));
  cv::putText(image, ">>", cv::Point(25, image.rows), kFont, 2, color(COLOR::YELLOW), 2);
  time_since_update_with_condiction = io.steady();
  waiting4leaving = false;
}

void GestureLoop::debug_view() {
  const auto now = io.steady();
  // The stored value is the number of seconds since the previous view, so 20 views a second give
  // 0.05.
  set_number("fps", seconds_between(t0, now));
  t0 = io.steady();
  cv::putText(image, fmt::format("{:d}/{:.2f}", io.cart_mode(), *number("fps")), cv::Point(image.cols / 2, image.rows),
              kFont, 1.5, color(COLOR::YELLOW), 2);
  // Divides both sides: 2 halves the picture, a value below 1 enlarges it, and 0 throws in
  // ratio().
  const double s = need_number(finger_at({"debug_vncwindow_downsize_scale"}), "debug_vncwindow_downsize_scale");
  const int w = trunc_int32(ratio(image.cols, s)), h = trunc_int32(ratio(image.rows, s));
  cv::Mat shown;
  cv::resize(image, shown, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  image = shown;
  io.show(image);
}

// The time counts from start-up or from the last command, release or reset. With a limit of 10,
// exactly 10 seconds does nothing and 10.1 resets.
void GestureLoop::timeout_test() {
  const double limit = need_number(finger_at({"hand", "timeout"}), "timeout");
  if (!(seconds_between(time_since_update_with_condiction, io.steady()) > limit)) return;
  customized_queue.clear();
  _target_found = Pattern::NONE;
  waiting4leaving = false;
  put_status(status_text(">>0"));
  // Restarted even if no command was pending, so an idle loop resets and reports once per period,
  // not at every call.
  time_since_update_with_condiction = io.steady();
}

}  // namespace vision
