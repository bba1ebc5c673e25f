/*
 * Exercises the model interface from tensors and path loading up to whole person detectors. Small
 * helpers build NV12 input and a one-layer network whose outputs can be worked out by hand, so the
 * inference tests compare exact values rather than trends. The HOG tests check tensor encoding,
 * window filtering and option parsing on fixed numbers, then measure detection on a sample video,
 * and are skipped where that video is needed but not installed.
 */
#include "platform/bpu/bpu.hpp"
#include "platform/bpu/dnn.hpp"
#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"

#include "testkit/temp_dir.hpp"
#include "../tools/walker_score.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace bpu = platform::bpu;

namespace {

// NV12 bytes of a BGR image (even size), built the way the detectors build them.
std::vector<std::uint8_t> to_nv12(const cv::Mat& bgr) {
  // I420 stores the Y plane, then all of U, then all of V, while NV12 keeps Y and interleaves the
  // chroma as U, V pairs. A 4 x 2 image has 8 luma bytes and 2 of each chroma, 12 in all.
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const std::size_t area = static_cast<std::size_t>(bgr.rows) * bgr.cols;
  const std::uint8_t* p = i420.ptr<std::uint8_t>();
  std::vector<std::uint8_t> out(p, p + area);
  for (std::size_t k = 0; k < area / 4; ++k) {
    out.push_back(p[area + k]);
    out.push_back(p[area + area / 4 + k]);
  }
  return out;
}

// Gives the picture a model recovers from the bytes. It differs from the source image because each
// 2 x 2 block shares one chroma pair, so expected values must be taken from here. The cast merely
// wraps the input for reading; the result owns its pixels.
cv::Mat from_nv12(const std::vector<std::uint8_t>& nv12, int w, int h) {
  cv::Mat yuv(h * 3 / 2, w, CV_8UC1, const_cast<std::uint8_t*>(nv12.data())), bgr;
  cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

// A Darknet network of one 1x1 linear convolution: its output is exactly
// weights . pixel + bias, so the test knows every value it must read back.
void write_tiny_darknet(const std::filesystem::path& cfg, const std::filesystem::path& weights, int w, int h,
                        const std::vector<float>& bias, const std::vector<float>& kernel) {
  // The kernel holds three weights per filter, one filter after another, so its size must be three
  // times that of bias.
  testkit::write_file(cfg, "[net]\nwidth=" + std::to_string(w) + "\nheight=" + std::to_string(h) +
                               "\nchannels=3\n\n[convolutional]\nfilters=" + std::to_string(bias.size()) +
                               "\nsize=1\nstride=1\npad=0\nactivation=linear\n");
  std::ofstream out(weights, std::ios::binary);
  // Darknet's header is major, minor and revision, here 0.2.0, followed by the count of images
  // seen, which is 64 bits wide from 0.2 on. The biases come before the weights, and no batch
  // normalisation values lie between them because the layer has none.
  const std::int32_t header[3] = {0, 2, 0};
  const std::uint64_t seen = 0;
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(&seen), sizeof seen);
  out.write(reinterpret_cast<const char*>(bias.data()), static_cast<std::streamsize>(bias.size() * 4));
  out.write(reinterpret_cast<const char*>(kernel.data()), static_cast<std::streamsize>(kernel.size() * 4));
}

// The channels stay within a byte up to 6 columns and 5 rows; beyond that the values would wrap
// round. The callers use at most 4 x 2.
cv::Mat gradient_image(int w, int h) {
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(30 + 40 * x, 200 - 50 * y, 90 + 20 * x);
  return img;
}

}  // namespace

// The last element of a 1 x 2 x 3 x 4 tensor is at (1 * 3 + 2) * 4 + 3 = 23, which shows that
// channels vary fastest and rows slowest.
TEST(BpuTensor, HoldsNhwcValuesAndRejectsWrongCounts) {
  bpu::Tensor t({1, 2, 3, 4});
  t.at(0, 1, 2, 3) = 7.0f;
  EXPECT_EQ(t.count(), 24u);
  EXPECT_EQ(t.buffer()[23], 7.0f);
  EXPECT_THROW(bpu::Tensor({1, 2, 2, 2}, std::vector<float>(7)), bpu::BpuError);
}

