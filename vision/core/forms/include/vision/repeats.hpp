#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vision {

// Counts a run of the same condition met pass after pass (a camera not open yet, a pass
// without an image) so its log line is written at the first pass and then only at the 10th,
// the 100th and every 1000th pass of the run, with the count: a start that takes a second
// to deliver its first frame leaves two or three lines, not a hundred, and a lasting fault
// still shows in the log every few seconds.
class Repeats {
 public:
  // One more pass with the condition; the text to log for it, or empty when this pass
  // logs nothing.
  std::string hit(const std::string& line) {
    ++count_;
    if (count_ == 1) return line;
    if (count_ == 10 || count_ == 100 || count_ % 1000 == 0) {
      return line + " (" + std::to_string(count_) + " passes in a row)";
    }
    return {};
  }
  // The condition is gone: the next hit starts a new run.
  void clear() { count_ = 0; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// A failure met pass after pass (a refused file, a refused request) told once: its line is
// written the first time, and again only when what is told differs (the line, or what it is
// about: pass that in `what`) or after the failure went away.
class TellOnce {
 public:
  // True when `what` is to be told now.
  bool tell(const std::string& what) {
    if (told_ && *told_ == what) return false;
    told_ = what;
    return true;
  }
  // The failure is gone: the next one is told.
  void clear() { told_.reset(); }

 private:
  std::optional<std::string> told_;
};

}  // namespace vision
