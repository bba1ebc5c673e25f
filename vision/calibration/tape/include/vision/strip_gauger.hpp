#pragma once
// The tape calibration. A strip of coloured tape laid on the floor in front of the cart
// gives the camera projection: in the projection mode the tape's four corners are found in
// the frame and stored as the projection rectangle; in the vertical and horizontal modes the
// top-down (projected) view of the floor is shown with the current table drawn into it, an
// outside client's (pixel, value) requests edit the vertical distance table, the horizontal
// length table or the floor grid, and the table is stored. Every result goes into the
// calibration overlay (vision/calibration/overlay); the running configuration takes it when it is read
// again (the floor grid alone changes in memory at once).

#include "vision/conf.hpp"
#include "vision/forms.hpp"
#include "vision/overlay.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vision {

using NumpyEncoder = overlay::NumpyEncoder;

// Writes a possibly multi-line text into img, each line centred on uv_top_left's x, the
// first line hanging below its y; a line that would leave the image is pulled back in.
// outline_color nothing draws no outline.
void draw_text(cv::Mat& img, const std::string& text, cv::Point2d uv_top_left,
               cv::Scalar color = cv::Scalar(255, 255, 255), double fontScale = 0.5, int thickness = 1,
               int fontFace = cv::FONT_HERSHEY_SIMPLEX,
               std::optional<cv::Scalar> outline_color = cv::Scalar(0, 0, 0), double line_spacing = 1.5);

// The result of one calibration step: the success flag and the display image (a copy the
// caller owns; empty when no frame was given).
struct TapeCalibrationResult {
  bool ok = false;
  cv::Mat image;
};

class TapeCalibrationer {
 public:
  // conf_d_file: the calibration overlay the saving steps rewrite; resolution: (width,
  // height) of the frames process() receives. Reads the tape colour and resets itself;
  // throws when the configuration lacks what it reads.
  TapeCalibrationer(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger, std::string conf_d_file,
                    std::pair<int, int> resolution = {400, 300});

  // Reloads the projection rectangle and both pixel tables from the configuration. Throws
  // on a missing section or a malformed table; the tables then keep their old values.
  void reset();

  // The table texts "pixel:value,..." of the vertical and the horizontal table; empty
  // when the two arrays differ in length or are empty.
  std::string _get_vertical_map_pixel_distance_string() const;
  std::string _get_horizontal_map_pixel_distance_string() const;

  // The top-down view: warps the frame so that rect (top-left, top-right, bottom-right,
  // bottom-left) fills a w x h image; the matrix used is left in M.
  cv::Mat process_projected_frame(const cv::Mat& image, const cv::Mat& rect);

  // One calibration step on a frame for the given cart mode (one of the three tape
  // calibration modes; any other value runs no mode step). t_pixel and t_position are the
  // pending request: a pixel (row, column or grid point number) and an integer value, or
  // for the floor grid a text "x,y". Errors outside the step's own guards propagate.
  TapeCalibrationResult process(const cv::Mat& frame_resized, std::optional<std::int64_t> tape_cal_mode = {},
                                std::optional<std::int64_t> t_pixel = {}, std::optional<json> t_position = {});

  int w = 400;
  int h = 300;
  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::string conf_d_file;
  json color1_H_min, color1_H_max, color1_S_min, color1_S_max, color1_V_min, color1_V_max;
  cv::Mat camera_projection_rect;  // CV_32F, one (x, y) row per corner
  std::vector<std::int64_t> pixelsV, distancesV, pixelsH, distancesH;
  std::optional<cv::Mat> M;  // the last projection's 3 x 3 matrix

 private:
  // The working set one call shares with its mode step.
  struct Step {
    bool result = false;
    std::string info;
    cv::Mat image_projected;
    std::optional<cv::Mat> tape_calibration_more_debug_image;
    cv::Mat image_resized;
  };

  void projection_step(const cv::Mat& frame_resized, Step& s);
  void vertical_step(const cv::Mat& frame_resized, std::optional<std::int64_t> t_pixel,
                     const std::optional<json>& t_position, Step& s);
  void horizontal_step(const cv::Mat& frame_resized, std::optional<std::int64_t> t_pixel,
                       const std::optional<json>& t_position, Step& s);
  void floor_grid_step(std::optional<std::int64_t> t_pixel, const std::optional<json>& t_position, Step& s);
  void horizontal_length_step(std::optional<std::int64_t> t_pixel, const std::optional<json>& t_position, Step& s);
  // Writes the annotated image to calibration.projected_saved_image; false (logged) when
  // the image could not be written.
  bool save_projected_image(const cv::Mat& image);

  // Failures met in every pass, each told once until it changes: the overlay's (each save
  // step writes it in every pass of its mode) and a refused grid point request (it stays
  // pending until it is handled).
  TellOnce overlay_told_, request_told_;
};

}  // namespace vision
