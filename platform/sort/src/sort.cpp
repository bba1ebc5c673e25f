/*
 * Follows boxes from frame to frame by pairing each frame's detections with boxes predicted by one
 * Kalman filter per track. An update first moves every filter forward, then scores detections
 * against predictions by overlap and solves for the best pairing. Accepted pairs correct their
 * filters, usable detections left over start new tracks, and confirmation and expiry are settled
 * last. The order matters because a prediction counts as a miss until a correction in the same
 * frame clears it.
 */
#include "platform/sort/sort.hpp"

#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace platform::sort {

namespace {

// Measurement z = (u, v, s, r): centre, area and aspect ratio (width / height).
cv::Mat to_measurement(const Box& b) {
  // The height must not be zero, as the ratio divides by it; update passes on only boxes that
  // `usable` accepts.
  const double w = b[2] - b[0], h = b[3] - b[1];
  cv::Mat z(4, 1, CV_64F);
  z.at<double>(0) = b[0] + w / 2.0;
  z.at<double>(1) = b[1] + h / 2.0;
  z.at<double>(2) = w * h;
  z.at<double>(3) = w / h;
  return z;
}

// Inverts to_measurement: s * r = (w * h) * (w / h) = w squared. A 60 x 180 box has s = 10800 and
// r = 1/3, so w = sqrt(3600) = 60 and h = 10800 / 60 = 180. A product at or below zero gives a box
// without size, which overlaps nothing.
Box to_box(const cv::Mat& x) {
  const double u = x.at<double>(0), v = x.at<double>(1), s = x.at<double>(2), r = x.at<double>(3);
  const double w = std::sqrt(std::max(s * r, 0.0));
  const double h = w > 0 ? s / w : 0.0;
  return {u - w / 2.0, v - h / 2.0, u + w / 2.0, v + h / 2.0};
}

bool usable(const Box& b) {
  for (double c : b)
    if (!std::isfinite(c)) return false;
  return b[2] > b[0] && b[3] > b[1];
}

}  // namespace

