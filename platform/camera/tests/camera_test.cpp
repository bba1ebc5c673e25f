/*
 * Checks the NV12 helpers and the camera kinds that make_camera builds from JSON descriptions. A
 * typical test builds a camera, opens it, pulls frames with get_img and turns the NV12 bytes back
 * into BGR to compare colours with a tolerance, since the conversion is lossy. Clips, images and
 * logs live in temporary directories made by each test that needs them. Where "paced" is false,
 * frames come as fast as they are asked for, so those tests need not wait out a frame rate.
 */
#include "platform/camera/camera.hpp"
#include "platform/camera/scripted_camera.hpp"
#include "platform/camera/tape_scene.hpp"

#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <fstream>

using namespace platform::camera;
using json = nlohmann::ordered_json;

namespace {

cv::Mat nv12_to_bgr(const Bytes& bytes, int width, int height) {
  // NV12 is a full-size luma plane followed by half as many rows of interleaved chroma, hence
  // height * 3 / 2 rows. The Mat only borrows the bytes, and the cast is harmless because they are
  // only read; the returned picture has its own memory.
  cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
  cv::Mat bgr;
  cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

// Frames of one flat colour each, so a frame can be recognised after lossy coding.
const cv::Scalar kColours[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};

void write_video(const std::filesystem::path& path, int frames) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(160, 120));
  // A failed ASSERT leaves only this helper, so the calling test still runs on. On a normal return
  // the writer's destructor finishes the file, which must happen before a camera opens it.
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < frames; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, kColours[i % 3]));
}

// Comparing the mean of each channel evens out local coding noise. Callers tighten the tolerance
// for lossless sources and widen it for small patches near an edge.
void expect_colour(const cv::Mat& bgr, const cv::Scalar& colour, double tolerance = 20) {
  const cv::Scalar mean = cv::mean(bgr);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], colour[c], tolerance) << "channel " << c;
}

}  // namespace

TEST(Nv12, SizeAndRoundTrip) {
  // 640 * 480 luma bytes plus half as many for chroma make 460800. Each chroma pair covers 2 x 2
  // pixels, so an odd width has no valid layout.
  EXPECT_EQ(nv12_size(640, 480), 460800u);
  EXPECT_THROW(nv12_size(641, 480), std::invalid_argument);
  EXPECT_THROW(nv12_size(0, 480), std::invalid_argument);

  cv::Mat bgr(4, 4, CV_8UC3, cv::Scalar(20, 120, 220));
  // The colour changes at column 2, on a chroma block boundary, so no block mixes both colours and
  // the round trip can stay within a small error.
  bgr(cv::Rect(2, 0, 2, 4)).setTo(cv::Scalar(220, 120, 20));
  Bytes out;
  bgr_to_nv12(bgr, out);
  // 16 luma bytes and 4 chroma pairs. Bytes 16 and 17 are U and V of the top left block, 18 and 19
  // those of the top right one.
  ASSERT_EQ(out.size(), 24u);
  // U comes before V: a red-heavy left half has V above U.
  EXPECT_GT(out[16 + 1], out[16 + 0]);
  EXPECT_LT(out[16 + 3], out[16 + 2]);
  const cv::Mat back = nv12_to_bgr(out, 4, 4);
  EXPECT_LT(cv::norm(back, bgr, cv::NORM_INF), 6);
}

TEST(CameraBackends, VideoFileLoopsAndScalesToTheAskedSize) {
  testkit::TempDir dir;
  const auto path = dir / "clip.avi";
  write_video(path, 3);
  auto cam = make_camera({{"type", "video"}, {"path", path.string()}, {"paced", false}});
  ASSERT_EQ(cam->open_cam(0, 1, 30, std::vector<int>{320}, std::vector<int>{240}), 0);
  // Seven reads of a three-frame clip pass its end twice; read 6 must show colour 6 % 3 = 0 again.
  for (int i = 0; i < 7; ++i) {
    auto img = cam->get_img(2, 320, 240);
    ASSERT_TRUE(img.has_value()) << "frame " << i;
    ASSERT_EQ(img->size(), nv12_size(320, 240));
    expect_colour(nv12_to_bgr(*img, 320, 240), kColours[i % 3]);
  }
  EXPECT_EQ(cam->close_cam(), 0);
  EXPECT_FALSE(cam->get_img(2, 320, 240).has_value());

  auto once = make_camera({{"type", "video"}, {"path", path.string()}, {"paced", false}, {"loop", false}});
  ASSERT_EQ(once->open_cam(0, 1, 30, 320, 240, 240, 320), 0);
  // The size comes from each get_img call, so reading 160 x 120 after opening at 320 x 240 is
  // allowed. With looping off, the fourth read has nothing left.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(once->get_img(2, 160, 120).has_value());
  EXPECT_FALSE(once->get_img(2, 160, 120).has_value());

  // A missing file is reported by open_cam; building the camera still succeeds.
  auto missing = make_camera({{"type", "video"}, {"path", (dir / "nothing.avi").string()}});
  EXPECT_NE(missing->open_cam(0, 1, 30, std::vector<int>{320}, std::vector<int>{240}), 0);
  EXPECT_FALSE(missing->get_img(2, 320, 240).has_value());
}

