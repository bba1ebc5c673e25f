/*
 * Measures where a person stands in the picture and turns that into a table of feet rows by
 * distance and a horizontal pixel shift. The table gathers in memory until request 0 stores it,
 * while a shift is stored as soon as it is measured. Each step handles at most one request, then
 * draws the stored and the in-memory values on a copy of the frame and writes it as an image. Rows
 * and columns are held in full-frame coordinates: the window's offset is added when measuring and
 * subtracted when drawing. Request and overlay errors are logged; errors in the later drawing
 * steps reach the caller.
 */
#include "vision/figure_gauger.hpp"

#include "vision/conf_lookup.hpp"
#include "vision/enums.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <stdexcept>

namespace vision {
namespace {

cv::Scalar colour(COLOR c) { return bgr(c).as<cv::Scalar>(); }

// An integer as int() takes it: integers unchanged, reals truncated, texts strictly.
std::int64_t to_int(const json& j) {
  // 12.9 gives 12, -12.9 gives -12 and the text " 7 " gives 7. A boolean, null, list or object
  // falls through to the throw.
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) return trunc_int(j.get<double>());
  if (j.is_string()) return parse_int(j.get<std::string>());
  throw std::invalid_argument(fmt::format("int() argument must be a string or a number, not '{}'", type_name(j)));
}

}  // namespace

PersonCalibrationer::PersonCalibrationer(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_,
                                         std::string conf_d_file_, std::pair<int, int> resolution)
    : w(resolution.first),
      h(resolution.second),
      conf(std::move(conf_)),
      logger(std::move(logger_)),
      conf_d_file(std::move(conf_d_file_)) {
  // This comes last because it needs conf and logger in place. If it throws, no object comes into
  // being.
  reset();
}

void PersonCalibrationer::reset() {
  logger->info("--------------- {}:reset ---------------", "PersonCalibrationer");
  // A mode entered anew tells a lasting failure once more.
  table_saved_told_.clear();
  shift_saved_told_.clear();
  table_told_.clear();
  shift_told_.clear();
  // Pairs that were not saved are lost here. A throw further down leaves the table empty.
  pixels_distances.clear();
  const auto s = section(*conf, "angle_pixels_map_horizontal");
  angle_pixels_map_horizontal_pixel_shift = to_int(key(*s, "pixel_shift"));
  // The column stays 0 when no pair of the table has bearing 0.
  angle_pixels_map_horizontal_centerx_pixel = 0;
  // "index" names the entry in use, and that entry's "value" holds the table text.
  const json& value = key(entry_of(*s, key(*s, "index")), "value");
  if (!value.is_string()) throw std::invalid_argument("the bearing table must be a text");
  // Pairs are column:bearing, so "0:-30,200:0,400:30" gives column 200. The loop does not stop at
  // the first match: with "200:0,210:0" the last one, 210, is kept.
  for (const auto& item : split_at(value.get<std::string>(), ',')) {
    const auto data = split_at(item, ':');
    // A trailing comma yields an empty item, which is refused here too.
    if (data.size() < 2) throw ValueError(fmt::format("bearing table pair '{}' has no ':'", item));
    if (parse_int(data[1]) == 0) angle_pixels_map_horizontal_centerx_pixel = parse_int(data[0]);
  }
}

std::string PersonCalibrationer::_get_map_pixel_distance_string() const {
  // The configured distance keeps its written form: with h = 300, 50 gives "300:50" and 50.0 gives
  // "300:50.0".
  std::string text = fmt::format("{}:{}", h, str_text(key(*section(*conf, "calibration"), "map_shortest_distance")));
  std::int64_t check_distance_pixel = h;
  // The map runs by rising distance, whatever the order of arrival, and a person farther away must
  // have feet higher in the picture, at a smaller row. From h = 300, the rows 250, 260 and 200 at
  // distances 100, 150 and 200 keep 250, skip 260 and keep 200.
  for (const auto& [distance, pixel] : pixels_distances) {
    if (check_distance_pixel > pixel) {
      text += fmt::format(",{}:{}", pixel, distance);
      check_distance_pixel = pixel;
    } else {
      // A skipped pair stays in the map, so it is logged again whenever the text is built, which a
      // full step does at least twice.
      logger->error("NG: ({}, {})", distance, pixel);
    }
  }
  return text;
}

