/*
 * Builds the JSON document that the finger tests run on, with the detector backend as its one
 * parameter. Each call returns a fresh document, so a test can alter settings in place without
 * affecting another.
 */
#pragma once
// The configuration the finger tests start from: the finger section of config/vision.json
// in small, with fast pauses.

#include "vision/forms.hpp"

namespace finger_test {

// Callers pass "builtin", "none", "fake:rig" or a "dnn:" model path.
inline vision::json gesture_conf(const std::string& backend = "builtin") {
  using vision::json;
  // The pattern sections' bounds see the worker's names; the detector's own section
  // ("detect", named by finger.constrain) sees the search's names.
  json pattern = {{"area", {{"min", "image_w * image_h / 400"}, {"max", "image_w * image_h / 2"}}},
                  {"high_width_ratio", {{"min", "0.3"}, {"max", "5"}}},
                  {"max_entry_count_size", 6},
                  {"min_entry_count_size", 4}};
  // Limits are expressions, evaluated against the image in use: 320 x 240 gives 76800 / 400 = 192
  // and 76800 / 2 = 38400 square pixels.
  json detect = {{"area", {{"min", "img_w * img_h / 400"}, {"max", "img_w * img_h / 2"}}}};
  // With these counts four palm passes give a command, three empty ones release it, and the
  // history keeps ten entries. A downsize_scale of 2 turns a 640 x 480 frame into a 320 x 240
  // working image.
  json finger = {
      {"enable", true},
      {"backend", backend},
      {"affinity", json::array()},
      {"niceness", 0},
      {"oom_adj", nullptr},
      {"oom_score_adj", nullptr},
      {"static_image_mode", false},
      {"max_num_hands", 2},
      {"min_detection_confidence", 0.5},
      {"min_tracking_confidence", 0.5},
      {"debug", false},
      {"debug_vncwindow_downsize_scale", 1},
      {"loop_delay_seconds_1_0", 0.001},
      {"loop_delay_seconds_1", 0.01},
      {"loop_delay_seconds_2", 0.01},
      {"downsize_scale", 2},
      {"draw_hands", false},
      {"draw_position", false},
      {"hsv_offset", json::array({0, 0, 0})},
      {"detected_beep", false},
      {"constrain", "detect"},
      {"hand",
       {{"name", "hand"},
        {"customized_queue_size", 10},
        {"min_pattern_entry_count_size", 4},
        {"min_pattern_leave_count_size", 3},
        {"timeout", 10},
        {"idss1", 4},
        {"idss2", json::array({8, 12, 16, 20})},
        {"root_backid", 3},
        {"cart_action", {{"follow", "palmopendown"}, {"marching", "clenchedfist"}}},
        {"constrain", {{"detect", detect}, {"palmopendown", pattern}, {"clenchedfist", pattern}, {"yeah", pattern}}}}}};
  // The person constraint is off here, so commands do not depend on a person box until a test
  // enables it.
  return json{{"debug", false},
              {"finger", finger},
              {"figurer_with_constrains",
               {{"finger_hand_modechange_within_person_in_standby",
                 {{"enable", false}, {"whole_within", false}, {"center_in", true}, {"undercenter_in", false}}}}}};
}

}  // namespace finger_test