double iou(const Box& a, const Box& b) {
  const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const double ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  // Both extents must be positive: two negative ones would multiply to a false positive area.
  if (!(iw > 0 && ih > 0)) return 0.0;
  const double inter = iw * ih;
  const double area_a = (a[2] - a[0]) * (a[3] - a[1]);
  const double area_b = (b[2] - b[0]) * (b[3] - b[1]);
  const double uni = area_a + area_b - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// One tracked box: state (u, v, s, r, du, dv, ds); the aspect ratio is taken as constant.
struct Sort::Track {
  explicit Track(const Box& box, int id) : kf(7, 4, 0, CV_64F), track_id(id) {
    cv::setIdentity(kf.transitionMatrix);
    kf.transitionMatrix.at<double>(0, 4) = 1;
    kf.transitionMatrix.at<double>(1, 5) = 1;
    kf.transitionMatrix.at<double>(2, 6) = 1;
    kf.measurementMatrix = cv::Mat::zeros(4, 7, CV_64F);
    for (int i = 0; i < 4; ++i) kf.measurementMatrix.at<double>(i, i) = 1;
    // Centres are measured well, area and ratio less so; the velocities start unknown.
    kf.measurementNoiseCov = cv::Mat::diag(cv::Mat((cv::Mat_<double>(4, 1) << 1, 1, 10, 10)));
    kf.errorCovPost = cv::Mat::diag(cv::Mat((cv::Mat_<double>(7, 1) << 10, 10, 10, 10, 1e4, 1e4, 1e4)));
    kf.processNoiseCov = cv::Mat::diag(cv::Mat((cv::Mat_<double>(7, 1) << 1, 1, 1, 1, 0.01, 0.01, 1e-4)));
    // The first box is taken as the state itself, with zero velocities; their large initial
    // covariance lets the next corrections set them quickly.
    kf.statePost = cv::Mat::zeros(7, 1, CV_64F);
    to_measurement(box).copyTo(kf.statePost.rowRange(0, 4));
  }

  void predict() {
    // An area about to shrink below zero stops shrinking instead.
    if (kf.statePost.at<double>(2) + kf.statePost.at<double>(6) <= 0) kf.statePost.at<double>(6) = 0;
    kf.predict();  // also copies the prediction into statePost
    // A value above zero here means the previous frame was a miss, so the streak ends one predict
    // after it, before any new hit is counted.
    if (time_since_update > 0) hit_streak = 0;
    ++time_since_update;
  }

  void correct(const Box& box) {
    kf.correct(to_measurement(box));
    time_since_update = 0;
    ++hits;
    ++hit_streak;
  }

  // Reads the corrected state after a hit and the prediction after a miss, since both end up in
  // statePost.
  Box box() const { return to_box(kf.statePost); }

  cv::KalmanFilter kf;
  int track_id;
  int time_since_update = 0;
  int hits = 1;
  int hit_streak = 1;
  // Once set it stays set: a later miss resets the streak, not this.
  bool confirmed = false;
};

Sort::Sort(Settings settings) : settings_(settings) {
  if (settings_.max_age < 0) throw std::invalid_argument("sort max_age must not be negative");
  if (settings_.min_hits < 1) throw std::invalid_argument("sort min_hits must be at least 1");
  // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
  if (!(settings_.iou_threshold >= 0 && settings_.iou_threshold <= 1))
    throw std::invalid_argument("sort iou_threshold must lie in [0, 1]");
}

Sort::~Sort() = default;
Sort::Sort(Sort&&) noexcept = default;
Sort& Sort::operator=(Sort&&) noexcept = default;

std::vector<Row> Sort::update(const std::vector<Box>& detections) {
  ++frame_count_;
  for (auto& t : tracks_) t->predict();
  // A filter driven to a non-finite state cannot be matched or predicted any more.
  std::erase_if(tracks_, [](const auto& t) {
    for (double c : t->box())
      if (!std::isfinite(c)) return true;
    return false;
  });

  std::vector<std::size_t> dets;
  for (std::size_t i = 0; i < detections.size(); ++i)
    if (usable(detections[i])) dets.push_back(i);

  const std::size_t n = dets.size(), m = tracks_.size();
  std::vector<Box> predicted(m);
  for (std::size_t j = 0; j < m; ++j) predicted[j] = tracks_[j]->box();
  std::vector<double> overlap(n * m), cost(n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      overlap[i * m + j] = iou(detections[dets[i]], predicted[j]);
      // The solver minimises, so negating the overlap makes it maximise the total IoU.
      cost[i * m + j] = -overlap[i * m + j];
    }
  const auto assigned = solve_assignment(cost, n, m);

  std::vector<int> track_of(detections.size(), -1);  // detection index -> track id
  for (std::size_t i = 0; i < n; ++i) {
    const int j = assigned[i];
    if (j < 0) continue;
    const double o = overlap[i * m + static_cast<std::size_t>(j)];
    // The solver pairs as many as it can, even boxes that do not touch, so weak pairs are dropped
    // here. The test for o > 0 matters when the threshold is 0.
    if (!(o > 0 && o >= settings_.iou_threshold)) continue;
    auto& t = *tracks_[static_cast<std::size_t>(j)];
    t.correct(detections[dets[i]]);
    track_of[dets[i]] = t.track_id;
  }
  // Births wait until matching is over, because the indices in `assigned` refer to the tracks as
  // they stood before.
  for (std::size_t i = 0; i < n; ++i) {
    if (track_of[dets[i]] >= 0) continue;
    tracks_.push_back(std::make_unique<Track>(detections[dets[i]], next_id_++));
    track_of[dets[i]] = tracks_.back()->track_id;
  }

  for (auto& t : tracks_)
    if (t->hit_streak >= settings_.min_hits) t->confirmed = true;
  // With max_age 2, a track survives misses one and two and is removed on the third, when the
  // count reaches 3.
  std::erase_if(tracks_, [&](const auto& t) { return t->time_since_update > settings_.max_age; });

  std::vector<Row> rows;
  for (std::size_t i = 0; i < detections.size(); ++i)
    if (track_of[i] >= 0) rows.push_back({detections[i], track_of[i], i});
  return rows;
}

std::optional<Box> Sort::get_specified_id_tracker_box(int track_id) const {
  for (const auto& t : tracks_)
    if (t->track_id == track_id) return t->box();
  return std::nullopt;
}

std::vector<TrackView> Sort::tracks() const {
  std::vector<TrackView> out;
  out.reserve(tracks_.size());
  for (const auto& t : tracks_) out.push_back({t->track_id, t->box(), t->time_since_update, t->hits, t->confirmed});
  return out;
}

}  // namespace platform::sort