TEST(CameraBackends, ImageFolderCyclesInNameOrder) {
  testkit::TempDir dir;
  // Written in reverse name order, so a camera that followed creation order would show the wrong
  // colour first.
  cv::imwrite((dir / "b.png").string(), cv::Mat(60, 80, CV_8UC3, kColours[1]));
  cv::imwrite((dir / "a.png").string(), cv::Mat(60, 80, CV_8UC3, kColours[0]));
  testkit::write_file(dir / "notes.txt", "not an image");
  auto cam = make_camera({{"type", "folder"}, {"path", dir.str()}, {"paced", false}});
  ASSERT_EQ(cam->open_cam(0, 1, 30, std::vector<int>{80}, std::vector<int>{60}), 0);
  // PNG is lossless, leaving only the NV12 rounding, so a tolerance of 4 is enough.
  for (int i = 0; i < 4; ++i) expect_colour(nv12_to_bgr(*cam->get_img(2, 80, 60), 80, 60), kColours[i % 2], 4);

  testkit::TempDir empty;
  EXPECT_NE(make_camera({{"type", "folder"}, {"path", empty.str()}})->open_cam(0, 1, 30, 80, 60, 60, 80), 0);
}

TEST(CameraBackends, SyntheticPatternMovesAndIsTheDefault) {
  auto cam = make_camera(json());
  ASSERT_EQ(cam->open_cam(0, 1, 0, std::vector<int>{320}, std::vector<int>{240}), 0);
  const auto a = cam->get_img(2, 320, 240);
  const auto b = cam->get_img(2, 320, 240);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The same index must give identical pixels, so the movement comes from the frame number alone.
  EXPECT_EQ(cv::norm(synthetic_frame(5, 64, 48), synthetic_frame(5, 64, 48), cv::NORM_INF), 0);
  EXPECT_THROW(cam->get_img(2, 321, 240), std::invalid_argument);
}

TEST(CameraBackends, V4l2DeviceThatIsMissingDoesNotOpen) {
  auto cam = make_camera({{"type", "v4l2"}, {"device", "/dev/no-such-camera"}});
  EXPECT_NE(cam->open_cam(0, 1, 30, std::vector<int>{640}, std::vector<int>{480}), 0);
  EXPECT_FALSE(cam->get_img(2, 640, 480).has_value());
  // A device of the wrong type is a description error and throws at construction, unlike a missing
  // device, which fails on opening.
  EXPECT_THROW(make_camera({{"type", "v4l2"}, {"device", 1.5}}), std::invalid_argument);
}

TEST(CameraBackends, BadDescriptionsAreRejected) {
  EXPECT_THROW(make_camera({{"type", "hologram"}}), std::invalid_argument);
  // An empty description selects the synthetic pattern, but one with keys and no "type" is
  // refused.
  EXPECT_THROW(make_camera({{"path", "x"}}), std::invalid_argument);
  EXPECT_THROW(make_camera({{"type", "fake"}, {"frames", {"maybe"}}}), std::invalid_argument);
}