TEST(BpuLoad, RejectsMissingAndUnknownFiles) {
  testkit::TempDir dir;
  // Caught by hand rather than with EXPECT_THROW because the message, with the full path in it, is
  // checked too.
  try {
    bpu::load((dir / "absent.bin").string());
    FAIL() << "loaded a missing file";
  } catch (const bpu::BpuError& e) {
    EXPECT_EQ(std::string(e.what()), "model file not found: " + (dir / "absent.bin").string());
  }
  // This file exists, so the failure must come from what it is rather than from its absence.
  testkit::write_file(dir / "board.bin", "not a model");
  EXPECT_THROW(bpu::load((dir / "board.bin").string()), bpu::BpuError);
  EXPECT_THROW(bpu::load((dir / "absent.cfg").string()), bpu::BpuError);
  EXPECT_THROW(bpu::load("fake:nobody-registered-this"), bpu::BpuError);
  EXPECT_THROW(bpu::load("builtin:no-such-model"), bpu::BpuError);
  EXPECT_THROW(bpu::load("builtin:hog-person-fcos?work=10x10"), bpu::BpuError);
  EXPECT_THROW(bpu::load("builtin:hog-person-fcos?work=640x480junk"), bpu::BpuError);
}

// The model takes 2 x 4 input in some order of height and width, which is 8 * 3 / 2 = 12 bytes of
// NV12 either way. Queued results and failures are used up in the order they were pushed; after
// that the standing outputs are repeated.
TEST(BpuFake, ScriptedModelReplaysQueueThenStandingOutputs) {
  auto model = std::make_shared<bpu::ScriptedModel>(bpu::InputShape{2, 4});
  bpu::set_fake_loader("bpu-test-scripted", [model](const std::string&) { return bpu::ModelList{model}; });
  auto models = bpu::load("fake:bpu-test-scripted");
  // Removing the loader keeps it from leaking into other tests. The model loaded through it lives
  // on, as the list and this test both share ownership.
  bpu::clear_fake_loader("bpu-test-scripted");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0], model);

  model->push({bpu::Tensor({1, 1, 1, 1}, 1.0f)});
  model->push_failure("scripted failure");
  model->set_standing({bpu::Tensor({1, 1, 1, 1}, 9.0f), bpu::Tensor({1, 1, 1, 1}, 8.0f)});
  std::vector<std::uint8_t> in(12, 5);
  EXPECT_EQ(model->forward(in)[0].data[0], 1.0f);
  try {
    model->forward(in);
    FAIL();
  } catch (const bpu::BpuError& e) {
    EXPECT_STREQ(e.what(), "scripted failure");
  }
  EXPECT_EQ(model->forward(in).size(), 2u);
  EXPECT_EQ(model->forward(in)[0].data[0], 9.0f);
  EXPECT_THROW(model->forward(std::vector<std::uint8_t>(11)), bpu::BpuError);
  // The scripted failure counts as a call, but the input of 11 bytes, refused for its size, does
  // not.
  EXPECT_EQ(model->forward_count(), 4u);
  EXPECT_EQ(model->inputs()[0], in);
}

TEST(BpuDnn, TinyDarknetConvolutionGivesItsWeightsAndBiases) {
  testkit::TempDir dir;
  // Filter 0 reads red (the network is fed RGB), filter 1 reads blue twice.
  write_tiny_darknet(dir / "tiny.cfg", dir / "tiny.weights", 4, 2, {0.5f, -1.0f}, {1, 0, 0, 0, 0, 2});
  auto models = bpu::load((dir / "tiny.cfg").string());
  ASSERT_EQ(models.size(), 1u);
  auto& model = *models[0];
  EXPECT_EQ(model.input_shape().width, 4);
  EXPECT_EQ(model.input_shape().height, 2);

  const auto nv12 = to_nv12(gradient_image(4, 2));
  // Chroma subsampling has already altered the colours, so comparing with the gradient image
  // itself would fail.
  const cv::Mat fed = from_nv12(nv12, 4, 2);  // what the network really sees
  const auto out = model.forward(nv12);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (std::array<int, 4>{1, 2, 4, 2}));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const auto px = fed.at<cv::Vec3b>(y, x);
      // OpenCV pixels are in BGR order, so px[2] is red and px[0] blue. The division by 255 is the
      // default input scaling, and 0.5 and -1.0 are the two biases.
      EXPECT_NEAR(out[0].at(0, y, x, 0), px[2] / 255.0 + 0.5, 1e-5) << y << "," << x;
      EXPECT_NEAR(out[0].at(0, y, x, 1), 2 * px[0] / 255.0 - 1.0, 1e-5) << y << "," << x;
    }
  EXPECT_THROW(model.forward(std::vector<std::uint8_t>(13)), bpu::BpuError);
}

