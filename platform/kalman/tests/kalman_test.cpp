#include "platform/kalman/kalman_filter_linear.hpp"

#include <gtest/gtest.h>

using platform::kalman::KalmanFilterLinear;

namespace {
cv::Mat one(double v) { return (cv::Mat_<double>(1, 1) << v); }
}  // namespace

// One state with a control input, two steps worked by hand:
//   A = 1, B = 2, H = 1, x0 = 0, P0 = 3, Q = 1, R = 2
//   step 1, u = 0.5, z = 5: x- = 1, P- = 4, K = 4/6 = 2/3, x = 1 + 2/3 * 4 = 11/3, P = 1/3 * 4 = 4/3
//   step 2, u = 0,   z = 7: x- = 11/3, P- = 7/3, K = (7/3)/(13/3) = 7/13,
//                           x = 11/3 + 7/13 * 10/3 = 213/39, P = 6/13 * 7/3 = 14/13
TEST(KalmanFilterLinear, TwoStepsWorkedByHand) {
  KalmanFilterLinear kf(one(1), one(2), one(1), one(0), one(3), one(1), one(2));
  cv::Mat x1 = kf.filter(one(0.5), one(5));
  EXPECT_NEAR(x1.at<double>(0), 11.0 / 3.0, 1e-12);
  EXPECT_NEAR(kf.P().at<double>(0), 4.0 / 3.0, 1e-12);
  cv::Mat x2 = kf.filter(one(0), one(7));
  EXPECT_NEAR(x2.at<double>(0), 213.0 / 39.0, 1e-12);
  EXPECT_NEAR(kf.P().at<double>(0), 14.0 / 13.0, 1e-12);
}

// A constant-velocity model catches a transposed A or H:
//   A = [1 1; 0 1], H = [1 0], P0 = I, Q = 0, R = 1, x0 = 0, z = 1
//   P- = A P A' = [2 1; 1 1], S = 3, K = [2/3; 1/3], x = [2/3; 1/3],
//   P = (I - K H) P- = [1/3 0; -1/3 1] [2 1; 1 1] = [2/3 1/3; 1/3 2/3]
TEST(KalmanFilterLinear, OffDiagonalModelWorkedByHand) {
  cv::Mat A = (cv::Mat_<double>(2, 2) << 1, 1, 0, 1);
  cv::Mat H = (cv::Mat_<double>(1, 2) << 1, 0);
  KalmanFilterLinear kf(A, cv::Mat::zeros(2, 1, CV_64F), H, cv::Mat::zeros(2, 1, CV_32S), cv::Mat::eye(2, 2, CV_64F),
                        cv::Mat::zeros(2, 2, CV_64F), one(1));
  cv::Mat x = kf.filter(one(0), one(1));
  EXPECT_NEAR(x.at<double>(0), 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(x.at<double>(1), 1.0 / 3.0, 1e-12);
  cv::Mat P = kf.P();
  EXPECT_NEAR(P.at<double>(0, 0), 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(P.at<double>(0, 1), 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(P.at<double>(1, 0), 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(P.at<double>(1, 1), 2.0 / 3.0, 1e-12);
}

TEST(KalmanFilterLinear, SizesThatDoNotFitAreRefused) {
  cv::Mat I3 = cv::Mat::eye(3, 3, CV_64F), z3 = cv::Mat::zeros(3, 1, CV_64F);
  EXPECT_THROW(KalmanFilterLinear(I3, I3, I3, cv::Mat::zeros(2, 1, CV_64F), I3, I3, I3), std::invalid_argument);
  EXPECT_THROW(KalmanFilterLinear(I3, I3, cv::Mat::eye(2, 2, CV_64F), z3, I3, I3, I3), std::invalid_argument);
  KalmanFilterLinear kf(I3, I3 * 0, I3, z3, I3, I3, I3);
  EXPECT_THROW(kf.filter(z3, cv::Mat::zeros(2, 1, CV_64F)), std::invalid_argument);
}
