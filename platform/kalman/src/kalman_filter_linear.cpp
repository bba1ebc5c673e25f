/*
 * Checks the model's matrix sizes, then loads double copies into a cv::KalmanFilter, which does
 * the arithmetic. Each filter() call starts from the estimate and covariance the previous one
 * left, so calls must follow measurement order.
 */
#include "platform/kalman/kalman_filter_linear.hpp"

#include <opencv2/video/tracking.hpp>

#include <stdexcept>
#include <string>

namespace platform::kalman {

namespace {

cv::Mat as_double(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_64F);
  return out;
}

// The channel test matters because rows and cols alone would let a two-channel matrix through.
void need(const cv::Mat& m, int rows, int cols, const char* name) {
  if (m.rows != rows || m.cols != cols || m.channels() != 1)
    throw std::invalid_argument(std::string("KalmanFilterLinear: ") + name + " must be " + std::to_string(rows) +
                                " x " + std::to_string(cols));
}

}  // namespace

KalmanFilterLinear::KalmanFilterLinear(const cv::Mat& A, const cv::Mat& B, const cv::Mat& H, const cv::Mat& xhat,
                                       const cv::Mat& P, const cv::Mat& Q, const cv::Mat& R) {
  // A, H and B set the sizes the rest must match: a 3 x 3 A with a 2 x 2 H gives n = 3, m = 2, and
  // H is refused for not being 2 x 3.
  const int n = A.rows, m = H.rows, c = B.cols;
  if (n < 1 || m < 1 || c < 1) throw std::invalid_argument("KalmanFilterLinear: empty matrix");
  need(A, n, n, "A");
  need(B, n, c, "B");
  need(H, m, n, "H");
  need(xhat, n, 1, "xhat");
  need(P, n, n, "P");
  need(Q, n, n, "Q");
  need(R, m, m, "R");
  kf_ = std::make_unique<cv::KalmanFilter>(n, m, c, CV_64F);
  kf_->transitionMatrix = as_double(A);
  kf_->controlMatrix = as_double(B);
  kf_->measurementMatrix = as_double(H);
  kf_->statePost = as_double(xhat);
  kf_->errorCovPost = as_double(P);
  kf_->processNoiseCov = as_double(Q);
  kf_->measurementNoiseCov = as_double(R);
}

// Defaulted here, where cv::KalmanFilter is complete, as unique_ptr's deleter requires. A
// moved-from object holds a null kf_.
KalmanFilterLinear::~KalmanFilterLinear() = default;
KalmanFilterLinear::KalmanFilterLinear(KalmanFilterLinear&&) noexcept = default;
KalmanFilterLinear& KalmanFilterLinear::operator=(KalmanFilterLinear&&) noexcept = default;

cv::Mat KalmanFilterLinear::filter(const cv::Mat& u, const cv::Mat& z) {
  need(u, kf_->controlMatrix.cols, 1, "u");
  // Checked before predict(), so a wrong-sized z leaves the state unadvanced.
  need(z, kf_->measurementMatrix.rows, 1, "z");
  kf_->predict(as_double(u));
  // correct() returns a reference to the filter's own state; without the clone, later calls could
  // change the caller's result.
  return kf_->correct(as_double(z)).clone();
}

cv::Mat KalmanFilterLinear::xhat() const { return kf_->statePost.clone(); }
cv::Mat KalmanFilterLinear::P() const { return kf_->errorCovPost.clone(); }

}  // namespace platform::kalman