TEST(BpuDnn, SidecarSetsPreprocessingWeightsAndOutputs) {
  testkit::TempDir dir;
  write_tiny_darknet(dir / "net.cfg", dir / "other.weights", 2, 2, {0.25f}, {1, 0, 0});
  // With rgb off, the mean of 10 is taken from blue, the first channel, and the scale of 1.0 keeps
  // byte values as they are.
  testkit::write_file(dir / "net.cfg.json",
                      R"({ // BGR bytes as they are, weights under another name
                          "input": {"scale": 1.0, "mean": [10, 0, 0], "rgb": false},
                          "weights": "other.weights", "layout": "nhwc"})");
  auto models = bpu::load((dir / "net.cfg").string());
  ASSERT_EQ(models.size(), 1u);
  const auto nv12 = to_nv12(gradient_image(2, 2));
  const cv::Mat fed = from_nv12(nv12, 2, 2);
  const auto out = models[0]->forward(nv12);
  ASSERT_EQ(out.size(), 1u);
  // "nhwc" takes the network's NCHW blob as already ordered: one filter, so the same values.
  EXPECT_EQ(out[0].shape, (std::array<int, 4>{1, 1, 2, 2}));
  // The shape is really one channel of 2 x 2, so the last two indices are row 1 and column 1. The
  // filter passes blue alone, hence blue - 10 + 0.25.
  EXPECT_NEAR(out[0].at(0, 0, 1, 1), fed.at<cv::Vec3b>(1, 1)[0] - 10.0 + 0.25, 1e-4);

  // The weights are still named correctly, leaving the unknown layout as the one reason to refuse
  // the file.
  testkit::write_file(dir / "net.cfg.json", R"({"layout": "chwn", "weights": "other.weights"})");
  EXPECT_THROW(bpu::load((dir / "net.cfg").string()), bpu::BpuError);
  testkit::write_file(dir / "net.cfg.json", R"({"outputs": "not a list"})");
  EXPECT_THROW(bpu::load((dir / "net.cfg").string()), bpu::BpuError);
  std::filesystem::remove(dir / "net.cfg.json");
  EXPECT_THROW(bpu::load((dir / "net.cfg").string()), bpu::BpuError);  // net.weights is missing
}

