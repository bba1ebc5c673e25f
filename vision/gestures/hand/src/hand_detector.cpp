/*
 * Finds hands with a named backend and converts the chosen one to pixel landmarks. findHands() may
 * shift the frame's colours, runs the backend and picks the largest hand whose area lies within
 * the configured limits. It keeps the raw results in the object, and findPosition() reads them, so
 * the index passed there must come from the latest findHands() call. Without a backend, the first
 * returns -1 and the second an empty position.
 */
#include "vision/hand_detector.hpp"

#include "vision/enums.hpp"
#include "vision/expr.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace vision {

namespace {

// The caller must hold the returned pointer for as long as it uses references into the section.
std::shared_ptr<const json> section_at(const std::shared_ptr<Conf>& conf, const std::string& key) {
  auto held = conf->get(key);
  if (!held) throw std::out_of_range(fmt::format("configuration has no '{}' section", key));
  return held;
}

}  // namespace

handDetector::handDetector(std::shared_ptr<Conf> conf_, bool mode_, int maxHands_, double detectionCon_,
                           double trackCon_)
    : conf(std::move(conf_)), mode(mode_), maxHands(maxHands_), detectionCon(detectionCon_), trackCon(trackCon_) {
  // Stays in force when the finger section or its backend key is missing; a backend that is not a
  // text throws.
  backend = "builtin";
  if (auto finger = conf->get("finger"); finger && finger->is_object() && finger->contains("backend")) {
    const json& b = finger->at("backend");
    if (!b.is_string()) throw ValueError("finger backend must be a text, not " + repr(b));
    backend = b.get<std::string>();
  }
  mediapipe_spec = platform::hands::find_backend(backend);
  // Without a backend the detector stays empty, which findHands() reports as no hand.
  if (!mediapipe_spec) return;
  platform::hands::Options o;
  o.static_image_mode = mode;
  o.max_num_hands = maxHands;
  o.min_detection_confidence = detectionCon;
  o.min_tracking_confidence = trackCon;
  hands = platform::hands::make_detector(backend, o);
}

cv::Mat handDetector::add_hsv_offset(const cv::Mat& image, const json& hsv_offset) {
  if (!hsv_offset.is_array()) throw std::invalid_argument("hsv_offset must be a list, not " + repr(hsv_offset));
  bool zero = true;
  for (const json& e : hsv_offset) {
    if (!e.is_number()) throw std::invalid_argument("hsv_offset entries must be numbers, not " + repr(e));
    if (e.get<double>() != 0) {
      zero = false;
      // Stopping early leaves later entries unchecked, so the loop over the planes tests the type
      // again.
      break;
    }
  }
  // All zeros, or an empty list, return the same image with shared pixels, so later drawing also
  // reaches the input. A real shift returns a new image.
  if (zero) return image;
  if (hsv_offset.size() < 3) throw std::out_of_range("tuple index out of range");
  cv::Mat hsv;
  cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
  std::vector<cv::Mat> planes;
  cv::split(hsv, planes);
  for (int i = 0; i < 3; ++i) {
    const json& e = hsv_offset.at(static_cast<std::size_t>(i));
    if (!e.is_number()) throw std::invalid_argument("hsv_offset entries must be numbers, not " + repr(e));
    cv::Mat shifted;
    // In an 8-bit plane, 250 + 10 gives 255 and 5 - 10 gives 0, with no wrap-around.
    cv::add(planes[static_cast<std::size_t>(i)], cv::Scalar(e.get<double>()), shifted);  // saturating
    planes[static_cast<std::size_t>(i)] = shifted;
  }
  cv::merge(planes, hsv);
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr;
}

