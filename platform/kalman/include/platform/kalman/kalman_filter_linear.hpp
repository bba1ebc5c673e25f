#pragma once
// A linear Kalman filter with a control input:
//   predict  x = A x + B u,   P = A P A' + Q
//   correct  K = P H' (H P H' + R)^-1,   x = x + K (z - H x),   P = (I - K H) P
// built on cv::KalmanFilter. Matrices are taken as they come (any numeric depth) and held
// as doubles; their sizes are checked once, at construction.

#include <opencv2/core.hpp>

#include <memory>

namespace cv {
class KalmanFilter;
}

namespace platform::kalman {

class KalmanFilterLinear {
 public:
  // A: n x n, B: n x c, H: m x n, xhat: n x 1, P: n x n, Q: n x n, R: m x m.
  // Throws std::invalid_argument when the sizes do not fit together.
  KalmanFilterLinear(const cv::Mat& A, const cv::Mat& B, const cv::Mat& H, const cv::Mat& xhat, const cv::Mat& P,
                     const cv::Mat& Q, const cv::Mat& R);
  ~KalmanFilterLinear();
  KalmanFilterLinear(KalmanFilterLinear&&) noexcept;
  KalmanFilterLinear& operator=(KalmanFilterLinear&&) noexcept;

  // One prediction with the control column u (c x 1) and one correction with the
  // measurement z (m x 1); returns the new estimate (n x 1 doubles, a copy).
  cv::Mat filter(const cv::Mat& u, const cv::Mat& z);

  // The current estimate and its covariance (copies).
  cv::Mat xhat() const;
  cv::Mat P() const;

 private:
  std::unique_ptr<cv::KalmanFilter> kf_;
};

}  // namespace platform::kalman
