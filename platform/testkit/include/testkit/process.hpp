#pragma once
// Test support for processes the code under test starts.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

// True once the process has ended: no longer in /proc, or a zombie waiting to be reaped.
bool gone_or_zombie(pid_t pid);

// True once the process has gone altogether: ended and reaped (no zombie left).
bool gone(pid_t pid);

// True when `pid` is not a child of this process that waits to be reaped (or runs): its
// end has been collected. Looks without collecting anything itself.
bool reaped_child(pid_t pid);

// True while the process or thread `id` sleeps in an open() call: for a FIFO, the wait for
// the other side to open it.
bool sleeps_in_open(pid_t id);

// The live children of `parent` whose command line holds `fragment`.
std::vector<pid_t> children_of(pid_t parent, const std::string& fragment);

// How many threads of this process carry `name` (what pthread_setname_np gave them).
std::size_t threads_named(const std::string& name);

// The names of the shared-memory blocks in /dev/shm that start with `prefix`.
std::vector<std::string> shm_blocks(const std::string& prefix);

}  // namespace testkit
