/*
 * Turns raw camera buffers into resized frames, and supplies the small calculations that go with
 * them: a smoothed arrival rate, a yes-or-no change measure between successive frames, and a
 * fixed-width text form of the capture time. ArrivalRate and DifferenceMeasure carry state from
 * call to call, so they need their calls in frame order. Parsing takes the text as local time and
 * throws ValueError for a wrong shape or an impossible date.
 */
#include "vision/boardcam_frames.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <ctime>

namespace vision::boardcam {

cv::Mat convert_frame(const std::vector<std::uint8_t>& buffer, int camera_width, int camera_height,
                      int resize_width, int resize_height) {
  // The luma rows are followed by half as many rows of interleaved chroma, so 320x240 gives 360
  // rows of 320 bytes, 115200 in all.
  const std::size_t expected = static_cast<std::size_t>(camera_width) * (camera_height * 3 / 2);
  if (camera_width <= 0 || camera_height <= 0 || buffer.size() != expected)
    throw ValueError(fmt::format("cannot reshape array of size {} into shape ({},{})", buffer.size(),
                                 camera_height * 3 / 2, camera_width));
  // Wraps the caller's bytes without copying; the conversion only reads them, and the returned
  // frame has pixels of its own.
  const cv::Mat yuv(camera_height * 3 / 2, camera_width, CV_8UC1, const_cast<std::uint8_t*>(buffer.data()));
  cv::Mat rgb;
  cv::cvtColor(yuv, rgb, cv::COLOR_YUV420sp2RGB);
  cv::Mat frame;
  cv::resize(rgb, frame, cv::Size(resize_width, resize_height), 0, 0, cv::INTER_LINEAR);
  return frame;
}

void ArrivalRate::arrive(time_point now) {
  if (last_) {
    const double interval = std::chrono::duration<double>(now - *last_).count();
    // The first usable interval sets the average, later ones weigh a fifth: 30 per second followed
    // by a 0.05 s gap gives 24 + 4 = 28.
    if (interval > 0) average_ = average_ > 0 ? average_ * 0.8 + 0.2 / interval : 1.0 / interval;
  }
  last_ = now;
}

double ArrivalRate::at(time_point now) const {
  if (!last_) return 0.0;
  const double since = std::chrono::duration<double>(now - *last_).count();
  // Once the wait exceeds the average gap, the rate decays: at 20 per second, 0.5 s of silence
  // reads as 2.
  if (since > 0 && (average_ <= 0 || 1.0 / since < average_)) return 1.0 / since;
  return average_;
}

std::optional<int> DifferenceMeasure::measure(const cv::Mat& frame, const json& camera_conf) {
  std::optional<int> stored;
  const json& dm = camera_conf.at("difference_measure");
  if (truthy(dm.at("enable"))) {
    // Makes the frame its own predecessor, so the gray difference is zero everywhere, even on the
    // first call.
    if (truthy(dm.at("test_verify"))) prev_frame = frame.clone();
    if (prev_frame) {
      cv::Mat pg, cg, dg;
      cv::cvtColor(*prev_frame, pg, cv::COLOR_BGR2GRAY);
      cv::cvtColor(frame.clone(), cg, cv::COLOR_BGR2GRAY);
      cv::absdiff(pg, cg, dg);
      // Strictly greater counts: with a threshold of 10, a difference of 10 becomes 0 and 11
      // becomes 255.
      cv::threshold(dg, dg, dm.at("diff_gray_threshold").get<double>(), 255, cv::THRESH_BINARY);
      prev_gray = pg;
      curr_gray = cg;
      diff_gray = dg;
      total_pixels = static_cast<std::int64_t>(dg.rows) * dg.cols;
      diff_on_pixels = cv::countNonZero(dg);
      diff = diff_on_pixels > 0 ? 1 : 0;
      stored = diff;
    }
  }
  // Kept even while measuring is disabled; the first frame normally has no predecessor and yields
  // no value.
  prev_frame = frame.clone();
  return stored;
}

std::string capture_text(std::chrono::system_clock::time_point t) { return datetime_text(t); }

std::chrono::system_clock::time_point parse_capture_text(const std::string& text) {
  auto fail = [&] {
    return ValueError("time data " + quoted_text(text) + " does not match format '%Y-%m-%d %H:%M:%S.%f'");
  };
  static constexpr const char* kShape = "dddd-dd-dd dd:dd:dd.dddddd";
  if (text.size() != kCaptureTextLength) throw fail();
  for (std::size_t i = 0; i < kCaptureTextLength; ++i) {
    const char c = text[i];
    // With digits assured here, stoi below cannot meet a sign, a blank or an empty field.
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) throw fail();
  }
  auto num = [&](std::size_t pos, std::size_t len) { return std::stoi(text.substr(pos, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. Without these checks mktime would roll
  // 2023-02-29 over into March.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > kDays[tm.tm_mon] ||
      (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    throw fail();
  const std::time_t secs = std::mktime(&tm);
  // -1 is mktime's error value but also the real second before the epoch, hence the exception for
  // that date.
  if (secs == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) throw fail();
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::microseconds(num(20, 6));
}

std::chrono::system_clock::time_point parse_capture_text(const std::u32string& text) {
  std::string narrow;
  // '?' fits no position of the shape, so non-ASCII text is rejected.
  for (char32_t c : text) narrow += c < 128 ? static_cast<char>(c) : '?';
  return parse_capture_text(narrow);
}

}  // namespace vision::boardcam