TEST(BpuHog, EncodesPersonsIntoEachDecoderLayout) {
  const bpu::PersonBox box{100, 50, 160, 250, 0.8};
  auto yolo = bpu::encode_persons(bpu::Layout::yolov3, {box});
  ASSERT_EQ(yolo.size(), 3u);
  EXPECT_EQ(yolo[0].shape, (std::array<int, 4>{1, 13, 13, 255}));
  EXPECT_EQ(yolo[1].shape, (std::array<int, 4>{1, 26, 26, 255}));
  EXPECT_EQ(yolo[2].shape, (std::array<int, 4>{1, 52, 52, 255}));
  // 60 x 200 matches the 59 x 119 anchor of stride 16 best: cell (row 9, column 8), slot 2.
  int on = 0;
  // Each cell has three anchor slots of 85 values: four for the box, then objectness at index 4,
  // then 80 class scores starting with person. One positive objectness over all scales means that
  // the box was written once.
  for (const auto& t : yolo)
    for (int i = 0; i < t.height(); ++i)
      for (int j = 0; j < t.width(); ++j)
        for (int a = 0; a < 3; ++a) on += t.at(0, i, j, a * 85 + 4) > 0;
  EXPECT_EQ(on, 1);
  EXPECT_GT(yolo[1].at(0, 9, 8, 2 * 85 + 4), 0);
  // The tensor holds raw scores before the sigmoid; applying it must give back the box's score of
  // 0.8.
  const double p = 1 / (1 + std::exp(-static_cast<double>(yolo[1].at(0, 9, 8, 2 * 85 + 5))));
  EXPECT_NEAR(p, 0.8, 1e-6);

  auto fcos = bpu::encode_persons(bpu::Layout::fcos, {box});
  ASSERT_EQ(fcos.size(), 15u);
  // Grid sides for a 512 x 512 input at strides 8, 16, 32, 64 and 128. The fifteen tensors are
  // grouped by kind: five of class scores, five of box distances, five of centre-ness.
  const int sides[5] = {64, 32, 16, 8, 4};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fcos[i].shape, (std::array<int, 4>{1, sides[i], sides[i], 80}));
    EXPECT_EQ(fcos[i + 5].shape, (std::array<int, 4>{1, sides[i], sides[i], 4}));
    EXPECT_EQ(fcos[i + 10].shape, (std::array<int, 4>{1, sides[i], sides[i], 1}));
  }
  // Half-extent 100 falls in the 64..128 range of stride 16; centre (130, 150) is cell (9, 8).
  EXPECT_GT(fcos[11].at(0, 9, 8, 0), 0);
  // Distances run from the cell's centre, (8 + 0.5) * 16 = 136 across and (9 + 0.5) * 16 = 152
  // down. That makes 36 to the left edge and 98 to the bottom one.
  EXPECT_FLOAT_EQ(fcos[6].at(0, 9, 8, 0), 136 - 100);
  EXPECT_FLOAT_EQ(fcos[6].at(0, 9, 8, 3), 250 - 152);
}

TEST(BpuHog, BlankFrameYieldsNoPerson) {
  auto models = bpu::load("builtin:hog-person-yolov3");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]->input_shape().width, 416);
  // A uniform picture has no gradients for HOG to respond to. Negative objectness in every slot
  // means a probability below one half everywhere.
  const auto out = models[0]->forward(to_nv12(cv::Mat(416, 416, CV_8UC3, cv::Scalar(120, 120, 120))));
  ASSERT_EQ(out.size(), 3u);
  for (const auto& t : out)
    for (int i = 0; i < t.height(); ++i)
      for (int j = 0; j < t.width(); ++j)
        for (int a = 0; a < 3; ++a) EXPECT_LT(t.at(0, i, j, a * 85 + 4), 0);
}

TEST(BpuHog, FindsPeopleInTheSampleVideo) {
  const char* path = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "opencv-doc sample video not installed";
  cv::VideoCapture cap(path);
  cv::Mat frame;
  // Reads on to the fifteenth frame and keeps that one; a short or unreadable video fails here.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(cap.read(frame));
  bpu::HogPersonModel model(bpu::Layout::fcos, bpu::PersonOptions{});
  cv::Mat input;
  cv::resize(frame, input, cv::Size(512, 512));
  const auto people = model.detect(input);
  ASSERT_FALSE(people.empty());
  for (const auto& p : people) {
    EXPECT_GT(p.score, 0.5);
    EXPECT_GT(p.y2 - p.y1, p.x2 - p.x1);  // standing people are taller than wide
  }
}

