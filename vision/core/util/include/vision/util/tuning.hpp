#pragma once
// Scheduling priority, I/O priority and CPU affinity of a process, read and set by its id.
// Under Linux these belong to single threads: a process id names its main thread.

#include "vision/forms.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace vision::util {

// The nice value (-20 highest priority to 19 lowest). Errors: std::system_error.
int get_niceness(pid_t pid);
// Raising the priority needs the right to it; a refusal is a std::system_error.
void set_niceness(pid_t pid, int niceness);

// The Linux I/O scheduling class (0 none, 1 real-time, 2 best-effort, 3 idle) and the
// priority within it (0 highest to 7 lowest).
struct IoPriority {
  int ioclass = 0;
  int value = 0;
  bool operator==(const IoPriority&) const = default;
};
IoPriority get_ionice(pid_t pid);
// Configuration values: class and value null -> nothing changes; class null with a value
// -> ValueError; value null with a class -> 0; a class outside 0..3, a value outside 0..7,
// class 0 or 3 with a value other than 0, or a value that is no integer -> ValueError.
// The kernel's refusal (real-time without the right) -> std::system_error.
void set_ionice(pid_t pid, const json& ioclass, const json& value);
std::string ionice_text(const IoPriority& p);  // "(2, 4)"

// The CPU numbers the process may run on, in increasing order.
std::vector<int> get_affinity(pid_t pid);
// An empty list: every CPU the process may use (the kernel keeps the process within its
// cpuset). A negative number or one beyond the machine's CPUs: ValueError; a set the kernel
// refuses (no usable CPU in it): std::system_error.
void set_affinity(pid_t pid, const std::vector<int>& cpus);
std::string affinity_text(const std::vector<int>& cpus);  // "[0, 1, 2, 3]"

}  // namespace vision::util