bool PersonCalibrationer::save() {
  const std::string text = _get_map_pixel_distance_string();
  logger->info("SAVE: {}", text);
  // An empty table would otherwise replace the stored one by the shortest-distance pair alone.
  if (pixels_distances.empty()) return true;
  return overlay::rewrite(conf_d_file, {{"distance_pixels_mapping", overlay::table_entry(text)}}, *logger,
                          &table_saved_told_);
}

bool PersonCalibrationer::save2() {
  logger->info("SAVE2: {}", angle_pixels_map_horizontal_pixel_shift);
  // The new section holds the shift alone, so other entries the overlay had in it are dropped.
  return overlay::rewrite(conf_d_file,
                          {{"angle_pixels_map_horizontal", json{{"pixel_shift", angle_pixels_map_horizontal_pixel_shift}}}},
                          *logger, &shift_saved_told_);
}

PersonCalibrationResult PersonCalibrationer::process(const cv::Mat& frame, std::pair<int, int> frame_lefttop_delta,
                                                     std::pair<int, int> full_frame_resolution,
                                                     std::shared_ptr<const FigureMark> person_bbox,
                                                     std::optional<std::string> person_position) {
  PersonCalibrationResult out;
  // The result stays unsettled here, so a request that came with an empty frame remains open.
  if (frame.empty()) return out;
  // Copies of a cv::Mat share their pixels, so drawing without a clone would mark the caller's
  // frame.
  cv::Mat image = frame.clone();
  const auto [delta_x, delta_y] = frame_lefttop_delta;

  std::optional<std::int64_t> request;
  // A request that fails is logged and leaves this block, and the drawing below still takes place.
  try {
    logger->info("{}: {}", person_position ? *person_position : std::string(kNone),
                 person_bbox ? person_bbox->to_string() : std::string(kNone));
    if (person_bbox)
      cv::rectangle(image, cv::Point(person_bbox->startX, person_bbox->startY),
                    cv::Point(person_bbox->endX, person_bbox->endY), colour(COLOR::RED), 3);
    if (person_position) {
      try {
        request = parse_int(*person_position);
      } catch (const std::exception&) {
        out.settled = true;  // a text that is no integer never becomes one: answer it once
        throw;
      }
      const std::int64_t d = *request;
      // Fetches the box only where a branch needs it, so request 0 works with nobody in view. Its
      // throw comes before settled is set, which keeps the request waiting.
      auto person = [&]() -> const FigureMark& {
        if (!person_bbox) throw std::runtime_error(fmt::format("request {}: no person in view", d));
        return *person_bbox;
      };
      if (d > 0) {
        // The right side of an assignment is evaluated first, so a missing person throws before
        // operator[] can create an entry. With endY 200 in a window 40 rows down, row 240 is
        // stored, replacing an earlier one for the same distance.
        pixels_distances[d] = person().endY + delta_y;
        out.personpixels = pixels_distances[d];
        out.persondistance = d;
        out.result = out.settled = true;
      } else if (d == 0) {
        out.personpixels = 0;
        out.persondistance = 0;
        // Two statements rather than one && expression, so that a failed table save does not skip
        // saving the shift.
        const bool stored = save();
        const bool stored2 = save2();
        out.result = stored && stored2;
        out.settled = true;
      } else if (d == -1) {
        // The shift is counted from the bearing-0 column, not from the previous shift, so repeated
        // measurements do not add up. A centre of 330 in a window 10 columns in, with the column
        // at 320, gives 20.
        angle_pixels_map_horizontal_pixel_shift =
            trunc_int(static_cast<double>(person().centerX) + delta_x - angle_pixels_map_horizontal_centerx_pixel);
        out.personpixels = angle_pixels_map_horizontal_pixel_shift;
        out.persondistance = 0;
        out.result = save2();
        out.settled = true;
      } else {
        logger->error("request {} refused: a request is a distance, 0 (save) or -1 (pixel shift)", d);
        out.settled = true;
      }

      const std::string text = std::to_string(d);
      int baseline = 0;
      const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1, 2, &baseline);
      const int textX = trunc_int32((image.cols - size.width) / 2.0);
      // putText takes the lower left corner of the text, so the height is added to centre the
      // digits.
      const int textY = trunc_int32((image.rows + size.height) / 2.0);
      cv::putText(image, text, cv::Point(textX, textY), cv::FONT_HERSHEY_SIMPLEX, 1, colour(COLOR::RED), 3);
    }
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }

  const std::string info1 = datetime_text(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S.%f");
  const std::string info2 = fmt::format("{}-{}", repr(full_frame_resolution), repr(frame_lefttop_delta));
  std::string info3;
  // The table and the shift are read in separate blocks, each with its own told-once state, so
  // that a missing table does not hide the shift. A successful read clears the state, and the next
  // failure is told again.
  try {
    const json doc = overlay::read_overlay(conf_d_file);
    const json& table = key(doc, "distance_pixels_mapping");
    info3 = str_text(key(entry_of(table, key(table, "index")), "value"));
    table_told_.clear();
  } catch (const std::exception& e) {
    overlay::tell_failure(table_told_, conf_d_file, e.what(), *logger);
  }
  try {
    const json doc = overlay::read_overlay(conf_d_file);
    info3 = fmt::format("{} {}", info3, str_text(key(key(doc, "angle_pixels_map_horizontal"), "pixel_shift")));
    shift_told_.clear();
  } catch (const std::exception& e) {
    overlay::tell_failure(shift_told_, conf_d_file, e.what(), *logger);
  }
  const std::string info4 = fmt::format("{} {}", _get_map_pixel_distance_string(), angle_pixels_map_horizontal_pixel_shift);
  logger->info("{}", info4);

  const cv::Scalar yellow = colour(COLOR::YELLOW);
  cv::putText(image, info1, cv::Point(5, 10), cv::FONT_HERSHEY_PLAIN, 0.75, yellow, 1);
  cv::putText(image, info2, cv::Point(5, 20), cv::FONT_HERSHEY_PLAIN, 0.75, yellow, 1);
  cv::putText(image, info3, cv::Point(1, 30), cv::FONT_HERSHEY_PLAIN, 0.5, yellow, 1);
  cv::putText(image, info4, cv::Point(1, 40), cv::FONT_HERSHEY_PLAIN, 0.5, yellow, 1);

  for (const auto& pair : split_at(_get_map_pixel_distance_string(), ',')) {
    const auto fields = split_at(pair, ':');
    if (fields.size() != 2) throw ValueError(fmt::format("distance table pair '{}' is not pixel:distance", pair));
    const std::string infoP = fmt::format("{}:{}", fields[0], fields[1]);
    // Row 300 of the full frame is row 260 of a window 40 rows down. The cast clamps values that
    // do not fit an int.
    const int image_pixelY = cv::saturate_cast<int>(parse_int(fields[0]) - delta_y);
    cv::putText(image, infoP, cv::Point(trunc_int32(image.cols * 3 / 4.0), image_pixelY), cv::FONT_HERSHEY_PLAIN, 1,
                colour(COLOR::BLACK), 1);
    cv::line(image, cv::Point(0, image_pixelY), cv::Point(image.cols, image_pixelY), colour(COLOR::BLACK), 2);
  }

  // With the column at 320, a shift of 20 and a window 10 columns in, the line stands at 330.
  const int centerx_pixel_shift = cv::saturate_cast<int>(angle_pixels_map_horizontal_centerx_pixel +
                                                         angle_pixels_map_horizontal_pixel_shift - delta_x);
  cv::line(image, cv::Point(centerx_pixel_shift, 0), cv::Point(centerx_pixel_shift, image.rows), colour(COLOR::WHITE),
           2);
  cv::putText(image, std::to_string(angle_pixels_map_horizontal_pixel_shift),
              cv::Point(centerx_pixel_shift, trunc_int32(image.rows / 2.0)), cv::FONT_HERSHEY_PLAIN, 1, yellow, 1);

  const json& path = key(*section(*conf, "calibration"), "person_calibration_projected_saved_image");
  if (!path.is_string()) throw std::invalid_argument("'person_calibration_projected_saved_image' must be a text");
  cv::imwrite(path.get<std::string>(), image.clone());

  out.image = image.clone();
  return out;
}

}  // namespace vision
