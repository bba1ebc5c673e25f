#pragma once
// The simulated Carrum motor box itself (the program carrum-sim runs one): it opens a
// pseudo-terminal and a control socket in its folder, then serves both until asked to quit.

#include <nlohmann/json.hpp>

#include "carrum_sim/motion.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace carrumsim {

// The cart's motion and where it goes (both paths empty: the motion is kept to itself).
struct MotionOptions {
  MotionParams params;
  Pose start;
  std::string posePath;  // the pose record the world's camera reads
  std::string poseLog;   // CSV t,x,y,heading,v_left,v_right every logPeriod
  double logPeriod = 0.05;
};

class Box {
 public:
  using json = nlohmann::json;

  Box(std::filesystem::path dir, int periodMs, MotionOptions motion = {});
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Opens the pseudo-terminal and the control socket; publishes the device path (standard
  // output and `deviceFile` when given) and, with `link`, makes that path a link to it, which
  // goes when the box does (while it still leads there). False, with a message, when
  // something fails.
  bool open(const std::string& deviceFile, const std::string& link = {});
  // One control request, as an object; throws on a request it cannot take.
  json request(const json& req);
  // One control line as the socket takes it: the reply line, with "ok" true or false and
  // the error text. Never throws.
  std::string serveLine(const std::string& line);
  // Serves the terminal and the socket until a quit request or a signal.
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace carrumsim
