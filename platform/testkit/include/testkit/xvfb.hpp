#pragma once
// A private X server for tests that open windows: Xvfb on a free display number (it picks
// one itself and reports it through -displayfd), stopped and reaped when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

class Xvfb {
 public:
  // Starts the server with one screen of the given geometry ("1024x768x24") and waits until
  // it accepts clients. Throws std::runtime_error when it cannot be started.
  explicit Xvfb(const std::string& screen = "1024x768x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs a program from an argument vector with DISPLAY set to `display`; returns its
// standard output, and its exit status through `status` when given. Gives up (killing it)
// after `timeout_s` seconds, returning status -1.
std::string run_x_tool(const std::string& display, const std::vector<std::string>& argv, int* status = nullptr,
                       double timeout_s = 20);

}  // namespace testkit
