// Cuts upright pictures of single people out of a video from a camera that stands still
// (the sample pedestrian video), for the simulated world's walkers.
//
//   cut-walkers VIDEO OUT_DIR [COUNT]
//
// The background is the per-pixel median of frames spread over the video; a person is a
// connected blob of pixels far from it, cleaned by opening and closing, of a person's
// proportions and away from the borders. Each cut-out is a BGRA PNG whose alpha is the blob,
// scaled to a fixed height. Blobs are taken from frames far apart so the people differ; the
// results are meant to be checked by eye and the good ones kept.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

cv::Mat median_background(const std::vector<cv::Mat>& frames) {
  const int n = static_cast<int>(frames.size());
  cv::Mat bg(frames[0].size(), CV_8UC3);
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  for (int y = 0; y < bg.rows; ++y)
    for (int x = 0; x < bg.cols; ++x)
      for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = frames[static_cast<std::size_t>(i)].at<cv::Vec3b>(y, x)[c];
        std::nth_element(v.begin(), v.begin() + n / 2, v.end());
        bg.at<cv::Vec3b>(y, x)[c] = v[static_cast<std::size_t>(n / 2)];
      }
  return bg;
}

cv::Mat foreground(const cv::Mat& frame, const cv::Mat& bg) {
  cv::Mat diff, grey, mask;
  cv::absdiff(frame, bg, diff);
  cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, mask, 28, 255, cv::THRESH_BINARY);
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 9}));
  return mask;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cut-walkers VIDEO OUT_DIR [COUNT]\n");
    return 2;
  }
  const std::string out_dir = argv[2];
  const int wanted = argc > 3 ? std::atoi(argv[3]) : 8;
  cv::VideoCapture cap(argv[1], cv::CAP_FFMPEG);
  if (!cap.isOpened()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<cv::Mat> frames;
  for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
  if (frames.size() < 20) {
    std::fprintf(stderr, "too few frames\n");
    return 1;
  }
  std::vector<cv::Mat> sample;
  for (std::size_t i = 0; i < frames.size(); i += frames.size() / 40) sample.push_back(frames[i]);
  const cv::Mat bg = median_background(sample);

  constexpr int kOutHeight = 96;
  int written = 0;
  const std::size_t stride = frames.size() / static_cast<std::size_t>(wanted * 3);
  for (std::size_t fi = stride / 2; fi < frames.size() && written < wanted; fi += stride) {
    const cv::Mat& frame = frames[fi];
    cv::Mat mask = foreground(frame, bg);
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
    // The tallest blob of a person's shape in this frame, if any.
    int best = -1;
    for (int i = 1; i < n; ++i) {
      const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                       stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
      const double ratio = static_cast<double>(r.height) / r.width;
      const double fill = stats.at<int>(i, cv::CC_STAT_AREA) / static_cast<double>(r.area());
      if (r.height < 90 || ratio < 2.0 || ratio > 4.0 || fill < 0.45) continue;
      if (r.x < 4 || r.y < 4 || r.br().x > frame.cols - 4 || r.br().y > frame.rows - 4) continue;
      if (best < 0 || r.height > stats.at<int>(best, cv::CC_STAT_HEIGHT)) best = i;
    }
    if (best < 0) continue;
    const cv::Rect r(stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP),
                     stats.at<int>(best, cv::CC_STAT_WIDTH), stats.at<int>(best, cv::CC_STAT_HEIGHT));
    cv::Mat alpha = (labels(r) == best);
    cv::GaussianBlur(alpha, alpha, {3, 3}, 0);
    std::vector<cv::Mat> planes;
    cv::split(frame(r), planes);
    planes.push_back(alpha);
    cv::Mat bgra;
    cv::merge(planes, bgra);
    const int w = std::max(1, r.width * kOutHeight / r.height);
    cv::resize(bgra, bgra, {w, kOutHeight}, 0, 0, cv::INTER_AREA);
    char name[64];
    std::snprintf(name, sizeof name, "/walker-%02d.png", written + 1);
    if (!cv::imwrite(out_dir + name, bgra, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
      std::fprintf(stderr, "cannot write %s%s\n", out_dir.c_str(), name);
      return 1;
    }
    std::printf("%s: frame %zu, box %dx%d at (%d, %d)\n", name + 1, fi, r.width, r.height, r.x, r.y);
    ++written;
  }
  // A contact sheet of every cut-out over green, to check them by eye.
  cv::Mat sheet(kOutHeight + 16, written * 56, CV_8UC3, cv::Scalar(60, 190, 60));
  for (int i = 0; i < written; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/walker-%02d.png", i + 1);
    cv::Mat bgra = cv::imread(out_dir + name, cv::IMREAD_UNCHANGED);
    for (int y = 0; y < bgra.rows; ++y)
      for (int x = 0; x < std::min(bgra.cols, 56); ++x) {
        const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
        cv::Vec3b& q = sheet.at<cv::Vec3b>(y + 16, i * 56 + x);
        for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((p[c] * p[3] + q[c] * (255 - p[3])) / 255);
      }
    cv::putText(sheet, std::to_string(i + 1), {i * 56 + 2, 12}, cv::FONT_HERSHEY_PLAIN, 0.9, {0, 0, 0});
  }
  if (written > 0) cv::imwrite(out_dir + "/sheet.png", sheet);
  return written > 0 ? 0 : 1;
}
