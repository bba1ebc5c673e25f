#pragma once
// A private X server for tests that open windows: Xvfb on a free display number (it picks
// one itself and reports it through -displayfd), stopped and reaped when the object goes.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testkit {

class Child;

// Prepares the environment that worker processes showing windows inherit, in a sanitizer
// build: the toolkit's lasting buffers are not reported as leaks, and strict string checks
// are off for them (Qt's X event code calls strndup on buffers that end at its bound, which
// those checks misread as an overflow). Changes nothing in a plain build.
void gui_child_environment();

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
  std::unique_ptr<Child> server_;
  pid_t pid_ = -1;
  std::string display_;
};

// Runs a program from an argument vector with DISPLAY set to `display`; returns its
// standard output, and its exit status through `status` when given. Gives up (killing it)
// after `timeout_s` seconds, returning status -1.
std::string run_x_tool(const std::string& display, const std::vector<std::string>& argv, int* status = nullptr,
                       double timeout_s = 20);

}  // namespace testkit