TEST(ScriptedCamera, FollowsItsScriptAndRecordsCalls) {
  testkit::TempDir dir;
  const auto log = dir / "calls.log";
  auto cam = make_camera({{"type", "fake"},
                          {"open_result", 0},
                          {"frames", {"image", "none", "error", "block", "image"}},
                          {"then", "none"},
                          {"close", "error"},
                          {"block_seconds", 0.01},
                          {"record", log.string()}});
  EXPECT_EQ(cam->open_cam(1, 0, 30, 640, 480, 1080, 1920), 0);
  EXPECT_TRUE(cam->get_img(2, 64, 48).has_value());
  EXPECT_FALSE(cam->get_img(2, 64, 48).has_value());
  EXPECT_THROW(cam->get_img(2, 64, 48), std::runtime_error);
  // The blocking entry waits "block_seconds" and then yields no image; the script goes on to its
  // fifth entry.
  EXPECT_FALSE(cam->get_img(2, 64, 48).has_value());
  const auto second = cam->get_img(2, 64, 48);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), nv12_size(64, 48));
  // The five entries are used up, so "then" decides this and later reads.
  EXPECT_FALSE(cam->get_img(2, 64, 48).has_value());
  EXPECT_THROW(cam->close_cam(), std::runtime_error);

  const std::string expected =
      "open_cam(1, 0, 30, 640, 480, 1080, 1920) -> 0\n"
      "get_img(2, 64, 48) -> image\nget_img(2, 64, 48) -> none\nget_img(2, 64, 48) -> error\n"
      "get_img(2, 64, 48) -> block\nget_img(2, 64, 48) -> image\nget_img(2, 64, 48) -> none\n"
      "close_cam() -> error\n";
  // Calls that threw must be in the log too, in call order.
  EXPECT_EQ(testkit::read_file(log), expected);

  ScriptedCamera failing({{"open_result", -1}, {"still", true}});
  EXPECT_EQ(failing.open_cam(0, 3, 30, std::vector<int>{640}, std::vector<int>{480}), -1);
  // This camera gives pictures even though its open reported failure.
  EXPECT_EQ(*failing.get_img(2, 32, 24), *failing.get_img(2, 32, 24));  // still picture
  EXPECT_EQ(failing.calls().front(), "open_cam(0, 3, 30, [640], [480]) -> -1");
}

TEST(CameraBackends, LensCoveredSceneGoesBlackForItsCoveredPhase) {
  // One cycle lasts 1.8 s: at 1.6 s the lens is covered, at 2.0 s the phase is 0.2 s and the scene
  // is back. Polling must be quicker than the 0.3 s dark phase to catch it.
  auto cam = make_camera(json{{"type", "lens_covered"}, {"uncovered_seconds", 1.5}, {"covered_seconds", 0.3},
                              {"paced", false}});
  ASSERT_EQ(cam->open_cam(0, 1, 30, 64, 48, 48, 64), 0);
  auto luma_is_black = [&] {
    auto img = cam->get_img(2, 64, 48);
    EXPECT_TRUE(img.has_value());
    // Exact equality works because the cover is written straight into the NV12 luma bytes, after
    // conversion.
    return std::all_of(img->begin(), img->begin() + 64 * 48, [](std::uint8_t v) { return v == 16; });
  };
  EXPECT_FALSE(luma_is_black());  // uncovered first: the walker scene
  EXPECT_TRUE(testkit::wait_until(luma_is_black));
  EXPECT_TRUE(testkit::wait_until([&] { return !luma_is_black(); }));  // and uncovered again
  EXPECT_THROW(make_camera(json{{"type", "lens_covered"}, {"covered_seconds", -1}}), std::invalid_argument);
}

TEST(CameraBackends, TapeSceneShowsTheTapeAtItsCorners) {
  auto cam = make_camera(json{{"type", "tape_scene"}, {"paced", false}});
  ASSERT_EQ(cam->open_cam(0, 1, 30, 640, 480, 1080, 1920), 0);
  const auto bytes = cam->get_img(2, 640, 480);
  ASSERT_TRUE(bytes);
  const cv::Mat frame = nv12_to_bgr(*bytes, 640, 480);
  const TapeScene scene = tape_scene_layout(640, 480);
  EXPECT_EQ(scene.corners[2], cv::Point2f(541, 470));
  // Just inside each corner the tape's blue; the middle of the rectangle is floor.
  const cv::Point2f centre = (scene.corners[0] + scene.corners[2]) * 0.5f;
  for (const auto& c : scene.corners) {
    // Two percent of the way to the centre (380.5, 360) takes corner (541, 470) to about (538,
    // 468), within the tape band, with room for a 3 x 3 patch.
    const cv::Point2f inside = c + (centre - c) * 0.02f;
    expect_colour(frame(cv::Rect(cvRound(inside.x) - 1, cvRound(inside.y) - 1, 3, 3)), scene.tape_bgr, 30);
  }
  const cv::Vec3b middle = frame.at<cv::Vec3b>(cvRound(centre.y), cvRound(centre.x));
  // The floor at row 360 is drawn as grey 152, so blue and red should nearly match; on the tape
  // they differ by 180.
  EXPECT_LT(std::abs(middle[0] - middle[2]), 10);  // grey, not blue
  EXPECT_EQ(cam->close_cam(), 0);
  EXPECT_FALSE(cam->get_img(2, 640, 480));
}
