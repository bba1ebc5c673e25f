/*
 * Drives the camera stream without a real camera, through a device path that does not exist or a
 * short video file opened by a replacement opener. The tests follow a stream from construction
 * through its capture thread to release, and judge it by the values read returns and by the exact
 * order of its log lines. Because the thread is detached, they poll for conditions and wait for
 * the object itself to disappear before checking the closing lines.
 */
#include "vision/plugcam.hpp"

#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <unistd.h>

using vision::json;
using vision::PlugCam;

namespace {

// A valid entry that tests alter one key at a time. The 0.01 s delay keeps the loop turning
// quickly.
json entry(json id) {
  return json{{"id", std::move(id)},        {"resolution", {160, 120}}, {"resize_resolution", {80, 60}},
              {"framerate", 30},            {"flip_method", 0},         {"driver", "v4l2"},
              {"loop_delay_seconds", 0.01}};
}

// Gives the log from the first line equal to the given text to the end, or nothing when that line
// is absent, so a missing line shows up as a failed comparison.
std::vector<std::string> texts_after(const testkit::CaptureSink& sink, const std::string& first) {
  auto all = sink.texts();
  auto it = std::find(all.begin(), all.end(), first);
  return {it, all.end()};
}

// The stream's thread holds the last reference once the test lets go; it is gone when
// the thread has finished its closing steps.
void release_and_wait(std::shared_ptr<PlugCam>& cam) {
  // A weak pointer watches without keeping the stream alive. It expires once the caller's
  // reference and the thread's own are both gone, so no other copy may be held by the test.
  std::weak_ptr<PlugCam> weak = cam;
  cam.reset();
  EXPECT_TRUE(testkit::wait_until([&] { return weak.expired(); }));
}

}  // namespace

TEST(PlugCam, NoCameraAtTheDevice) {
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<PlugCam>(entry("/dev/no-such-camera"), logger);
  // The close step logs its name before opening, but no "camera.closed" lines, since there is no
  // capture object yet.
  const std::vector<std::string> expected = {"PlugCam _init_camera", vision::repr(entry("/dev/no-such-camera")),
                                             "PlugCam _close_camera", "camera.isOpened: False",
                                             "[INFO] pid: " + std::to_string(::getpid())};
  EXPECT_EQ(sink->texts(), expected);
  auto r = cam->read();
  EXPECT_FALSE(r.frame || r.resized_frame || r.frame_original_distort);
  EXPECT_TRUE(r.capture_timestamp.has_value());
  EXPECT_EQ(cam->get_fps(), 0.0);

  EXPECT_EQ(cam->start(), cam);
  // Two messages show that the loop carries on after an unopened camera instead of ending.
  ASSERT_TRUE(testkit::wait_until([&] { return sink->matching("camera opened failed").size() >= 2; }));
  cam->stop();
  // The unopened branch leaves the initial time in place, so its absence here shows that the
  // closing steps have run within stop's three-second pause.
  EXPECT_EQ(cam->read().capture_timestamp, std::nullopt);
  release_and_wait(cam);
  const std::vector<std::string> closing = {"PlugCam update - while - finished", "PlugCam _close_camera",
                                            "camera.closed: True", "camera.closed: True"};
  EXPECT_EQ(texts_after(*sink, "PlugCam update - while - finished"), closing);
}

TEST(PlugCam, SetUpErrorsAreLoggedOrRaised) {
  {
    auto [logger, sink] = testkit::capture_logger();
    // A plain local object is enough because start, which needs shared ownership, is not called.
    PlugCam cam(entry(1.5), logger);  // an id the capture cannot take
    EXPECT_EQ(cam.camera, nullptr);
    EXPECT_EQ(sink->matching("camera id must be a device index").size(), 1u);
    // Index 3 follows the two opening lines and the close line; "camera.isOpened" is not logged
    // because the opener threw.
    EXPECT_EQ(sink->lines()[3].level, spdlog::level::err);
    EXPECT_TRUE(cam.read().capture_timestamp.has_value());
  }
  {
    auto [logger, sink] = testkit::capture_logger();
    auto e = entry("/dev/no-such-camera");
    // Reading the size fails after the capture object has been stored, so camera stays set, unlike
    // in the block above.
    e["resolution"] = {160};
    PlugCam cam(e, logger);
    EXPECT_NE(cam.camera, nullptr);
    EXPECT_EQ(sink->lines()[4].level, spdlog::level::err);  // after "camera.isOpened: False"
  }
  for (const char* key : {"driver", "id", "loop_delay_seconds"}) {
    auto [logger, sink] = testkit::capture_logger();
    auto e = entry(0);
    e.erase(key);
    EXPECT_THROW(PlugCam(e, logger), std::exception) << key;
    // Just the name and the configuration were logged, so the constructor threw before it reached
    // the close and open steps.
    EXPECT_EQ(sink->texts().size(), 2u) << key;
  }
  // A numeric string, a negative number and null fail the check in different ways: the first and
  // last by type, -1 by range.
  for (json bad : {json("0.1"), json(-1), json(nullptr)}) {
    auto [logger, sink] = testkit::capture_logger();
    auto e = entry(0);
    e["loop_delay_seconds"] = bad;
    EXPECT_THROW(PlugCam(e, logger), std::invalid_argument);
  }
}

