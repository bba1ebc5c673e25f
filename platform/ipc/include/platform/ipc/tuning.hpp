#pragma once
// A worker's own process tuning: CPU affinity and nice value (the OOM adjustment is the
// utility module's change_oom_score).

#include <sys/types.h>

#include <optional>
#include <vector>

namespace platform::ipc {

// Runs the calling process on exactly these CPUs; throws IpcError when refused.
void set_affinity(const std::vector<int>& cpus);
// Sets the calling process's nice value; throws IpcError when refused.
void set_nice(int niceness);

}  // namespace platform::ipc
