// Nice value, I/O priority and CPU affinity of a process.

#include "vision/util/tuning.hpp"

#include "platform/ipc/tuning.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>

namespace vision::util {

namespace {

// The kernel's ioprio encoding (linux/ioprio.h): class in the top bits, data below.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioDataMask = (1 << kIoprioClassShift) - 1;

[[noreturn]] void fail(const std::string& what, pid_t pid) {
  throw std::system_error(errno, std::generic_category(), what + " of pid " + std::to_string(pid));
}

// An integer configuration value; values beyond the int64 range read as its top, which
// every range check then refuses.
std::int64_t integer(const json& v, const char* what) {
  if (!v.is_number_integer()) throw ValueError(std::string(what) + " must be an integer, not " + repr(v));
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return v.get<std::int64_t>();
}

}  // namespace

// The process-level calls are platform/ipc's; this layer keeps the utility module's names
// and its ValueError for a CPU number out of range.
int get_niceness(pid_t pid) { return platform::ipc::get_nice(pid); }

void set_niceness(pid_t pid, int niceness) { platform::ipc::set_nice(pid, niceness); }

IoPriority get_ionice(pid_t pid) {
  const long v = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, static_cast<int>(pid));
  if (v < 0) fail("cannot read the I/O priority", pid);
  return {static_cast<int>(v >> kIoprioClassShift), static_cast<int>(v & kIoprioDataMask)};
}

void set_ionice(pid_t pid, const json& ioclass, const json& value) {
  if (ioclass.is_null()) {
    if (!value.is_null()) throw ValueError("an I/O priority value " + repr(value) + " needs an I/O class");
    return;
  }
  const std::int64_t cls = integer(ioclass, "the I/O class");
  if (cls < 0 || cls > 3) throw ValueError("I/O class " + std::to_string(cls) + " is not one of 0, 1, 2, 3");
  const std::int64_t val = value.is_null() ? 0 : integer(value, "the I/O priority value");
  if (val < 0 || val > 7) throw ValueError("I/O priority value " + std::to_string(val) + " is not in 0..7");
  if ((cls == 0 || cls == 3) && val != 0)
    throw ValueError("I/O class " + std::to_string(cls) + " takes no value but 0, not " + std::to_string(val));
  const IoPriority p{static_cast<int>(cls), static_cast<int>(val)};
  const int prio = (p.ioclass << kIoprioClassShift) | p.value;
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(pid), prio) != 0)
    fail("cannot set the I/O priority to " + ionice_text(p), pid);
}

std::string ionice_text(const IoPriority& p) {
  return "(" + std::to_string(p.ioclass) + ", " + std::to_string(p.value) + ")";
}

std::vector<int> get_affinity(pid_t pid) { return platform::ipc::get_affinity(pid); }

void set_affinity(pid_t pid, const std::vector<int>& cpus) {
  try {
    platform::ipc::set_affinity(pid, cpus);
  } catch (const platform::ipc::InvalidCpu& e) {
    throw ValueError(e.what());
  }
}

std::string affinity_text(const std::vector<int>& cpus) { return repr(cpus); }

}  // namespace vision::util