handDetector::FoundHands handDetector::findHands(const cv::Mat& img_in, bool draw, const json& hsv_offset) {
  // Starts below zero so that even a hand of zero area gets as far as the limit test.
  double max_handArea = -1;
  int max_handArea_handNo = -1;
  if (!hands) return {img_in, -1};
  cv::Mat img = add_hsv_offset(img_in, hsv_offset);
  cv::Mat rgb;
  cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB);
  // Kept in a member because findPosition() reads the landmarks and score from it.
  results = hands->process(rgb);
  const double img_w = rgb.cols, img_h = rgb.rows;
  const auto& found = results->multi_hand_landmarks;
  for (std::size_t hand_idx = 0; hand_idx < found.size(); ++hand_idx) {
    const auto& hand = found[hand_idx];
    double minx = 0, maxx = 0, miny = 0, maxy = 0;
    for (std::size_t k = 0; k < hand.landmark.size(); ++k) {
      // Landmarks come as fractions of the image: 0.5 across a width of 640 is 320.
      const double x = hand.landmark[k].x * img_w, y = hand.landmark[k].y * img_h;
      if (k == 0 || x < minx) minx = x;
      if (k == 0 || x > maxx) maxx = x;
      if (k == 0 || y < miny) miny = y;
      if (k == 0 || y > maxy) maxy = y;
    }
    const double handArea = (maxx - minx) * (maxy - miny);
    // Only a hand larger than the best so far is tested. If areas of 9000, 12000 and 12000 all lie
    // within the limits, index 1 wins, as a tie keeps the earlier hand.
    if (handArea > max_handArea) {
      // The limits follow the search's own state; each is read and evaluated only when needed.
      const expr::Lookup names = [&](std::string_view n) -> expr::Binding {
        if (n == "img_w") return expr::Binding::number(img_w);
        if (n == "img_h") return expr::Binding::number(img_h);
        if (n == "handArea") return expr::Binding::number(handArea);
        if (n == "max_handArea") return expr::Binding::number(max_handArea);
        if (n == "hand_idx") return expr::Binding::number(static_cast<double>(hand_idx));
        if (n == "max_handArea_handNo") return expr::Binding::number(max_handArea_handNo);
        return {};
      };
      // The "constrain" text in the finger section names the pattern whose area limits apply. The
      // expressions see only the names listed above.
      auto limit = [&](const char* bound) {
        const auto section = section_at(conf, "finger");
        const json& finger = *section;
        const json& name = finger.at("constrain");
        if (!name.is_string()) throw ValueError("finger constrain must be a text, not " + repr(name));
        const json& text = finger.at("hand").at("constrain").at(name.get<std::string>()).at("area").at(bound);
        if (!text.is_string())
          throw ValueError(fmt::format("area {} of '{}' must be an expression text, not {}", bound,
                                       name.get<std::string>(), repr(text)));
        return expr::evaluate(text.get<std::string>(), names, expr::Form::arithmetic);
      };
      if (limit("min") < handArea && handArea < limit("max")) {
        max_handArea = handArea;
        max_handArea_handNo = static_cast<int>(hand_idx);
      }
    }
    // Draws each hand found, not just the chosen one.
    if (draw) platform::hands::draw_landmarks(img, hand);
  }
  return {img, max_handArea_handNo};
}

handDetector::Position handDetector::findPosition(cv::Mat& img, int handNo, bool draw) const {
  Position p;
  // A negative index means no hand was accepted; the empty landmark list tells the caller so.
  if (!mediapipe_spec || !results || results->multi_hand_landmarks.empty() || handNo < 0) return p;
  const auto& found = results->multi_hand_landmarks;
  if (static_cast<std::size_t>(handNo) >= found.size()) throw std::out_of_range("list index out of range");
  const auto& hand = found[static_cast<std::size_t>(handNo)];
  if (hand.classification.empty()) throw std::out_of_range("list index out of range");
  p.hand_Score = hand.classification.front().score;
  for (std::size_t id = 0; id < hand.landmark.size(); ++id) {
    // Checked inside the loop, so a hand without landmarks passes without an image test.
    if (img.dims != 2 || img.empty()) throw std::invalid_argument("the frame must be an image of rows x columns");
    const double h = img.rows, w = img.cols;
    const auto& lm = hand.landmark[id];
    const int x = static_cast<int>(trunc_int32(lm.x * w));
    const int y = static_cast<int>(trunc_int32(lm.y * h));
    // Depth is scaled by the width, which puts it on the same scale as x for the distances
    // computed later.
    const int z = static_cast<int>(trunc_int32(lm.z * w));
    // The order of id, x, y, z is what the gesture code relies on when it reads slots 1 to 3.
    p.lmList.push_back({static_cast<int>(id), x, y, z});
    if (draw) cv::circle(img, cv::Point(x, y), 3, bgr(COLOR::MAGENTA).as<cv::Scalar>(), cv::FILLED);
  }
  return p;
}

}  // namespace vision
