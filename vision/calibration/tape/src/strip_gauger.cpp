/*
 * Turns tape on the floor, and operator requests, into camera projection settings. The constructor
 * reads the colour limits and calls reset, which loads the projection rectangle and two pixel
 * tables from the configuration. For each frame, process picks one step by mode, and that step
 * fills a shared Step with the marked image, the projected view and the success flag. The
 * rectangle and the two tables are saved to an overlay file, not to the running configuration, so
 * a reset returns to the old values until the configuration is read again; floor grid edits go to
 * both.
 */
#include "vision/strip_gauger.hpp"

#include "vision/conf_lookup.hpp"
#include "vision/enums.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vision {
namespace {

// The sections under these names have an "index" entry that names the sub-entry holding the
// "value" in use.
constexpr const char* kRectSection = "camera_projection_rect_points";
constexpr const char* kVerticalSection = "camera_projection_distance_pixels_mapping";
constexpr const char* kHorizontalSection = "camera_projection_horizontal_length_pixels_mapping";
constexpr const char* kSurfaceSection = "camera_projection_surface_location_pixels_mapping";

cv::Scalar colour(COLOR c) { return bgr(c).as<cv::Scalar>(); }

std::string text_of(const json& j, const std::string& name) {
  if (!j.is_string()) throw std::invalid_argument(fmt::format("'{}' must be a text, not {}", name, type_name(j)));
  return j.get<std::string>();
}

// An array as its printed form: the values in square brackets, separated by blanks.
std::string array_text(const std::vector<std::int64_t>& v) {
  return "[" + fmt::format("{}", fmt::join(v, " ")) + "]";
}

// "pixel:value" pairs joined by ","; fields after the second are ignored.
void parse_table(const json& value, std::vector<std::int64_t>& pixels, std::vector<std::int64_t>& values) {
  const std::string text = text_of(value, "value");
  // Pairs are collected in locals and moved out after the last one has parsed, so text that throws
  // halfway leaves the caller's two arrays unchanged and equally long.
  std::vector<std::int64_t> p, v;
  for (const auto& pair : split_at(text, ',')) {
    const auto fields = split_at(pair, ':');
    // "15:30:45" passes and gives 15 and 30. An empty piece, as after the final comma of "1:1,",
    // has no second field and fails the whole table.
    if (fields.size() < 2) throw ValueError(fmt::format("table pair '{}' has no ':'", pair));
    p.push_back(parse_int(fields[0]));
    v.push_back(parse_int(fields[1]));
  }
  pixels = std::move(p);
  values = std::move(v);
}

// Inverse of parse_table: {120, 80} with {50, 100} gives "120:50,80:100". Order and duplicates are
// kept; empty or unequal arrays give an empty text.
std::string table_text(const std::vector<std::int64_t>& pixels, const std::vector<std::int64_t>& values) {
  if (pixels.size() != values.size() || pixels.empty()) return "";
  std::string out;
  for (std::size_t k = 0; k < pixels.size(); ++k) out += fmt::format("{}{}:{}", k ? "," : "", pixels[k], values[k]);
  return out;
}

std::uint8_t to_u8(const json& j, const std::string& name) {
  const double d = number(j, name);
  // The range test is negated so that NaN, for which both comparisons are false, is refused too.
  // The upper bound is below 256 because the cast drops the fraction: 255.9 becomes 255.
  if (!(d >= 0 && d < 256)) throw ValueError(fmt::format("'{}' = {} does not fit into 0..255", name, str_text(j)));
  return static_cast<std::uint8_t>(d);
}

std::int16_t to_i16(const json& j, const std::string& name) {
  // Whole numbers are read directly as 64-bit values, others go through trunc_int. The range check
  // comes before the narrowing cast, which would otherwise wrap a large value silently.
  const std::int64_t v = j.is_number_integer() ? j.get<std::int64_t>() : trunc_int(number(j, name));
  if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
    throw ValueError(fmt::format("'{}' = {} does not fit into 16 bits", name, v));
  return static_cast<std::int16_t>(v);
}

int px(std::int64_t v) { return cv::saturate_cast<int>(v); }

std::string points_text(const std::vector<cv::Point>& points) {
  std::string out = "[";
  for (std::size_t i = 0; i < points.size(); ++i) out += fmt::format("{}[{}, {}]", i ? ", " : "", points[i].x, points[i].y);
  return out + "]";
}

// True for a whole-number position only. A text such as "130,85" is meant for the floor grid, so
// the two table steps treat it as no request.
bool is_request_pair(std::optional<std::int64_t> t_pixel, const std::optional<json>& t_position) {
  return t_pixel.has_value() && t_position.has_value() && t_position->is_number_integer();
}

// The table-edit part of the vertical and horizontal steps: the first entry whose pixel
// equals the request takes the requested value.
void apply_table_request(spdlog::logger& logger, std::int64_t t_pixel, std::int64_t t_position,
                         const std::vector<std::int64_t>& pixels, std::vector<std::int64_t>& values) {
  logger.info("{}", t_pixel);
  logger.info("{}", t_position);
  std::vector<std::int64_t> positions;
  for (std::size_t k = 0; k < pixels.size(); ++k)
    if (pixels[k] == t_pixel) positions.push_back(static_cast<std::int64_t>(k));
  logger.info("{}", repr(positions));
  // A pixel that is not in the table changes nothing. The second test is needed because the
  // callers compare the two lengths only after this call, so the index may lie past the end of the
  // values.
  if (positions.empty() || static_cast<std::size_t>(positions[0]) >= values.size()) return;
  // With pixels {40, 40} and values {1, 2}, a request of 40 and 9 gives {9, 2}.
  values[static_cast<std::size_t>(positions[0])] = t_position;
  logger.info("{}", array_text(pixels));
  logger.info("{}", array_text(values));
}

}  // namespace

