/*
 * Turns motion readings into roll, pitch and yaw, carrying the angles and filter state from one
 * pass to the next. The caller builds the filter, stores the calibration offsets in it, then calls
 * cycle() once per reading in time order, since each pass adds to the last angles.
 */
#include "vision/orientation_filter.hpp"

#include <cmath>

namespace vision {

namespace {

constexpr double kDegPerRad = 180.0 / M_PI;

double blend(double angle, double rate, double steptime, double accel_angle, const json& axis) {
  if (is_true(axis.at("enable"))) {
    const double tau = axis.at("tau").get<double>();
    return tau * (angle + rate * steptime) + (1 - tau) * accel_angle;
  }
  return angle + rate * steptime;
}

// A reset, not a wrap: 365 becomes 0.
void reset_full_turn(double& angle) {
  if (std::fabs(angle) >= 360) angle = 0;
}

}  // namespace

// The type is tested first because get<bool>() throws on anything but a boolean.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

OrientationFilter::OrientationFilter(const json& imu_conf) {
  const json& k = imu_conf.at("kalmanfilter");
  if (is_true(k.at("enable"))) {
    const cv::Mat I = cv::Mat::eye(3, 3, CV_64F);
    // The state is the three rates themselves, predicted to stay as they are and measured
    // directly; the zero B means the control input has no effect.
    const cv::Mat A = I.clone(), H = I.clone(), B = I * 0.0;
    const cv::Mat Q = I * k.at("Q").get<double>(), R = I * k.at("R").get<double>();
    const cv::Mat xhat = cv::Mat::zeros(3, 1, CV_32S), P = I.clone();
    kf.emplace(A, B, H, xhat, P, Q, R);
  }
  const json& s = imu_conf.at("smoothener");
  if (is_true(s.at("enable"))) lpf.emplace(s.at("rc").get<double>());
}

Attitude OrientationFilter::cycle(const MotionReading& r, double steptime, const json& imu_conf) {
  double Gx = r[3] - gyro_offsets[0], Gy = r[4] - gyro_offsets[1], Gz = r[5] - gyro_offsets[2];
  double Ax = r[0] - accel_offsets[0], Ay = r[1] - accel_offsets[1], Az = r[2] - accel_offsets[2];
  if (kf) {
    const cv::Mat u = cv::Mat::zeros(3, 1, CV_64F);
    const cv::Mat z = (cv::Mat_<double>(3, 1) << Gx, Gy, Gz);
    const cv::Mat x = kf->filter(u, z);
    Gx = x.at<double>(0);
    Gy = x.at<double>(1);
    Gz = x.at<double>(2);
  }
  if (lpf) {
    const auto f = lpf->filter(Ax, Ay, Az, steptime);
    Ax = f.res_x;
    Ay = f.res_y;
    Az = f.res_z;
  }
  // Only the ratio matters, so the unit cancels: Ay 0.342 and Az 0.940 give 20 degrees. atan2 also
  // copes with Az at 0.
  const double accele_angle_x = std::atan2(Ay, Az) * kDegPerRad;
  const double accele_angle_y = std::atan2(Ax, Az) * kDegPerRad;
  const double accele_angle_z = std::atan2(Ax, Ay) * kDegPerRad;
  const json& cf = imu_conf.at("complementaryfilter");
  AngleX = blend(AngleX, Gx, steptime, accele_angle_x, cf.at("x"));
  AngleY = blend(AngleY, Gy, steptime, accele_angle_y, cf.at("y"));
  AngleZ = blend(AngleZ, Gz, steptime, accele_angle_z, cf.at("z"));
  // The stored angle is reset, not just the returned one, so the next pass integrates from 0.
  reset_full_turn(AngleX);
  reset_full_turn(AngleY);
  reset_full_turn(AngleZ);
  return {AngleX, AngleY, AngleZ};
}

}  // namespace vision
