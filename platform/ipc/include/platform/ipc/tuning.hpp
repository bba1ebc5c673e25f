#pragma once
// Process tuning by process id (0: the calling process): nice value and CPU affinity. The one
// implementation of the project: the workers tune themselves with it, and the vision
// utilities read and set other processes' values through it. Under Linux these belong to
// single threads: a process id names its main thread.

#include <sys/types.h>

#include <vector>

#include "platform/ipc/error.hpp"

namespace platform::ipc {

// A CPU number below 0 or beyond the CPUs the kernel may name; the text says the range.
struct InvalidCpu : IpcError {
  using IpcError::IpcError;
};

// The nice value (-20 highest priority to 19 lowest). Errors: std::system_error naming the pid.
int get_nice(pid_t pid);
// Raising the priority needs the right to it; a refusal is a std::system_error.
void set_nice(pid_t pid, int niceness);

// The CPU numbers the process may run on, in increasing order.
std::vector<int> get_affinity(pid_t pid);
// An empty list: every online CPU (the kernel keeps the process within its cpuset). A bad
// number: InvalidCpu; a set the kernel refuses (no usable CPU in it): std::system_error.
void set_affinity(pid_t pid, const std::vector<int>& cpus);

// The calling process.
inline void set_affinity(const std::vector<int>& cpus) { set_affinity(0, cpus); }
inline void set_nice(int niceness) { set_nice(0, niceness); }

}  // namespace platform::ipc