// ---- drawing ----------------------------------------------------------------------------------

void draw_text(cv::Mat& img, const std::string& text, cv::Point2d uv_top_left, cv::Scalar color, double fontScale,
               int thickness, int fontFace, std::optional<cv::Scalar> outline_color, double line_spacing) {
  std::vector<std::string> lines = split_at(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // a final line break adds no line
  const double lines_count = static_cast<double>(lines.size());
  cv::Point2d anchor = uv_top_left;
  // Each line is measured and placed on its own; the anchor carries the vertical position from one
  // line to the next.
  for (const auto& line : lines) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(line, fontFace, fontScale, thickness, &baseline);
    // The anchor's x is the middle of the line, not its left edge.
    double x = anchor.x - size.width / 2.0;
    // putText takes the bottom-left corner of the text, so the height is added to get from the
    // line's top to its baseline.
    double y = anchor.y + size.height;
    if (x + size.width > img.cols)
      x = img.cols - size.width;
    else if (x < 0)
      x = 0;
    // Only a line whose baseline falls below the image moves up, by the advance of the whole
    // block. With height 10, spacing 1.5, three lines, 300 rows and a start at 280, the baselines
    // 290, 305 and 320 become 290, 260 and 275.
    if (y > img.rows) y = y - size.height * line_spacing * lines_count;
    const cv::Point origin(trunc_int32(x), trunc_int32(y));
    // The thicker outline has to be drawn first, so that the text on top leaves just its rim
    // visible.
    if (outline_color) cv::putText(img, line, origin, fontFace, fontScale, *outline_color, 3 * thickness, cv::LINE_AA);
    cv::putText(img, line, origin, fontFace, fontScale, color, thickness, cv::LINE_AA);
    // The anchor moves on from its own value, not from the corrected y, so pulling one line up
    // does not shift the next.
    anchor.y += size.height * line_spacing;
  }
}

// ---- state ------------------------------------------------------------------------------------

TapeCalibrationer::TapeCalibrationer(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_,
                                     std::string conf_d_file_, std::pair<int, int> resolution)
    : w(resolution.first),
      h(resolution.second),
      conf(std::move(conf_)),
      logger(std::move(logger_)),
      conf_d_file(std::move(conf_d_file_)) {
  // The colour limits are read here and not in reset, so a changed preset needs a new calibrator.
  // They stay JSON values; their 0..255 range is checked when projection_step uses them.
  json* limits[] = {&color1_H_min, &color1_H_max, &color1_S_min, &color1_S_max, &color1_V_min, &color1_V_max};
  const char* names[] = {"H_min", "H_max", "S_min", "S_max", "V_min", "V_max"};
  for (std::size_t i = 0; i < 6; ++i) {
    // The "color1" entry of the calibration section names the preset, which is then looked up in
    // the "color" section.
    const std::string preset = index_text(key(*section(*conf, "calibration"), "color1"));
    *limits[i] = key(key(*section(*conf, "color"), preset), names[i]);
  }
  // Comes last because it uses conf and logger. If it throws, no calibrator is constructed.
  reset();
}

