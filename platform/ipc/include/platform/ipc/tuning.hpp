#pragma once
// A worker's own process tuning: CPU affinity, nice value, OOM adjustment.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace platform::ipc {

// Runs the calling process on exactly these CPUs; throws IpcError when refused.
void set_affinity(const std::vector<int>& cpus);
// Sets the calling process's nice value; throws IpcError when refused.
void set_nice(int niceness);
// Writes /proc/<pid>/oom_adj, then /proc/<pid>/oom_score_adj; a missing value or a refused
// write is skipped without a word (the worker goes on with its former values).
void change_oom_score(pid_t pid, std::optional<int> oom_adj, std::optional<int> oom_score_adj);

}  // namespace platform::ipc