// The sample configuration's person model on the walkers of the sample video: every fifth
// frame of the ground truth (eight frames, about thirty walkers). Measured: recall 0.95,
// precision 0.88 over all forty frames (person_model_bench); the floors leave room.
TEST(BpuHog, FindsMostWalkersOfTheSampleVideo) {
  if (!std::filesystem::exists(walker_score::kVideo)) GTEST_SKIP() << "opencv-doc sample video not installed";
  const auto truth = walker_score::read_truth(std::string(CART_SOURCE_DIR) + "/platform/bpu/data/vtest_walkers.csv");
  ASSERT_EQ(truth.size(), 40u);
  auto models = bpu::load("builtin:hog-person-yolov3");
  // The concrete type is needed for detect(), which returns boxes directly instead of tensors.
  auto* model = dynamic_cast<bpu::HogPersonModel*>(models.at(0).get());
  ASSERT_NE(model, nullptr);
  cv::VideoCapture cap(walker_score::kVideo);
  walker_score::Score total;
  cv::Mat frame, f640;
  int k = 0;
  for (int i = 0; cap.read(frame); ++i) {
    // The order of the two tests matters: k advances on frames that have ground truth and on no
    // others, so 40 such frames give the 8 at k = 0, 5, 10 and so on.
    if (!truth.count(i) || k++ % 5) continue;
    cv::resize(frame, f640, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
    const auto view = walker_score::model_view(f640);
    // The network's input as forward() receives it gives the same people as the search alone.
    const auto found = model->detect(view);
    total += walker_score::score_frame(found, walker_score::kDaimler, truth.at(i));
  }
  // Guards the two ratios below against being met by a handful of walkers.
  EXPECT_GE(total.walkers, 25);
  EXPECT_GE(total.recall(), 0.7) << total.hits << " of " << total.walkers;
  EXPECT_GE(total.precision(), 0.6) << total.false_alarms << " false alarms";
}

TEST(BpuHog, WindowsSpanningTwoPeopleAreMarked) {
  struct Case {
    const char* what;
    std::vector<cv::Rect> rects;
    std::vector<bool> spanning;
  };
  // The first window set has a third window covering x 90 to 190 and y 60 to 260, which encloses
  // both walkers. Moving the second walker to x 170 to 210 puts it past the right edge, and then
  // nothing is marked.
  const Case cases[] = {
      {"two walkers and a window over both", {{100, 100, 40, 80}, {140, 100, 40, 80}, {90, 60, 100, 200}},
       {false, false, true}},
      {"one walker and a larger duplicate", {{100, 100, 40, 80}, {90, 80, 60, 120}}, {false, false}},
      {"the second walker only partly inside", {{100, 100, 40, 80}, {170, 100, 40, 80}, {90, 60, 100, 200}},
       {false, false, false}},
      {"equal windows never span each other", {{100, 100, 40, 80}, {100, 100, 40, 80}, {100, 100, 40, 80}},
       {false, false, false}},
      {"nothing found", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bpu::spanning_windows(c.rects), c.spanning) << c.what;
}

TEST(BpuHog, OptionsChooseTheSearchAndBadOnesFail) {
  const auto d = bpu::parse_person_options("");
  EXPECT_EQ(d.detector, bpu::PersonOptions::Detector::daimler);
  EXPECT_EQ(d.work, cv::Size(960, 720));
  const auto o = bpu::parse_person_options("detector=inria&work=640x480&scale=1.2&stride=16&hit=-0.25&group=3");
  EXPECT_EQ(o.detector, bpu::PersonOptions::Detector::inria);
  EXPECT_EQ(o.work, cv::Size(640, 480));
  EXPECT_DOUBLE_EQ(o.scale, 1.2);
  EXPECT_EQ(o.stride, 16);
  EXPECT_DOUBLE_EQ(o.hit, -0.25);
  EXPECT_EQ(o.group, 3);
  EXPECT_EQ(bpu::parse_person_options("work=800x600").detector, bpu::PersonOptions::Detector::daimler);
  // Covers empty and incomplete values, unknown names, numbers out of range, and stray characters
  // before or after a number or between options.
  for (const char* bad : {"work=", "work=800", "size=800x600", "detector=yolo", "scale=1", "scale=1.1x", "stride=12",
                          "hit=nan", "hit= 1", "group=-1", "work=640x", "work=x480", "work=640x480x2", "work=800x600&", "&work=800x600"})
    EXPECT_THROW(bpu::parse_person_options(bad), bpu::BpuError) << bad;
  // A work size below the detector's window cannot hold one person.
  EXPECT_THROW(bpu::load("builtin:hog-person-yolov3?work=40x90"), bpu::BpuError);
  // Daimler's window is 48 x 96, so this size just fits one person. INRIA's is 64 x 128, so the
  // same size is refused below.
  EXPECT_NO_THROW(bpu::load("builtin:hog-person-yolov3?work=48x96"));
  EXPECT_THROW(bpu::load("builtin:hog-person-yolov3?detector=inria&work=48x96"), bpu::BpuError);
}
