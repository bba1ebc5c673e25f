#include "platform/camera/tape_scene.hpp"

#include "source_camera.hpp"

#include <opencv2/imgproc.hpp>


namespace platform::camera {
namespace {


// The tape's floor rectangle maps onto these picture corners at 640 x 480: 1.3 m wide, from
// 1.3 m to 3.5 m ahead of a camera 1 m above the floor.
constexpr float kBase[4][2] = {{220, 250}, {420, 250}, {541, 470}, {99, 470}};
// Tape width as a share of the rectangle's side.
constexpr float kTapeShare = 0.06f;

class TapeSceneCamera final : public detail::SourceCamera {
 public:
  explicit TapeSceneCamera(const nlohmann::ordered_json& desc) : SourceCamera(desc) {}

 protected:
  bool open_device(int) override { return true; }
  cv::Mat next_picture(int width, int height) override { return tape_scene_frame(index_++, width, height); }

 private:
  std::int64_t index_ = 0;
};

}  // namespace

TapeScene tape_scene_layout(int width, int height) {
  TapeScene scene{};
  for (int i = 0; i < 4; ++i)
    scene.corners[static_cast<std::size_t>(i)] = {kBase[i][0] * width / 640.0f, kBase[i][1] * height / 480.0f};
  scene.tape_bgr = cv::Scalar(200, 80, 20);
  return scene;
}

cv::Mat tape_scene_frame(std::int64_t index, int width, int height) {
  cv::Mat img(height, width, CV_8UC3);
  const int horizon = height * 2 / 5;
  for (int y = 0; y < height; ++y) {
    const int shade = y < horizon ? 170 : 100 + (y - horizon) * 90 / std::max(1, height - horizon);
    img.row(y).setTo(y < horizon ? cv::Scalar(175, 180, 185) : cv::Scalar(shade, shade, shade));
  }
  const TapeScene scene = tape_scene_layout(width, height);
  // The tape's rectangle on the floor, inner edge inset by the tape width, both through the
  // same perspective so the tape narrows with distance like a real one.
  const cv::Point2f unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const cv::Mat floor_to_picture = cv::getPerspectiveTransform(unit, scene.corners.data());
  std::vector<cv::Point2f> inner_floor{{kTapeShare, kTapeShare},
                                       {1 - kTapeShare, kTapeShare},
                                       {1 - kTapeShare, 1 - kTapeShare},
                                       {kTapeShare, 1 - kTapeShare}},
      inner;
  cv::perspectiveTransform(inner_floor, inner, floor_to_picture);
  auto polygon = [](const auto& pts) {
    std::vector<cv::Point> out;
    for (const auto& p : pts) out.emplace_back(cvRound(p.x), cvRound(p.y));
    return std::vector<std::vector<cv::Point>>{out};
  };
  cv::Mat floor = img.clone();
  cv::fillPoly(img, polygon(scene.corners), scene.tape_bgr, cv::LINE_8);
  cv::Mat inside = cv::Mat::zeros(img.size(), CV_8U);
  cv::fillPoly(inside, polygon(inner), cv::Scalar(255), cv::LINE_8);
  floor.copyTo(img, inside);
  cv::putText(img, std::to_string(index), cv::Point(4, std::max(12, height / 16)), cv::FONT_HERSHEY_PLAIN,
              std::max(1.0, height / 240.0), cv::Scalar(0, 0, 0), 1);
  return img;
}

std::unique_ptr<Camera> make_tape_scene_camera(const nlohmann::ordered_json& description) {
  return std::make_unique<TapeSceneCamera>(description);
}

}  // namespace platform::camera
