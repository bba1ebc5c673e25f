#include "platform/hands/builtin.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace platform::hands {

namespace {

using P = cv::Point2d;

double dist(P a, P b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Hull points that stand out from the palm, merged into one point per finger: the one
// farthest from the palm centre within each group of neighbours.
std::vector<P> groups(const std::vector<P>& pts, P c, double radius) {
  std::vector<P> out;
  for (const P& p : pts) {
    bool merged = false;
    for (P& q : out) {
      if (dist(p, q) < radius) {
        if (dist(p, c) > dist(q, c)) q = p;
        merged = true;
        break;
      }
    }
    if (!merged) out.push_back(p);
  }
  return out;
}

Hand estimate(const std::vector<cv::Point>& contour, const cv::Mat& blob, cv::Point offset, int width, int height) {
  // Palm: the inside point farthest from the blob's edge, and that distance.
  cv::Mat dt;
  cv::distanceTransform(blob, dt, cv::DIST_L2, 3);
  double r = 0;
  cv::Point at;
  cv::minMaxLoc(dt, nullptr, &r, nullptr, &at);
  const P c(at.x + offset.x, at.y + offset.y);
  r = std::max(r, 1.0);

  std::vector<int> hull_idx;
  cv::convexHull(contour, hull_idx, false, false);
  std::vector<P> finger_pts, thumb_pts;
  for (int i : hull_idx) {
    const P p(contour[static_cast<std::size_t>(i)].x, contour[static_cast<std::size_t>(i)].y);
    const double d = dist(p, c);
    const double angle = std::abs(std::atan2(p.x - c.x, c.y - p.y)) * 180.0 / CV_PI;  // 0 = straight up
    if (p.y < c.y - 1.2 * r && d > 1.9 * r && angle < 50) finger_pts.push_back(p);
    else if (p.y < c.y + 0.5 * r && d > 1.6 * r && angle >= 55 && angle <= 120) thumb_pts.push_back(p);
  }
  std::vector<P> tips = groups(finger_pts, c, 0.5 * r);
  std::sort(tips.begin(), tips.end(), [](P a, P b) { return a.x < b.x; });
  const std::vector<P> thumbs = groups(thumb_pts, c, 0.8 * r);

  // The thumb's side: where an outstretched thumb is, else the side the extended fingers
  // lean from (the index stands next to the thumb), else the right of the image.
  double side = 1.0;
  std::optional<P> thumb_tip;
  if (!thumbs.empty()) {
    thumb_tip = *std::max_element(thumbs.begin(), thumbs.end(), [&](P a, P b) { return dist(a, c) < dist(b, c); });
    side = thumb_tip->x < c.x ? -1.0 : 1.0;
  } else if (!tips.empty() && tips.size() < 4) {
    double mean = 0;
    for (const P& t : tips) mean += t.x;
    side = mean / static_cast<double>(tips.size()) < c.x ? -1.0 : 1.0;
  }
  // Extended fingers fill the finger slots from the index on, in order away from the thumb.
  if (tips.size() > 4) tips.erase(tips.begin() + 4, tips.end());
  if (side > 0) std::reverse(tips.begin(), tips.end());

  std::array<P, kLandmarks> lm;
  lm[WRIST] = c + P(0, 1.25 * r);
  // Thumb.
  lm[THUMB_CMC] = c + P(side * 0.6 * r, 0.7 * r);
  if (thumb_tip) {
    lm[THUMB_TIP] = *thumb_tip;
    lm[THUMB_MCP] = lm[THUMB_CMC] + (lm[THUMB_TIP] - lm[THUMB_CMC]) * 0.4;
    lm[THUMB_IP] = lm[THUMB_CMC] + (lm[THUMB_TIP] - lm[THUMB_CMC]) * 0.7;
  } else {  // folded across the palm
    lm[THUMB_MCP] = c + P(side * 0.75 * r, 0.2 * r);
    lm[THUMB_IP] = c + P(side * 0.4 * r, -0.15 * r);
    lm[THUMB_TIP] = c + P(side * 0.05 * r, -0.3 * r);
  }
  // Four fingers: roots on the knuckle line, index next to the thumb.
  static constexpr double slot[4] = {0.66, 0.22, -0.22, -0.66};
  for (int f = 0; f < 4; ++f) {
    const int base = INDEX_MCP + 4 * f;
    const P root = c + P(side * slot[f] * r, -0.8 * r);
    lm[base] = root;
    if (static_cast<std::size_t>(f) < tips.size()) {
      const P tip = tips[static_cast<std::size_t>(f)];
      lm[base + 1] = root + (tip - root) * 0.45;
      lm[base + 2] = root + (tip - root) * 0.75;
      lm[base + 3] = tip;
    } else {  // curled down into the palm
      lm[base + 1] = root + P(0, -0.3 * r);
      lm[base + 2] = root + P(0, 0.1 * r);
      lm[base + 3] = root + P(0, 0.45 * r);
    }
  }
  Hand hand;
  for (int i = 0; i < kLandmarks; ++i) hand.landmark[i] = {lm[i].x / width, lm[i].y / height, 0.0};
  // Seen from the front, a right hand's thumb points to the image's right.
  hand.classification.push_back({0.9, side > 0 ? "Right" : "Left"});
  return hand;
}

}  // namespace

cv::Mat skin_mask(const cv::Mat& rgb) {
  cv::Mat ycrcb, mask;
  cv::cvtColor(rgb, ycrcb, cv::COLOR_RGB2YCrCb);
  cv::inRange(ycrcb, cv::Scalar(40, 135, 80), cv::Scalar(250, 175, 128), mask);
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
  return mask;
}

Result BuiltinDetector::process(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) throw HandsError("the hand estimator takes an 8-bit RGB image");
  Result result;
  const cv::Mat mask = skin_mask(rgb);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const double min_area = 0.004 * rgb.cols * rgb.rows;
  std::vector<std::pair<double, std::size_t>> blobs;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const double a = cv::contourArea(contours[i]);
    if (a >= min_area) blobs.emplace_back(a, i);
  }
  std::sort(blobs.begin(), blobs.end(), [](auto& a, auto& b) { return a.first > b.first; });
  const std::size_t n = std::min(blobs.size(), static_cast<std::size_t>(std::max(0, options_.max_num_hands)));
  for (std::size_t k = 0; k < n; ++k) {
    const auto& contour = contours[blobs[k].second];
    const cv::Rect box = cv::boundingRect(contour);
    // The blob alone, in its own box, with a one-pixel margin so its edge counts as edge.
    cv::Mat blob = cv::Mat::zeros(box.height + 2, box.width + 2, CV_8U);
    std::vector<std::vector<cv::Point>> one{contour};
    cv::drawContours(blob, one, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), 0,
                     cv::Point(1 - box.x, 1 - box.y));
    Hand hand = estimate(contour, blob, cv::Point(box.x - 1, box.y - 1), rgb.cols, rgb.rows);
    if (hand.classification.front().score < options_.min_detection_confidence) continue;
    result.multi_hand_landmarks.push_back(std::move(hand));
  }
  return result;
}

}  // namespace platform::hands