TEST(PlugCam, CapturesFramesAndClearsThemWhenTheSourceEnds) {
  testkit::TempDir dir;
  // The inner scope destroys the writer, which completes the file before the stream opens it.
  const auto path = (dir / "clip.avi").string();
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(160, 120));
    ASSERT_TRUE(writer.isOpened());
    // Blue rises by 8 a frame and ends at 29 * 8 = 232, within the 8-bit range.
    for (int i = 0; i < 30; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(i * 8, 100, 50)));
  }
  auto [logger, sink] = testkit::capture_logger();
  // The default opener insists on V4L2, which serves devices, so a file needs this one.
  auto opener = [](const json& id) { return std::make_shared<cv::VideoCapture>(id.get<std::string>()); };
  auto cam = std::make_shared<PlugCam>(entry(path), logger, opener);
  EXPECT_TRUE(sink->contains("camera.isOpened: True"));
  cam->start();
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().frame.has_value(); }));
  // One snapshot is taken and checked throughout, because separate reads could come from different
  // frames. With 30 frames and a 0.01 s delay after each, the clip lasts at least about 0.3 s.
  const auto r = cam->read();
  ASSERT_TRUE(r.frame && r.resized_frame && r.frame_original_distort && r.capture_timestamp);
  EXPECT_EQ(r.frame->size(), cv::Size(160, 120));
  EXPECT_EQ(r.resized_frame->size(), cv::Size(80, 60));
  EXPECT_EQ(cv::norm(*r.frame, *r.frame_original_distort, cv::NORM_INF), 0);
  // Equal pixels in different buffers: writing to one image cannot change the other.
  EXPECT_NE(r.frame->data, r.frame_original_distort->data);
  ASSERT_TRUE(testkit::wait_until([&] { return cam->get_fps() > 0; }));

  // The file has 30 frames: then reads fail and the four values go back to none together.
  ASSERT_TRUE(testkit::wait_until([&] { return sink->contains(spdlog::level::err, "camera read failed"); }));
  // The loop clears the values before it logs the failed read, so once the message is seen they
  // must be gone.
  const auto after = cam->read();
  EXPECT_FALSE(after.frame || after.resized_frame || after.frame_original_distort || after.capture_timestamp);
  cam->stop();
  release_and_wait(cam);
  // Running out of frames does not close the capture, so it is still open when the closing steps
  // begin: False before the release, True after.
  const std::vector<std::string> closing = {"PlugCam update - while - finished", "PlugCam _close_camera",
                                            "camera.closed: False", "camera.closed: True"};
  EXPECT_EQ(texts_after(*sink, "PlugCam update - while - finished"), closing);
}

TEST(PlugCam, UnresizedWhenTheSizeAlreadyFitsOrNoneIsGiven) {
  testkit::TempDir dir;
  const auto path = (dir / "clip.avi").string();
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(160, 120));
    // At 0.01 s a turn, 200 frames last about two seconds or more, which leaves time to read
    // before the clip ends.
    for (int i = 0; i < 200; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(10, 100, 50)));
  }
  // No size and a matching size both keep 160x120. The third differs in height alone, which is
  // enough to cause a resize.
  for (json resize : {json(nullptr), json({160, 120}), json({160, 100})}) {
    auto [logger, sink] = testkit::capture_logger();
    auto e = entry(path);
    e["resize_resolution"] = resize;
    auto cam = std::make_shared<PlugCam>(e, logger, [](const json& id) {
      return std::make_shared<cv::VideoCapture>(id.get<std::string>());
    });
    cam->start();
    ASSERT_TRUE(testkit::wait_until([&] { return cam->read().resized_frame.has_value(); }));
    const auto r = cam->read();
    EXPECT_EQ(r.resized_frame->size(), resize.is_null() ? cv::Size(160, 120) : cv::Size(resize[0], resize[1]));
    // Even without resizing, the second image is a copy with its own pixels.
    EXPECT_NE(r.resized_frame->data, r.frame->data);
    cam->stopped = true;  // no need for stop's pause here
    release_and_wait(cam);
  }
}
