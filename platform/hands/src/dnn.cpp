/*
 * Runs a user's ONNX hand model on the CPU and turns its raw outputs into at most one hand.
 * Loading checks both files, reads the sidecar into the options and only then reads the network,
 * so a bad description fails before the model is parsed. Each image is then resized to the model's
 * input, passed forward, gated on the score and scaled back to fractions. File, JSON and OpenCV
 * model errors are rethrown as HandsError.
 */
#include "platform/hands/dnn.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace platform::hands {

namespace fs = std::filesystem;

namespace {

// These defaults hold for optional sidecar keys; width and height start at 0, which the loader
// refuses.
struct DnnHandOptions {
  int width = 0, height = 0;
  double scale = 1.0 / 255.0;
  cv::Scalar mean{0, 0, 0};
  bool rgb = true;
  std::string landmarks, score, handedness;
  bool score_is_logit = true;
  double min_score = 0.5;
};

class DnnDetector final : public Detector {
 public:
  DnnDetector(cv::dnn::Net net, DnnHandOptions o) : net_(std::move(net)), o_(std::move(o)) {
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }

  // The image is stretched to the input size without cropping, so dividing by that size later
  // gives fractions of the original image whatever its aspect ratio.
  Result process(const cv::Mat& rgb) override {
    // The input is RGB already; swapping gives the BGR order a model may want.
    cv::Mat blob = cv::dnn::blobFromImage(rgb, o_.scale, cv::Size(o_.width, o_.height), o_.mean, !o_.rgb, false,
                                          CV_32F);
    // The outputs come back in the order of these names: landmarks at 0, score at 1 and, if named,
    // handedness at 2.
    std::vector<std::string> names{o_.landmarks, o_.score};
    if (!o_.handedness.empty()) names.push_back(o_.handedness);
    std::vector<cv::Mat> outs;
    try {
      net_.setInput(blob);
      net_.forward(outs, names);
    } catch (const cv::Exception& e) {
      throw HandsError(std::string("hand model failed: ") + e.what());
    }
    // Flattens an output of whatever shape to one row of floats, so the code below can index it
    // without knowing the model's layout.
    auto values = [](const cv::Mat& m) {
      cv::Mat f;
      m.convertTo(f, CV_32F);
      f = f.reshape(1, 1);
      return std::vector<float>(f.begin<float>(), f.end<float>());
    };
    const auto lm = values(outs[0]);
    const auto sc = values(outs[1]);
    if (lm.size() < 3 * kLandmarks || sc.empty()) throw HandsError("hand model outputs have the wrong size");
    double score = sc[0];
    // The sigmoid maps a logit of 0 to 0.5, which just passes the default threshold because only
    // lower scores are dropped.
    if (o_.score_is_logit) score = 1.0 / (1.0 + std::exp(-score));
    Result r;
    if (score < o_.min_score) return r;
    Hand h;
    // Points lie in triples, so landmark 2 starts at value 6; with a width of 224, an x of 112
    // becomes 0.5. Depth is divided by the width to share the unit of x.
    for (int i = 0; i < kLandmarks; ++i)
      h.landmark[i] = {lm[3 * i] / o_.width, lm[3 * i + 1] / o_.height, lm[3 * i + 2] / o_.width};
    std::string label = "Right";
    // Without a handedness output the label stays "Right"; a value of exactly 0.5 counts as left.
    if (outs.size() > 2) {
      const auto hd = values(outs[2]);
      if (!hd.empty() && hd[0] <= 0.5) label = "Left";
    }
    h.classification.push_back({score, label});
    r.multi_hand_landmarks.push_back(std::move(h));
    return r;
  }

 private:
  cv::dnn::Net net_;
  DnnHandOptions o_;
};

}  // namespace

std::unique_ptr<Detector> load_dnn(const std::string& path, const Options&) {
  std::error_code ec;
  // Passing an error code makes a failed file lookup return false instead of throwing, so it ends
  // in the same HandsError.
  if (!fs::is_regular_file(path, ec)) throw HandsError("hand model file not found: " + path);
  const fs::path sidecar = path + ".json";
  if (!fs::is_regular_file(sidecar, ec)) throw HandsError("hand model needs its sidecar " + sidecar.string());
  DnnHandOptions o;
  try {
    std::ifstream in(sidecar);
    // The last two arguments make bad JSON throw and let the sidecar contain comments.
    const auto doc = nlohmann::json::parse(in, nullptr, true, true);
    const auto& input = doc.at("input");
    o.width = input.at("width").get<int>();
    o.height = input.at("height").get<int>();
    o.scale = input.value("scale", o.scale);
    if (input.contains("mean")) {
      const auto m = input.at("mean").get<std::array<double, 3>>();
      o.mean = cv::Scalar(m[0], m[1], m[2]);
    }
    o.rgb = input.value("rgb", o.rgb);
    o.landmarks = doc.at("landmarks").get<std::string>();
    o.score = doc.at("score").get<std::string>();
    o.handedness = doc.value("handedness", std::string());
    o.score_is_logit = doc.value("score_is_logit", true);
    o.min_score = doc.value("min_score", 0.5);
  } catch (const nlohmann::json::exception& e) {
    throw HandsError("bad sidecar " + sidecar.string() + ": " + e.what());
  }
  if (o.width <= 0 || o.height <= 0) throw HandsError("bad input size in " + sidecar.string());
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(path);
  } catch (const cv::Exception& e) {
    throw HandsError("cannot read hand model " + path + ": " + e.what());
  }
  return std::make_unique<DnnDetector>(std::move(net), std::move(o));
}

}  // namespace platform::hands
