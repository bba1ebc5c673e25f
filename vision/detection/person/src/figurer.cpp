/*
 * Runs a person-detection network on camera frames and turns its raw rows into person records with
 * distances and angles. The constructor reads its settings and starts a detached thread, which
 * loads the model, derives the size limits and publishes both through an atomic pointer in the
 * shared State. A frame passes from process to _infer for scaling, the forward pass and decoding,
 * then row by row through _build_mark, and finally through an optional merge of nested boxes.
 * Until the pointer is published, process returns at once. Exceptions raised on a frame are caught
 * in process and become the INFERENCE fault.
 */
#include "vision/figurer.hpp"

#include "vision/iou.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

namespace vision {

using platform::bpu::Model;
using Clock = std::chrono::system_clock;

// Owned jointly by the detector and its loading thread. The plain fields are filled in before the
// thread starts and not written again, so they need no lock; the two atomics carry the outcome
// back.
struct Figurer::State {
  std::uint64_t id = 0;
  std::shared_ptr<Conf> conf;
  Conf::Section self_conf;
  std::shared_ptr<spdlog::logger> logger;
  std::atomic<std::shared_ptr<const Loaded>> loaded;
  std::atomic<bool> finished{false};
};

namespace {

// ---- load faults ----------------------------------------------------------------------
// Every detector shares the two load bits; they stay set while any detector's last load
// failed, so one detector's success never hides another's failure.
struct LoadFaults {
  std::mutex mutex;
  // Ids of detectors whose load failed and that still exist; the shared bits are cleared only when
  // this set is empty.
  std::set<std::uint64_t> failed;
  std::set<std::uint64_t> gone;  // detectors destroyed while loading
  std::uint64_t next_id = 1;
};

LoadFaults& load_faults() {
  static LoadFaults faults;
  return faults;
}

// Records one load outcome under the lock, so that the set and the two bits change together. With
// detectors 1 and 2 both failed, a success for 1 leaves {2} and the bits stay set.
void report_load(std::uint64_t id, bool ok) {
  auto& f = load_faults();
  std::lock_guard lock(f.mutex);
  Faulter faulter;
  if (ok) {
    f.failed.erase(id);
    if (f.failed.empty()) {
      faulter.update_error_code(ERROR_BITPOS::X3BPU, false);
      faulter.update_error_code(ERROR_BITPOS::X3BPULOADNETWORK, false);
    }
    return;
  }
  // A detector destroyed during its load has no destructor left to erase its id, so inserting it
  // would keep the set non-empty for good.
  if (!f.gone.count(id)) f.failed.insert(id);
  faulter.update_error_code(ERROR_BITPOS::X3BPU, true);
  faulter.update_error_code(ERROR_BITPOS::X3BPULOADNETWORK, true);
}

// ---- configuration values ---------------------------------------------------------------

Conf::Section need(const Conf& conf, const std::string& key) {
  auto section = conf[key];
  // Throwing here lets callers dereference the returned section without a null test of their own.
  if (!section) throw std::out_of_range(fmt::format("'{}' is missing from the configuration", key));
  return section;
}

// Accepts JSON booleans as 1 and 0; a string such as "5" is rejected, not parsed.
double num(const json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  throw std::invalid_argument(fmt::format("{} is not a number", j.dump()));
}

int to_int(double v) { return trunc_int32(v); }

// Checks the range before the cast, so a value beyond int throws and fails the frame instead of
// wrapping into a plausible wrong number.
int narrow(std::int64_t v) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw OverflowError(fmt::format("{} does not fit an integer field", v));
  return static_cast<int>(v);
}

std::string path_text(const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

// ---- the loading thread -------------------------------------------------------------------

void load_model(const std::shared_ptr<Figurer::State>& s) {
  auto& log = *s->logger;
  log.info("--------------- {}:_load_model ---------------", "Figurer");
  const auto start = Clock::now();
  json model_info;
  try {
    // Two lookups in one section: "index" holds the name of another key, and that key holds the
    // model entry.
    model_info = s->self_conf->at(s->self_conf->at("index").get<std::string>());
  } catch (const std::exception& e) {
    // No model entry: the load cannot even start, which counts as a failed load.
    log.error("{}", e.what());
    report_load(s->id, false);
    return;
  }

  std::shared_ptr<Model> model;
  try {
    const std::string path = model_info.at("model").get<std::string>();
    auto models = platform::bpu::load(path);
    if (models.empty() || !models[0]) throw platform::bpu::BpuError(fmt::format("no model loaded from {}", path));
    model = std::move(models[0]);
  } catch (const std::exception& e) {
    log.error("{}", e.what());
  }
  // The failure is reported before the timing message, which is written for failed loads too
  // whenever the entry has a "model" key.
  if (!model) report_load(s->id, false);
  if (model_info.contains("model")) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    log.info("Model({}) loading time: {}(s)", path_text(model_info.at("model")),
             real_text(static_cast<double>(us) / 1e6));
  }
  if (!model) return;

  auto loaded = std::make_shared<Figurer::Loaded>();
  try {
    const Conf& conf = *s->conf;
    const json& res = model_info.at("image_resolution");
    // Turns a ratio of an image side into whole pixels: a side of 1920 with a ratio of 0.05 gives
    // 96. Entry 0 of image_resolution is the width and entry 1 the height. A missing key or a
    // non-numeric value throws into the handler below.
    auto limit = [&](const json& side, const char* key) { return trunc_int(num(side) * num(*need(conf, key))); };
    loaded->MIN_PERSON_WIDTH_X = limit(res.at(0), "min_person_width_ratio");
    loaded->MAX_PERSON_WIDTH_X = limit(res.at(0), "max_person_width_ratio");
    loaded->MIN_PERSON_HEIGHT_Y = limit(res.at(1), "min_person_height_ratio");
    loaded->MAX_PERSON_HEIGHT_Y = limit(res.at(1), "max_person_height_ratio");
    loaded->MIN_PERSON_HEIGHT_WIDTH_RATION = *need(conf, "min_person_height_width_ratio");
  } catch (const std::exception& e) {
    // A model without its limits could only fail every frame: the load counts as failed.
    log.error("{}", e.what());
    // Nothing has been published yet, so returning drops the model and loaded() stays null.
    report_load(s->id, false);
    return;
  }
  loaded->model = std::move(model);
  loaded->model_info = std::move(model_info);
  // Published last, after its limits.
  s->loaded.store(std::move(loaded));
  report_load(s->id, true);
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------

Figurer::Figurer(std::shared_ptr<Conf> conf_, Conf::Section self_conf_, std::shared_ptr<spdlog::logger> logger_,
                 util::PixelMapPtr distance_fun, util::PixelMapPtr horz_fun, util::PixelMapPtr vert_fun)
    : conf(std::move(conf_)),
      self_conf(std::move(self_conf_)),
      logger(std::move(logger_)),
      DISTANCE_PIXELS_FUN(std::move(distance_fun)),
      HORZ_ANGLE_PIXELS_FUN(std::move(horz_fun)),
      VERT_ANGLE_PIXELS_FUN(std::move(vert_fun)) {
  // These pointers are dereferenced below and in the thread, so null is refused first.
  if (!conf) throw std::invalid_argument("Figurer needs a configuration");
  if (!self_conf) throw std::invalid_argument("Figurer needs its configuration section");
  if (!logger) throw std::invalid_argument("Figurer needs a logger");
  name = self_conf->at("name").get<std::string>();
  const auto table = need(*conf, "distance_between_target_and_camera_parameters");
  // As with the model entry, "index" names the key of the entry to use. Reading it here makes a
  // bad table fail construction rather than a later frame.
  distance_target_camera_index = table->at("index");
  const json& entry = table->at(distance_target_camera_index.get<std::string>());
  FOCAL_LENGTH = entry.at("focal_length");
  TARGET_REAL_HEIGHT = entry.at("target_height");
  CAMERA_HEIGHT = entry.at("camera_height");

  state_ = std::make_shared<State>();
  state_->conf = conf;
  state_->self_conf = self_conf;
  state_->logger = logger;
  {
    auto& f = load_faults();
    std::lock_guard lock(f.mutex);
    state_->id = f.next_id++;
  }
  // The thread owns its share of the state, so it may outlive the detector; nothing joins it.
  std::thread([s = state_] {
    // An exception leaving a thread function would terminate the process, so everything is caught
    // and logged here.
    try {
      load_model(s);
    } catch (const std::exception& e) {
      s->logger->error("{}", e.what());
    } catch (...) {
      s->logger->error("unknown error while loading the model");
    }
    // Set after load_model has returned, so a true value means the outcome has already been
    // reported.
    s->finished.store(true);
  }).detach();
}

Figurer::~Figurer() {
  // A detector that is gone no longer holds the load bits up.
  auto& f = load_faults();
  std::lock_guard lock(f.mutex);
  // Erasing covers a failure already reported; the gone entry covers one that may still come. If
  // the thread has reported but not yet set finished, the extra gone entry does no harm, because
  // ids are not reused.
  f.failed.erase(state_->id);
  if (!state_->finished.load()) f.gone.insert(state_->id);
}

std::shared_ptr<const Figurer::Loaded> Figurer::loaded() const { return state_->loaded.load(); }

std::shared_ptr<platform::bpu::Model> Figurer::model() const {
  auto l = loaded();
  return l ? l->model : nullptr;
}

bool Figurer::load_finished() const { return state_->finished.load(); }

// ---- inference ---------------------------------------------------------------------------------

std::optional<Rows> Figurer::_infer(const cv::Mat& image) {
  // Holding this pointer keeps the model and its settings alive for the whole call.
  const auto l = loaded();
  if (!l) throw std::logic_error("no model loaded");
  const json& model_info = l->model_info;
  const json& model_resolution = model_info.at("model_resolution");
  const double mw = num(model_resolution.at(0)), mh = num(model_resolution.at(1));
  cv::Mat frame_resized;
  // A frame already at network size is copied without resampling; any other is stretched to fit,
  // without keeping its aspect ratio.
  if (image.cols == mw && image.rows == mh)
    frame_resized = image.clone();
  else
    cv::resize(image, frame_resized, cv::Size(to_int(mw), to_int(mh)), 0, 0, cv::INTER_LINEAR);
  const std::vector<std::uint8_t> nv12_data = _bgr2nv12_opencv(frame_resized);
  const std::vector<platform::bpu::Tensor> outputs = l->model->forward(nv12_data);

  std::optional<Rows> ret_detections;
  const json& module = model_info.at("postprocess_module");
  // A value that matches neither name, or is not a string, leaves the result empty, which process
  // treats as a failed frame. That differs from an empty list, which means nobody was found.
  const bool fcos = module.is_string() && module.get<std::string>() == "fcos_postprocess";
  const bool yolo = !fcos && module.is_string() && module.get<std::string>() == "yolov3_postprocess";
  if (fcos || yolo) {
    const json& res = model_info.at("image_resolution");
    // image_resolution is (width, height) while FrameShape is (height, width), hence the swapped
    // indices.
    const FrameShape origin_img_shape{num(res.at(1)), num(res.at(0))};
    const double score_threshold = num(model_info.at("score_threshold"));
    const double nms_threshold = num(model_info.at("nms_iou_threshold"));
    ret_detections = fcos ? fcos_postprocess(outputs, origin_img_shape, score_threshold, nms_threshold)
                          : yolov3_postprocess(outputs, origin_img_shape, score_threshold, nms_threshold);
  }
  return ret_detections;
}

std::shared_ptr<FigureMark> Figurer::_build_mark(const Row& det, const Loaded& l, Pair image_lefttop_delta,
                                                 Pair full_image_resolution) const {
  const json& model_info = l.model_info;
  const json& image_resolution = model_info.at("image_resolution");
  // Written as a negated equality so that a NaN class is rejected as well.
  if (!(det[5] == num(model_info.at("matchID")))) return nullptr;
  // The score becomes a whole percentage, cut and not rounded: 0.876 gives 87.
  const int confidence = trunc_int32(det[4] * 100);
  const int startX = trunc_int32(det[0]), startY = trunc_int32(det[1]);
  const int endX = trunc_int32(det[2]), endY = trunc_int32(det[3]);
  // Widened to 64 bits before subtracting, since the difference of two ints can overflow an int.
  const std::int64_t w = std::int64_t{endX} - startX, h = std::int64_t{endY} - startY;
  // Height over width, so upright figures score high: corners (100, 50) and (160, 200) give w =
  // 60, h = 150 and r = 2.5. Both size limits below include their end values.
  const double r = checked_div(static_cast<double>(h), static_cast<double>(w));
  if (!(r >= num(l.MIN_PERSON_HEIGHT_WIDTH_RATION))) return nullptr;
  if (!(l.MIN_PERSON_WIDTH_X <= w && w <= l.MAX_PERSON_WIDTH_X)) return nullptr;
  if (!(l.MIN_PERSON_HEIGHT_Y <= h && h <= l.MAX_PERSON_HEIGHT_Y)) return nullptr;

  const Pair resolution{to_int(num(image_resolution.at(0))), to_int(num(image_resolution.at(1)))};
  auto p = std::make_shared<FigureMark>(startX, startY, endX, endY, static_cast<double>(w),
                                        static_cast<double>(h), w * h, confidence, resolution,
                                        image_lefttop_delta, full_image_resolution);
  const double extra_distance = num(need(*conf, "distance_pixels_mapping")->at("extra_distance"));
  const auto place = util::box_place(HORZ_ANGLE_PIXELS_FUN, DISTANCE_PIXELS_FUN, p->startX, p->endX, p->endY,
                                     extra_distance, truthy(self_conf->at("chamfering_distance")),
                                     image_lefttop_delta);
  const int distance0 = narrow(place.distance0);
  // Looks up the vertical angle at the box's mid-height in full-frame coordinates. Dividing by 2.0
  // keeps the half until the final cut: startY 50, endY 151 and an offset of 100 give 200.5, so
  // 200.
  const int angle0 = narrow(util::get_angle(
      VERT_ANGLE_PIXELS_FUN, static_cast<double>(trunc_int((p->startY + p->endY) / 2.0 + image_lefttop_delta.second))));
  const int angle = narrow(place.angle);
  const double a = std::abs(static_cast<double>(angle)) * std::numbers::pi / 180;
  // Sideways offset, distance0 times the tangent of the angle, worked out on the absolute angle
  // and given its sign afterwards. A distance0 of 300 at -30 degrees gives 173.2, cut to 173, then
  // -173. It uses distance0, not the distance field.
  int angle_distance = narrow(trunc_int((distance0 * std::sin(a)) / std::cos(a)));
  if (angle < 0) angle_distance = -angle_distance;
  const int distance = narrow(place.distance);

  // Stays 0 when the box does not qualify for the estimate from its height, so 0 here means no
  // estimate was made.
  int distance2 = 0;
  const auto dtc = need(*conf, "distance_between_target_and_camera_parameters");
  if (p->r >= num(dtc->at("min_person_height_width_ratio"))) {
    const double image_height = p->resolution.second;
    // The estimate compares the box height with a real target height, so a figure cut off by the
    // image border would mislead it. With a height of 1000 and both ratios 0.05, startY must be at
    // least 50 and endY at most 950.
    if (p->startY >= image_height * num(dtc->at("min_person_height_top_to_border_ratio")) &&
        p->endY <= image_height * (1 - num(dtc->at("min_person_height_bottom_to_border_ratio"))))
      distance2 = narrow(util::get_distance_by_camera_image(num(FOCAL_LENGTH), num(TARGET_REAL_HEIGHT),
                                                            image_height, p->h, num(CAMERA_HEIGHT)));
  }
  p->distance0 = distance0;
  p->distance = distance;
  p->distance2 = distance2;
  p->angle0 = angle0;
  p->angle = angle;
  p->angle_distance = angle_distance;
  return p;
}

// ---- one frame ---------------------------------------------------------------------------------

FigurerResult Figurer::process(const std::optional<cv::Mat>& image, Pair image_lefttop_delta,
                               Pair full_image_resolution) {
  FigurerResult result;
  const auto t0 = Clock::now();
  const auto l = loaded();
  // This early return leaves the INFERENCE bit as the previous frame set it.
  if (!l || !image) return result;
  const cv::Mat frame = image->clone();

  try {
    std::vector<std::shared_ptr<FigureMark>> bboxs;
    const json& model_info = l->model_info;
    const json& image_resolution = model_info.at("image_resolution");
    // A frame of another size is not an error: it skips the network and still returns success,
    // with no records.
    const bool searched = frame.cols == num(image_resolution.at(0)) && frame.rows == num(image_resolution.at(1));
    if (searched) {
      const std::optional<Rows> detections = _infer(frame.clone());
      if (!detections)
        throw std::invalid_argument(fmt::format("postprocess_module {} names no decoding",
                                                model_info.at("postprocess_module").dump()));
      for (const Row& det : *detections) {
        auto p = _build_mark(det, *l, image_lefttop_delta, full_image_resolution);
        if (!p) continue;
        bboxs.push_back(p);
        logger->debug("{}", p->to_string());
      }
    }

    logger->debug("bboxs: {}", bboxs.size());
    // Only a JSON true enables merging; a number 1 does not compare equal to it. With fewer than
    // two records the "iou" section is not read at all.
    if (bboxs.size() >= 2 && self_conf->at("iou").at("enable") == json(true)) {
      const json& iou = self_conf->at("iou");
      const json& within = iou.at("intersection_within_return");
      // Any value other than "max" selects the min variant.
      const bool want_max = within.is_string() && within.get<std::string>() == "max";
      const std::size_t n = bboxs.size();
      std::vector<std::shared_ptr<FigureMark>> bboxs2;
      // Indices of records that have not been part of a nested pair; those left at the end are
      // passed through unchanged.
      std::vector<std::size_t> k(n);
      for (std::size_t i = 0; i < n; ++i) k[i] = i;
      // A record dropped from a nested pair takes part in no later pair; the survivor does,
      // so a box nested in several others comes out once and each nest yields one record.
      std::vector<bool> dropped(n, false);
      auto remove_k = [&](std::size_t v) {
        if (auto it = std::find(k.begin(), k.end(), v); it != k.end()) k.erase(it);
      };
      for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
          if (dropped[i] || dropped[j]) continue;
          const double overlap_ratio = num(iou.at("overlay_ratio"));
          const auto [ret, p] = want_max
                                    ? FigureMark_intersection_within_check_N_return_max(bboxs[i], bboxs[j], overlap_ratio)
                                    : FigureMark_intersection_within_check_N_return_min(bboxs[i], bboxs[j], overlap_ratio);
          logger->debug("({}, {}): {}", i, j, bool_text(ret));
          if (!ret) continue;
          // The returned record is matched by pointer, so whichever of the two it is not gets
          // dropped.
          const std::size_t loser = p == bboxs[i] ? j : i;
          dropped[loser] = true;
          // The loser may have won an earlier pair and already be in the output. If 1 beats 0 and
          // then 2 beats 1, the output goes from {1} to {2}; the pair (0, 2) in between is skipped
          // because 0 is dropped.
          if (auto it = std::find(bboxs2.begin(), bboxs2.end(), bboxs[loser]); it != bboxs2.end()) bboxs2.erase(it);
          if (std::find(bboxs2.begin(), bboxs2.end(), p) == bboxs2.end()) bboxs2.push_back(p);
          // Both indices leave k: the survivor is already in bboxs2 and would otherwise be added
          // twice.
          remove_k(i);
          logger->debug("-{}", i);
          remove_k(j);
          logger->debug("-{}", j);
        }
      // Untouched records follow the survivors, so the output order can differ from detection
      // order: if 1 and 2 are nested and 0 stands alone, 0 comes last.
      for (std::size_t index : k) {
        bboxs2.push_back(bboxs[index]);
        logger->debug("{}", index);
      }
      result.ret_bboxs = std::move(bboxs2);
    } else {
      result.ret_bboxs = bboxs;
    }
    logger->info("bboxs: {}", result.ret_bboxs.size());
  } catch (const std::exception& e) {
    faulter.update_error_code(ERROR_BITPOS::INFERENCE, true);
    logger->error("{}", e.what());
    // A failed frame returns no records and no images, only the elapsed time.
    result.ret_bboxs.clear();
    result.ret_timeexecuted = std::chrono::duration<double>(Clock::now() - t0).count();
    return result;
  }
  // One successful frame clears the bit, including a frame that was not searched because of its
  // size.
  faulter.update_error_code(ERROR_BITPOS::INFERENCE, false);
  result.ret_result = true;
  // Separate copies, so drawing on one returned image changes neither the other nor the caller's.
  result.ret_frame = frame.clone();
  result.ret_frame_original = image->clone();
  result.ret_timeexecuted = std::chrono::duration<double>(Clock::now() - t0).count();
  return result;
}

}  // namespace vision
