// Proposes the walkers' boxes in a still-camera clip by background subtraction, for the
// person model's ground truth: a per-pixel median of many frames is the empty scene; in
// each chosen frame the pixels far from it (any colour channel), cleaned by opening and a
// tall closing that joins head, body and legs, form blobs whose bounding boxes are the
// proposals. Walkers that touch or overlap merge into one blob and a shadow can stretch
// one, so every proposal is checked by eye on the drawn frames before it goes into the
// ground-truth file (platform/bpu/data/README.md).
//
//   walker_truth VIDEO OUT_DIR [FIRST STEP COUNT]
// writes OUT_DIR/proposals.csv (frame,x1,y1,x2,y2,kind in pixels of the 640x480 frame) and
// OUT_DIR/frame_NNN.png with the numbered proposals drawn (walkers red, others yellow).
// kind: "walker" for a blob of one standing person; "ignore" for a blob that is wider than
// 0.6 x its height (walkers side by side, merged), shorter than 48 pixels (a far passer-by
// or a fragment) or cut by the left, right or bottom edge. Scoring skips "ignore" boxes:
// missing one is no miss, a detection on one is no false alarm.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const cv::Size kSize(640, 480);

std::vector<cv::Mat> read_all(const std::string& path) {
  cv::VideoCapture cap(path);
  std::vector<cv::Mat> frames;
  cv::Mat f, r;
  while (cap.read(f)) {
    cv::resize(f, r, kSize, 0, 0, cv::INTER_LINEAR);
    frames.push_back(r.clone());
  }
  return frames;
}

cv::Mat median_background(const std::vector<cv::Mat>& frames, int every) {
  std::vector<const cv::Mat*> used;
  for (std::size_t k = 0; k < frames.size(); k += static_cast<std::size_t>(every)) used.push_back(&frames[k]);
  cv::Mat bg(kSize, CV_8UC3);
  std::vector<std::uint8_t> v(used.size());
  const int n = kSize.area() * 3;
  for (int i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < used.size(); ++k) v[k] = used[k]->data[i];
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    bg.data[i] = v[v.size() / 2];
  }
  return bg;
}

std::vector<cv::Rect> blobs(const cv::Mat& frame, const cv::Mat& bg, cv::Mat* mask_out) {
  cv::Mat diff, mask;
  cv::absdiff(frame, bg, diff);
  std::vector<cv::Mat> ch;
  cv::split(diff, ch);
  cv::max(ch[0], ch[1], mask);
  cv::max(mask, ch[2], mask);
  cv::threshold(mask, mask, 30, 255, cv::THRESH_BINARY);
  cv::medianBlur(mask, mask, 5);
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 15}));
  if (mask_out) *mask_out = mask;
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
  std::vector<cv::Rect> out;
  for (int i = 1; i < n; ++i) {
    const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    if (stats.at<int>(i, cv::CC_STAT_AREA) < 200 || r.height < 30) continue;
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
  return out;
}

// Blobs that the rules above keep as one walker but the drawn frames show to be two people
// merged (frame, index of the blob from the left): found by eye on the default frames.
constexpr std::pair<int, int> kMergedByEye[] = {{105, 0}, {162, 3}, {485, 2}, {504, 2}, {694, 3}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::fprintf(stderr, "usage: %s VIDEO OUT_DIR [FIRST STEP COUNT]\n", argv[0]);
    return 2;
  }
  const std::string out_dir = argv[2];
  const int first = argc == 6 ? std::atoi(argv[3]) : 10;
  const int step = argc == 6 ? std::atoi(argv[4]) : 19;
  const int count = argc == 6 ? std::atoi(argv[5]) : 40;
  const auto frames = read_all(argv[1]);
  if (frames.empty()) {
    std::fprintf(stderr, "no frames in %s\n", argv[1]);
    return 1;
  }
  const cv::Mat bg = median_background(frames, 3);
  cv::imwrite(out_dir + "/background.png", bg);
  std::vector<std::pair<int, std::vector<cv::Rect>>> found;
  for (int k = 0; k < count; ++k) {
    const int f = first + k * step;
    if (f >= static_cast<int>(frames.size())) break;
    found.emplace_back(f, blobs(frames[static_cast<std::size_t>(f)], bg, nullptr));
  }
  // The camera looks down on a flat yard: a walker's height grows about linearly with the
  // row of the feet. Fit it on the plausible single walkers (twice, dropping what the first
  // fit calls far off), then blobs much taller than the fit are two people one behind the
  // other and blobs much shorter are pieces of someone hidden by the lamp post or the sign.
  auto cut = [](const cv::Rect& r) {
    return r.x <= 0 || r.x + r.width >= kSize.width || r.y + r.height >= kSize.height;
  };
  double a = 0, b = 0;  // height = a + b * bottom
  for (int pass = 0; pass < 2; ++pass) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [f, boxes] : found)
      for (const auto& r : boxes) {
        if (cut(r) || r.height < 48 || r.width > 0.6 * r.height) continue;
        const double x = r.y + r.height, y = r.height;
        if (pass == 1 && std::abs(y - (a + b * x)) > 0.2 * (a + b * x)) continue;
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
      }
    b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    a = (sy - b * sx) / n;
  }
  std::printf("walker height = %.1f + %.3f x feet row\n", a, b);
  std::ofstream csv(out_dir + "/proposals.csv");
  csv << "frame,x1,y1,x2,y2,kind\n";
  std::vector<cv::Mat> sheet;  // four drawn frames a page, for checking by eye
  for (std::size_t k = 0; k < found.size(); ++k) {
    const auto& [f, boxes] = found[k];
    cv::Mat shown = frames[static_cast<std::size_t>(f)].clone();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const auto& r = boxes[i];
      const double expected = a + b * (r.y + r.height);
      const bool walker = !cut(r) && r.height >= 48 && r.width <= 0.6 * r.height && r.height <= 1.25 * expected &&
                          r.height >= 0.75 * expected &&
                          std::find(std::begin(kMergedByEye), std::end(kMergedByEye),
                                    std::pair<int, int>(f, static_cast<int>(i))) == std::end(kMergedByEye);
      csv << f << ',' << r.x << ',' << r.y << ',' << r.x + r.width << ',' << r.y + r.height << ','
          << (walker ? "walker" : "ignore") << '\n';
      cv::rectangle(shown, r, walker ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 255, 255), 1);
      cv::putText(shown, std::to_string(i), {r.x, std::max(10, r.y - 2)}, cv::FONT_HERSHEY_SIMPLEX, 0.4, {0, 255, 255});
    }
    cv::putText(shown, "frame " + std::to_string(f), {5, 15}, cv::FONT_HERSHEY_SIMPLEX, 0.5, {255, 255, 0});
    char name[64];
    sheet.push_back(shown);
    if (sheet.size() == 4 || k + 1 == found.size()) {
      while (sheet.size() < 4) sheet.push_back(cv::Mat::zeros(kSize, CV_8UC3));
      cv::Mat top, bottom, page;
      cv::hconcat(sheet[0], sheet[1], top);
      cv::hconcat(sheet[2], sheet[3], bottom);
      cv::vconcat(top, bottom, page);
      std::snprintf(name, sizeof name, "/sheet_%03d.png", f);
      cv::imwrite(out_dir + name, page);
      sheet.clear();
    }
  }
  return 0;
}
