/*
 * Runs ONNX and Darknet networks on the CPU through OpenCV's dnn module. load_dnn gathers the
 * options from an optional JSON sidecar, fills a missing Darknet input size from the cfg and reads
 * the network into a DnnModel. Its forward turns the NV12 input into a BGR picture and then a
 * blob, runs the network and returns the outputs as four-axis tensors. The input size must be
 * settled before the model is built, because forward checks its buffer against it.
 */
#include "platform/bpu/dnn.hpp"

#include "nv12_image.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::bpu {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Width and height from the [net] section of a Darknet cfg; 0 when absent.
InputShape darknet_input(const fs::path& cfg) {
  std::ifstream in(cfg);
  InputShape shape;
  std::string line;
  bool in_net = false;
  while (std::getline(in, line)) {
    // Cuts the comment off first; with none, find_first_of gives npos and the whole line stays.
    // "width=416 # px" becomes "width=416".
    line = trim(line.substr(0, line.find_first_of("#;")));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Later sections, such as the layers, switch this off again, so a width or height there is
      // not taken for the input's.
      in_net = line == "[net]" || line == "[network]";
      continue;
    }
    if (!in_net) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    try {
      if (key == "width") shape.width = std::stoi(value);
      if (key == "height") shape.height = std::stoi(value);
    } catch (const std::exception&) {
      throw BpuError(fmt::format("bad {} in {}", key, cfg.string()));
    }
  }
  return shape;
}

Tensor to_tensor(const cv::Mat& out, bool nhwc, const std::string& name) {
  cv::Mat m;
  out.convertTo(m, CV_32F);
  // The pointer below walks all the values in one run, which needs a matrix without gaps between
  // its rows.
  if (!m.isContinuous()) m = m.clone();
  std::vector<int> dims(m.size.p, m.size.p + m.dims);
  if (dims.size() > 4) throw BpuError(fmt::format("output {} has {} axes", name, dims.size()));
  const float* p = m.ptr<float>();
  // The loops follow the source order, channels before rows and columns, so p just steps on while
  // at() places each value with its channel last.
  if (dims.size() == 4 && !nhwc) {
    const int n = dims[0], c = dims[1], h = dims[2], w = dims[3];
    Tensor t({n, h, w, c});
    for (int b = 0; b < n; ++b)
      for (int ch = 0; ch < c; ++ch)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) t.at(b, y, x, ch) = *p++;
    return t;
  }
  // Fewer axes: leading axes of length 1, values in their own order.
  std::array<int, 4> shape{1, 1, 1, 1};
  // Right-aligns the axes: an output of 10 x 85 becomes (1, 1, 10, 85).
  std::copy(dims.begin(), dims.end(), shape.begin() + static_cast<std::ptrdiff_t>(4 - dims.size()));
  return Tensor(shape, std::vector<float>(p, p + m.total()));
}

}  // namespace

DnnModel::DnnModel(cv::dnn::Net net, DnnOptions options) : net_(std::move(net)), options_(std::move(options)) {
  net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  // With no names given, the network's unconnected output layers are used; forward relies on this
  // list to pair each result with its name.
  if (options_.outputs.empty()) options_.outputs = net_.getUnconnectedOutLayersNames();
}

std::vector<Tensor> DnnModel::forward(std::span<const std::uint8_t> nv12) {
  const InputShape shape = options_.input;
  const cv::Mat bgr = bgr_from_nv12(nv12, shape);
  const cv::Scalar mean(options_.mean[0], options_.mean[1], options_.mean[2]);
  // blobFromImage subtracts the mean, then multiplies by the scale; with rgb set, the mean is
  // given in R, G, B order. The picture already has the blob's size, so nothing is rescaled.
  cv::Mat blob = cv::dnn::blobFromImage(bgr, options_.scale, cv::Size(shape.width, shape.height), mean,
                                        options_.rgb, false, CV_32F);
  std::vector<cv::Mat> outs;
  try {
    net_.setInput(blob);
    net_.forward(outs, options_.outputs);
  } catch (const cv::Exception& e) {
    throw BpuError(fmt::format("forward failed: {}", e.what()));
  }
  std::vector<Tensor> tensors;
  for (std::size_t i = 0; i < outs.size(); ++i)
    tensors.push_back(to_tensor(outs[i], options_.nhwc_outputs, options_.outputs[i]));
  return tensors;
}

ModelList load_dnn(const std::string& path) {
  const fs::path model(path);
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) throw BpuError(fmt::format("model file not found: {}", path));
  const bool darknet = model.extension() != ".onnx" && model.extension() != ".ONNX";

  DnnOptions options;
  // Default for Darknet: the same name beside the cfg, yolo.cfg with yolo.weights. The sidecar may
  // name another.
  fs::path weights = fs::path(model).replace_extension(".weights");
  const fs::path sidecar = path + ".json";
  if (fs::exists(sidecar, ec)) {
    nlohmann::json doc;
    try {
      std::ifstream in(sidecar);
      doc = nlohmann::json::parse(in, nullptr, true, true);
      if (auto it = doc.find("input"); it != doc.end()) {
        const auto& input = *it;
        options.input.width = input.value("width", 0);
        options.input.height = input.value("height", 0);
        options.scale = input.value("scale", options.scale);
        if (input.contains("mean")) options.mean = input.at("mean").get<std::array<double, 3>>();
        options.rgb = input.value("rgb", options.rgb);
      }
      if (doc.contains("outputs")) options.outputs = doc.at("outputs").get<std::vector<std::string>>();
      const std::string layout = doc.value("layout", std::string("nchw"));
      if (layout != "nchw" && layout != "nhwc")
        throw BpuError(fmt::format("layout must be nchw or nhwc, not {}", layout));
      options.nhwc_outputs = layout == "nhwc";
      if (doc.contains("weights")) {
        fs::path w = doc.at("weights").get<std::string>();
        // A relative weights path counts from the sidecar's directory, not the working directory.
        weights = w.is_absolute() ? w : sidecar.parent_path() / w;
      }
    } catch (const nlohmann::json::exception& e) {
      throw BpuError(fmt::format("bad sidecar {}: {}", sidecar.string(), e.what()));
    }
  }
  // A size in the sidecar wins; the cfg fills only the side that is missing. An ONNX model gets no
  // such help and needs both in its sidecar.
  if (darknet && (options.input.width <= 0 || options.input.height <= 0)) {
    const InputShape net = darknet_input(model);
    if (options.input.width <= 0) options.input.width = net.width;
    if (options.input.height <= 0) options.input.height = net.height;
  }
  if (options.input.width <= 0 || options.input.height <= 0)
    throw BpuError(fmt::format("input size of {} unknown: give it in {}", path, sidecar.string()));

  cv::dnn::Net net;
  try {
    if (darknet) {
      if (!fs::is_regular_file(weights, ec))
        throw BpuError(fmt::format("weights file not found: {}", weights.string()));
      net = cv::dnn::readNetFromDarknet(model.string(), weights.string());
    } else {
      net = cv::dnn::readNetFromONNX(model.string());
    }
  } catch (const cv::Exception& e) {
    throw BpuError(fmt::format("cannot read {}: {}", path, e.what()));
  }
  // An empty network gives an empty list, not an exception, so the caller has to look for that.
  if (net.empty()) return {};
  return {std::make_shared<DnnModel>(std::move(net), std::move(options))};
}

}  // namespace platform::bpu