// Loads the rectangle, then the vertical table, then the horizontal one. An exception on the way
// leaves the parts not yet reached as they were. Table edits made by a step are lost here unless
// the configuration has been read again since.
void TapeCalibrationer::reset() {
  logger->info("--------------- {}:reset ---------------", "TapeCalibrationer");
  // A mode entered anew tells a lasting failure once more.
  overlay_told_.clear();
  request_told_.clear();
  {
    const auto s = section(*conf, kRectSection);
    const json& index = key(*s, "index");
    const json& value = key(key(*s, index_text(index)), "value");
    logger->info("{}: {}", str_text(index), str_text(value));
    if (!value.is_array() || value.empty()) throw ValueError("the projection rectangle must be a list of points");
    // The first point sets the length that all others must have. A first entry that is not a list
    // gives 0, which the check in the loop refuses. Whether there are eight numbers in total is
    // checked later, in process_projected_frame.
    const std::size_t dims = value.at(0).is_array() ? value.at(0).size() : 0;
    cv::Mat rect(static_cast<int>(value.size()), static_cast<int>(dims), CV_32F);
    for (std::size_t r = 0; r < value.size(); ++r) {
      if (!value[r].is_array() || value[r].size() != dims || dims == 0)
        throw ValueError("the projection rectangle's points must be lists of equal length");
      for (std::size_t c = 0; c < dims; ++c)
        rect.at<float>(static_cast<int>(r), static_cast<int>(c)) = static_cast<float>(number(value[r][c], "value"));
    }
    // Assigned only once the matrix is filled, so a bad point leaves the previous rectangle in
    // use.
    camera_projection_rect = rect;
  }
  // Loads one table in the same way as the rectangle: "index" selects the entry, and its "value"
  // text is parsed. Both arrays change together or not at all.
  auto table = [&](const char* name, std::vector<std::int64_t>& pixels, std::vector<std::int64_t>& values) {
    const auto s = section(*conf, name);
    const json& index = key(*s, "index");
    const json& value = key(key(*s, index_text(index)), "value");
    logger->info("{}: {}", str_text(index), str_text(value));
    parse_table(value, pixels, values);
    logger->info("{}", array_text(pixels));
    logger->info("{}", array_text(values));
  };
  table(kVerticalSection, pixelsV, distancesV);
  table(kHorizontalSection, pixelsH, distancesH);
}

std::string TapeCalibrationer::_get_vertical_map_pixel_distance_string() const {
  return table_text(pixelsV, distancesV);
}

std::string TapeCalibrationer::_get_horizontal_map_pixel_distance_string() const {
  return table_text(pixelsH, distancesH);
}

// Stretches the area inside the four corners over a w by h image, whatever the size of the input
// frame. The corners must come as top-left, top-right, bottom-right, bottom-left, matching dst
// below.
cv::Mat TapeCalibrationer::process_projected_frame(const cv::Mat& image, const cv::Mat& rect) {
  cv::Mat src;
  // The stored rectangle holds floats, while projection_step passes whole-number corners;
  // converting lets both through.
  rect.convertTo(src, CV_32F);
  if (src.total() * static_cast<std::size_t>(src.channels()) != 8)
    throw std::invalid_argument("the projection needs four (x, y) corners");
  // Regroups the eight numbers into four two-channel elements, so that the data can be read as
  // Point2f below.
  src = src.reshape(2, 4);
  // The targets are the last pixel positions, w - 1 and h - 1, not the sizes. A rectangle covering
  // a whole 640 by 480 frame, ending at (639, 479), therefore maps onto itself.
  const cv::Point2f dst[4] = {{0.0f, 0.0f},
                              {static_cast<float>(w - 1), 0.0f},
                              {static_cast<float>(w - 1), static_cast<float>(h - 1)},
                              {0.0f, static_cast<float>(h - 1)}};
  const cv::Mat matrix = cv::getPerspectiveTransform(src.ptr<cv::Point2f>(), dst);
  M = matrix;
  cv::Mat out;
  // Parts of the rectangle that lie outside the frame come out black.
  cv::warpPerspective(image.clone(), out, matrix, cv::Size(w, h));
  return out;
}

// ---- the step ---------------------------------------------------------------------------------

TapeCalibrationResult TapeCalibrationer::process(const cv::Mat& frame_resized, std::optional<std::int64_t> tape_cal_mode,
                                                 std::optional<std::int64_t> t_pixel, std::optional<json> t_position) {
  Step s;
  // An empty frame ends the pass before any image file is written.
  if (frame_resized.empty()) return {};
  // A JSON null counts as no position, so the steps need to test only whether one is present.
  if (t_position && t_position->is_null()) t_position.reset();

  // The time stamp goes on a separate copy, so it shows neither in the displayed image nor in the
  // input of the steps.
  cv::Mat image_frame_resized = frame_resized.clone();
  s.info = datetime_text(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S.%f");
  cv::putText(image_frame_resized, s.info, cv::Point(5, 20), cv::FONT_HERSHEY_PLAIN, 1, colour(COLOR::YELLOW), 1);
  // Written before a step runs; if the path is absent from the configuration, the pass throws here
  // and no calibration data is changed.
  cv::imwrite(text_of(key(*section(*conf, "calibration"), "original_saved_image"), "original_saved_image"),
              image_frame_resized);
  // Starts black, so the debug view has something to stack under the mask when no projection is
  // made.
  s.image_projected = cv::Mat::zeros(frame_resized.rows, frame_resized.cols, CV_8UC(frame_resized.channels()));
  s.image_resized = frame_resized.clone();

  // With no mode, or a mode other than these three, no step runs: the result is not a success and
  // the image is a plain copy of the frame.
  auto is = [&](MODE m) { return tape_cal_mode && *tape_cal_mode == static_cast<std::int64_t>(m); };
  if (is(MODE::TAPECALIBRATION_PROJECTION))
    projection_step(frame_resized, s);
  else if (is(MODE::TAPECALIBRATION_DISTANCE_VERTICAL))
    vertical_step(frame_resized, t_pixel, t_position, s);
  else if (is(MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL))
    horizontal_step(frame_resized, t_pixel, t_position, s);

  // Only projection_step makes a debug image. It gives it as many rows as the display image, which
  // hconcat requires.
  const auto debug = conf->get("tape_calibration_more_debug");
  if (debug && truthy(*debug) && s.tape_calibration_more_debug_image)
    cv::hconcat(s.image_resized, *s.tape_calibration_more_debug_image, s.image_resized);
  cv::imwrite(text_of(key(*section(*conf, "calibration"), "original_resized_saved_image"),
                      "original_resized_saved_image"),
              s.image_resized);
  // The clone gives the caller pixels that are not shared with the Step.
  return {s.result, s.image_resized.clone()};
}

// Reports a failed write through the return value as well as the log, so the steps can withhold
// success. The log line is repeated on each failed call, unlike the overlay's.
bool TapeCalibrationer::save_projected_image(const cv::Mat& image) {
  const std::string path =
      text_of(key(*section(*conf, "calibration"), "projected_saved_image"), "projected_saved_image");
  if (cv::imwrite(path, image)) return true;
  logger->error("cannot write the image '{}'", path);
  return false;
}

// Finds the tape inside the search trapezoid, orders its four corners and stores them as
// the projection rectangle with the two centre ratios.
void TapeCalibrationer::projection_step(const cv::Mat& frame_resized, Step& s) {
  cv::Mat white_mask;
  // The same matrix first holds the HSV image and, after inRange, the one-channel mask. The tape
  // colour is whatever the preset says, despite the name.
  cv::cvtColor(s.image_resized.clone(), white_mask, cv::COLOR_BGR2HSV);
  const cv::Scalar lower_white(to_u8(color1_H_min, "H_min"), to_u8(color1_S_min, "S_min"), to_u8(color1_V_min, "V_min"));
  const cv::Scalar upper_white(to_u8(color1_H_max, "H_max"), to_u8(color1_S_max, "S_max"), to_u8(color1_V_max, "V_max"));
  // A pixel must lie within all three ranges, ends included. A preset whose H_min is above its
  // H_max matches nothing, since the range does not wrap round.
  cv::inRange(white_mask, lower_white, upper_white, white_mask);

  {
    const auto cal = section(*conf, "calibration");
    // The ratio is measured up from the bottom: 0.75 with a height of 480 puts the trapezoid's
    // upper edge at row 120.
    const int roi_height = trunc_int32((1 - number(key(*cal, "roi_bottom_up_ratio"), "roi_bottom_up_ratio")) * h);
    // Half the width of the upper edge: a ratio of 0.5 with a width of 640 gives 160, so the edge
    // runs from column 160 to 480. The bottom edge works the same way.
    const int upper_half =
        trunc_int32(number(key(*cal, "roi_upper_center_side_ratio"), "roi_upper_center_side_ratio") * w / 2);
    const int bottom_half =
        trunc_int32(number(key(*cal, "roi_buttom_center_side_ratio"), "roi_buttom_center_side_ratio") * w / 2);
    const double half_w = w / 2.0;
    const int a1 = trunc_int32(half_w - upper_half), b1 = trunc_int32(half_w + upper_half);
    const int a2 = trunc_int32(half_w - bottom_half), b2 = trunc_int32(half_w + bottom_half);
    // The lower edge follows the frame's own height, while the other measures use w and h. For a
    // frame of another size the ratios must be chosen with that in mind.
    const int H = white_mask.rows;
    const std::vector<std::vector<cv::Point>> polygons{{{a2, H}, {b2, H}, {b1, roi_height}, {a1, roi_height}}};
    cv::Mat polygons_mask = cv::Mat::zeros(white_mask.size(), white_mask.type());
    cv::fillPoly(polygons_mask, polygons, cv::Scalar(255));
    cv::bitwise_and(white_mask, polygons_mask, white_mask);
    // The outline is drawn on the display image after the mask was made, so its red lines cannot
    // be taken for tape.
    cv::polylines(s.image_resized, polygons, true, colour(COLOR::RED), 1);
  }

  // The guarded stretch: a return ends it without a usable outline, an error is logged.
  auto outline_and_store = [&] {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(white_mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    std::vector<double> areas;
    for (const auto& c : contours) areas.push_back(cv::contourArea(c));
    // Sorts indices instead of the contours themselves, largest area first; contours of equal area
    // keep the order in which they were found.
    std::vector<std::size_t> order(contours.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });
    // No matching colour in the trapezoid is a normal outcome and ends quietly, with nothing
    // logged.
    if (order.empty()) return;
    const std::vector<cv::Point>& c = contours[order[0]];
    cv::drawContours(s.image_resized, std::vector<std::vector<cv::Point>>{c}, -1, colour(COLOR::WHITE), 3);
    const cv::Moments m = cv::moments(c);
    // The area moment m00 is 0 for a contour without area, such as a single pixel, hence the
    // checked division.
    const int cX = trunc_int32(checked_div(m.m10, m.m00));
    const int cY = trunc_int32(checked_div(m.m01, m.m00));
    // Area and length are measured along the centres of the border pixels: a square with corners
    // at 300 and 320 gives area 400 and length 80, though it covers 21 by 21 pixels.
    const std::int64_t area = trunc_int(cv::contourArea(c));
    const std::int64_t peri = trunc_int(cv::arcLength(c, true));
    s.info = fmt::format("{}/{}", peri, area);
    logger->info("{}", s.info);
    cv::putText(s.image_resized, s.info, cv::Point(cX, cY), cv::FONT_HERSHEY_COMPLEX_SMALL, 1, colour(COLOR::CYAN), 1,
                cv::LINE_AA);
    auto limit = [&](const char* name) { return number(key(*section(*conf, "calibration"), name), name); };
    // The bounds are exclusive: an area or length equal to its limit is refused. The limits are
    // read anew from the configuration on each pass.
    const bool accepted = limit("min_area") < static_cast<double>(area) &&
                          static_cast<double>(area) < limit("max_area") &&
                          limit("min_arcLength") < static_cast<double>(peri) &&
                          static_cast<double>(peri) < limit("max_arcLength");
    if (!accepted) return;

    const cv::Point first_point = c.front();
    cv::circle(s.image_resized, first_point, 10, colour(COLOR::MAGENTA), -1);
    std::vector<cv::Point> approx;
    // The tolerance grows with the outline, so near and far tape are simplified alike: a ratio of
    // 0.02 on a length of 1000 allows 20 pixels of deviation.
    cv::approxPolyDP(c, approx, limit("preprocess_approxpolydp_epsilon_ratio") * static_cast<double>(peri), true);
    logger->info("{}", points_text(approx));
    cv::drawContours(s.image_resized, std::vector<std::vector<cv::Point>>{approx}, -1, colour(COLOR::RED), 1);
    // The corner ordering below indexes exactly four points, so any other shape is given up here.
    if (approx.size() != 4) return;

    // Corners: the two leftmost points make the left pair, the higher of them is top-left;
    // of the right pair the one farther from top-left is bottom-right.
    std::vector<cv::Point> xSorted = approx;
    std::stable_sort(xSorted.begin(), xSorted.end(), [](const cv::Point& a, const cv::Point& b) { return a.x < b.x; });
    std::vector<cv::Point> leftMost{xSorted[0], xSorted[1]};
    const std::vector<cv::Point> rightMost{xSorted[2], xSorted[3]};
    std::stable_sort(leftMost.begin(), leftMost.end(), [](const cv::Point& a, const cv::Point& b) { return a.y < b.y; });
    const cv::Point tl = leftMost[0], bl = leftMost[1];
    // For (12, 288), (130, 40), (281, 41) and (395, 290), the left pair gives top-left (130, 40)
    // and bottom-left (12, 288). The distances from top-left are about 151 and 364, so (395, 290)
    // is bottom-right.
    const double D0 = cv::norm(cv::Point2d(tl) - cv::Point2d(rightMost[0]));
    const double D1 = cv::norm(cv::Point2d(tl) - cv::Point2d(rightMost[1]));
    const cv::Point br = D0 > D1 ? rightMost[0] : rightMost[1];
    const cv::Point tr = D0 > D1 ? rightMost[1] : rightMost[0];
    std::vector<cv::Point> corners{tl, tr, br, bl};
    logger->info("[{}, {}]", first_point.x, first_point.y);
    logger->info("{}", points_text(corners));

    for (const auto& p : {first_point, tl, tr, br, bl}) cv::circle(s.image_resized, p, 5, colour(COLOR::BLUE), -1);
    const std::pair<const char*, cv::Point> labels[] = {{"0", first_point}, {"1", tl}, {"2", tr}, {"3", br}, {"4", bl}};
    for (const auto& [text, p] : labels)
      cv::putText(s.image_resized, text, p, cv::FONT_HERSHEY_COMPLEX_SMALL, 2, colour(COLOR::RED), 2);
    // The contour's starting point replaces top-left when it lies further left. The corners logged
    // and labelled above are those before this change.
    if (first_point.x < corners[0].x) corners[0] = first_point;

    // With the corners of the example above, the top centre is 205, the bottom centre 203 and the
    // camera centre 204; each is cut to a whole column. In a frame 400 wide that stores the ratio
    // 0.51.
    const int top_center_x = trunc_int32((corners[1].x + corners[0].x) / 2.0);
    const int bottom_center_x = trunc_int32((corners[2].x + corners[3].x) / 2.0);
    const int camera_center_x = trunc_int32((top_center_x + bottom_center_x) / 2.0);
    const int H = s.image_resized.rows;
    cv::line(s.image_resized, {top_center_x, 0}, {top_center_x, H}, cv::Scalar(242, 243, 244), 1);
    cv::line(s.image_resized, {bottom_center_x, 0}, {bottom_center_x, H}, cv::Scalar(249, 249, 243), 1);
    cv::line(s.image_resized, {camera_center_x, 0}, {camera_center_x, H}, cv::Scalar(255, 255, 255), 1);

    // An integer matrix makes the stored corners whole numbers in the JSON.
    cv::Mat corner_array(4, 2, CV_32S);
    for (int i = 0; i < 4; ++i) {
      corner_array.at<std::int32_t>(i, 0) = corners[static_cast<std::size_t>(i)].x;
      corner_array.at<std::int32_t>(i, 1) = corners[static_cast<std::size_t>(i)].y;
    }
    const overlay::Members members{
        {kRectSection, overlay::table_entry(NumpyEncoder::encode(corner_array))},
        {"camera_projection_basis_center_ratio", 0.5},
        {"camera_basis_center_ratio", static_cast<double>(camera_center_x) / s.image_resized.cols},
    };
    // A failed save has logged its error; the projected view is then not made.
    if (!overlay::rewrite(conf_d_file, members, *logger, &overlay_told_)) return;
    // Uses the unmarked frame and the corners just found, because camera_projection_rect still
    // holds the old rectangle until a reset after a reload.
    s.image_projected = process_projected_frame(frame_resized.clone(), corner_array);
    s.result = save_projected_image(s.image_projected.clone());
  };
  // An error in here costs only this pass's result: it is logged, and the debug view below is
  // still built.
  try {
    outline_and_store();
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }

  const auto debug = conf->get("tape_calibration_more_debug");
  if (debug && truthy(*debug)) {
    cv::Mat mask3, projected = s.image_projected, stack, resized;
    // The mask becomes three-channel because vconcat needs both images to have the same type and
    // width.
    cv::cvtColor(white_mask, mask3, cv::COLOR_GRAY2BGR);
    // The projected view is w wide, the mask as wide as the frame: match them before stacking.
    if (projected.cols != mask3.cols)
      cv::resize(projected, projected, cv::Size(mask3.cols, projected.rows), 0, 0, cv::INTER_LINEAR);
    cv::vconcat(mask3, projected, stack);
    // Mask and view together are squeezed to half the display image's width and its full height:
    // for a 640 by 480 frame the joined image becomes 960 by 480.
    cv::resize(stack.clone(), resized, cv::Size(s.image_resized.cols / 2, s.image_resized.rows), 0, 0,
               cv::INTER_LINEAR);
    s.tape_calibration_more_debug_image = resized;
  }
}

void TapeCalibrationer::vertical_step(const cv::Mat& frame_resized, std::optional<std::int64_t> t_pixel,
                                      const std::optional<json>& t_position, Step& s) {
  // Replaces the display image with the projected view, so the table's rows count in projected
  // pixels, not in those of the frame.
  s.image_resized = process_projected_frame(frame_resized.clone(), camera_projection_rect);
  logger->info("{}", array_text(pixelsV));
  logger->info("{}", array_text(distancesV));
  if (is_request_pair(t_pixel, t_position))
    apply_table_request(*logger, *t_pixel, t_position->get<std::int64_t>(), pixelsV, distancesV);
  // Comes after the edit, so with unequal lengths a request may already have changed the value in
  // memory, but nothing is drawn or saved.
  if (pixelsV.size() != distancesV.size() || pixelsV.empty()) return;

  for (std::size_t k = 0; k < pixelsV.size(); ++k) {
    const int row = px(pixelsV[k]);
    const std::string label = fmt::format("{}:{}", pixelsV[k], distancesV[k]);
    // The label's y is its baseline; at row 0 the text would lie above the image, so it is moved
    // down to 13.
    cv::putText(s.image_resized, label, cv::Point(5, row == 0 ? row + 13 : row), cv::FONT_HERSHEY_PLAIN, 1,
                colour(COLOR::YELLOW), 1);
    cv::line(s.image_resized, {0, row}, {s.image_resized.cols, row}, colour(COLOR::YELLOW), 1);
  }
  const std::string text = _get_vertical_map_pixel_distance_string();
  logger->info("SAVE: {}", text);
  // Saves on every pass that gets here, with or without a request. After a reset without a reload,
  // the next pass therefore writes the old table back over an edit.
  const bool stored =
      overlay::rewrite(conf_d_file, {{kVerticalSection, overlay::table_entry(text)}}, *logger, &overlay_told_);
  // Kept as a statement of its own, not chained with &&, so the image is written even when the
  // overlay could not be saved.
  const bool written = save_projected_image(s.image_resized.clone());
  s.result = stored && written;
}

void TapeCalibrationer::horizontal_step(const cv::Mat& frame_resized, std::optional<std::int64_t> t_pixel,
                                        const std::optional<json>& t_position, Step& s) {
  s.image_resized = process_projected_frame(frame_resized.clone(), camera_projection_rect);
  // One mode serves two kinds of calibration; the section's "enable" entry chooses between them on
  // each pass.
  if (truthy(key(*section(*conf, kSurfaceSection), "enable")))
    floor_grid_step(t_pixel, t_position, s);
  else
    horizontal_length_step(t_pixel, t_position, s);
}

void TapeCalibrationer::floor_grid_step(std::optional<std::int64_t> t_pixel, const std::optional<json>& t_position,
                                        Step& s) {
  // Must stay alive to the end of the function: table and cell below are references into it.
  const auto sec = section(*conf, kSurfaceSection);
  auto axis = [&](const char* name) {
    const json& a = key(*sec, name);
    if (!a.is_array()) throw std::invalid_argument(fmt::format("'{}' must be a list", name));
    std::vector<std::int16_t> out;
    for (const auto& v : a) out.push_back(to_i16(v, name));
    return out;
  };
  const std::vector<std::int16_t> horizontal = axis("horizontal_axis_pixels");
  const std::vector<std::int16_t> vertical = axis("vertical_axis_pixels");
  const std::string index = index_text(key(*sec, "index"));
  const json& table = key(key(*sec, index), "value");

  // The table must be a regular rows x columns x members array of at least (x, y) per cell.
  if (!table.is_array() || table.empty() || !table[0].is_array() || table[0].empty() || !table[0][0].is_array())
    throw ValueError("the floor grid table must be a rows x columns x [x, y] list");
  // The first row and the first cell set the shape that the loop demands of all the others.
  const std::size_t rows = table.size(), cols = table[0].size(), members = table[0][0].size();
  if (members < 2) throw ValueError("a floor grid cell needs x and y");
  std::vector<std::int16_t> cells;  // 16-bit copy for drawing, rows x cols x (x, y)
  for (const auto& row : table) {
    if (!row.is_array() || row.size() != cols) throw ValueError("the floor grid table is not regular");
    for (const auto& cell : row) {
      if (!cell.is_array() || cell.size() != members) throw ValueError("the floor grid table is not regular");
      // Members beyond x and y must fit into 16 bits as well, but are not kept for drawing.
      for (std::size_t k = 0; k < members; ++k) {
        const std::int16_t v = to_i16(cell[k], "value");
        if (k < 2) cells.push_back(v);
      }
    }
  }
  // The axes may be longer than the table but not shorter, as the drawing loop indexes them by row
  // and column. A table with 3 columns uses the first three of 5 pixels.
  if (rows > vertical.size() || cols > horizontal.size())
    throw std::out_of_range("the floor grid table has more rows or columns than its axis pixels");

  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      const cv::Point position(horizontal[j], vertical[i]);
      // Row by row numbering: with 5 columns, row 1 and column 2 give 7, whose x and y are at 14
      // and 15 in cells.
      const std::size_t n = i * cols + j;
      draw_text(s.image_resized, fmt::format("{}\n{}\n{}", n, cells[2 * n], cells[2 * n + 1]), position,
                colour(COLOR::BLUE), 0.3, 1, cv::FONT_HERSHEY_SIMPLEX, std::nullopt);
      cv::circle(s.image_resized, position, 3, colour(COLOR::RED), -1);
    }

  // Without a pixel and a text containing a comma there is nothing to store, and the step ends
  // without success, unlike the table steps, which save regardless.
  if (!t_pixel || !t_position || !t_position->is_string() ||
      t_position->get<std::string>().find(',') == std::string::npos) {
    // Forgets the last refusal, so the same bad request is logged again if it returns after a pass
    // without it.
    request_told_.clear();
    return;
  }
  const std::string position_text = t_position->get<std::string>();
  logger->info("{}", *t_pixel);
  logger->info("{}", position_text);
  // Numbers run row by row over the table's own columns, as the labels show them. A refused
  // request stays pending and comes back every pass: it is told once.
  if (*t_pixel < 0) {
    const std::string refusal = fmt::format("grid point {} rejected: grid point numbers are not negative", *t_pixel);
    // The position text is part of what is compared, so the same point number with another
    // position counts as a new refusal.
    if (request_told_.tell(refusal + "\n" + position_text)) logger->error("{}", refusal);
    return;
  }
  request_told_.clear();
  const auto n = static_cast<std::int64_t>(cols);
  // Undoes the numbering of the labels: with 5 columns, 7 gives row 1 and column 2. In a table of
  // 4 rows, 20 gives row 4 and is dropped by the next check without a log line.
  const std::int64_t r = *t_pixel / n, c = *t_pixel % n;
  if (r >= static_cast<std::int64_t>(rows)) return;
  const json& cell = table[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  logger->info("{}:{}", *t_pixel, repr(cell));

  // Both numbers are read before the cell changes: a bad text leaves the table as it was.
  const auto pieces = split_at(position_text, ',');
  const std::int64_t x = parse_int(pieces.at(0));
  const std::int64_t y = parse_int(pieces.at(1));
  // Starts from a copy of the cell so that any members after x and y survive the change.
  json changed = cell;
  changed[0] = x;
  changed[1] = y;
  // Unlike the pixel tables, the grid is read from the running configuration on each pass, so the
  // change must go there for the next pass to draw it.
  conf->modify(kSurfaceSection, [&](json& section_value) {
    section_value.at(index).at("value").at(static_cast<std::size_t>(r)).at(static_cast<std::size_t>(c)) = changed;
  });
  logger->info("SAVE: {}:{}", *t_pixel, repr(changed));

  // Fetched again after the change, so that the whole table with the new cell goes to the overlay.
  const json new_table = key(key(*section(*conf, kSurfaceSection), index), "value");
  const bool stored =
      overlay::rewrite(conf_d_file, {{kSurfaceSection, overlay::table_entry(new_table)}}, *logger, &overlay_told_);
  // The labels were drawn before the change, so this image still shows the cell's old position.
  const bool written = save_projected_image(s.image_resized.clone());
  s.result = stored && written;
}

// Follows the order of vertical_step: edit, compare lengths, draw, save. Here the table's pixels
// are columns of the projected view.
void TapeCalibrationer::horizontal_length_step(std::optional<std::int64_t> t_pixel,
                                               const std::optional<json>& t_position, Step& s) {
  logger->info("{}", array_text(pixelsH));
  logger->info("{}", array_text(distancesH));
  if (is_request_pair(t_pixel, t_position))
    apply_table_request(*logger, *t_pixel, t_position->get<std::int64_t>(), pixelsH, distancesH);
  if (pixelsH.size() != distancesH.size() || pixelsH.empty()) return;

  // Needs a non-empty table, which the check above ensures.
  const std::int64_t largest = *std::max_element(pixelsH.begin(), pixelsH.end());
  for (std::size_t k = 0; k < pixelsH.size(); ++k) {
    const int column = px(pixelsH[k]);
    const std::string label = fmt::format("{}:{}", pixelsH[k], distancesH[k]);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(label, cv::FONT_HERSHEY_PLAIN, 1, 1, &baseline);
    // Each label sits one text height below the one before, starting at the fourth, so that labels
    // of close columns do not cover each other.
    const int y = (static_cast<int>(k) + 4) * size.height;
    // The outer labels are kept inside the image. With labels 60 wide, column 0 starts at 0,
    // column 320 is centred from 290, and the largest column, 639, starts at 579 and ends at its
    // line.
    const int x = pixelsH[k] == 0 ? 0 : pixelsH[k] == largest ? column - size.width : column - size.width / 2;
    cv::putText(s.image_resized, label, cv::Point(x, y), cv::FONT_HERSHEY_PLAIN, 1, colour(COLOR::YELLOW), 1);
    cv::line(s.image_resized, {column, 0}, {column, s.image_resized.rows}, colour(COLOR::YELLOW), 1);
  }
  const std::string text = _get_horizontal_map_pixel_distance_string();
  logger->info("SAVE: {}", text);
  const bool stored =
      overlay::rewrite(conf_d_file, {{kHorizontalSection, overlay::table_entry(text)}}, *logger, &overlay_told_);
  // As in vertical_step, the image is written whether or not the table was stored, and success
  // needs both.
  const bool written = save_projected_image(s.image_resized.clone());
  s.result = stored && written;
}

}  // namespace vision
