// Nice value and CPU affinity of a process.

#include "platform/ipc/tuning.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace platform::ipc {

namespace {

[[noreturn]] void fail(const std::string& what, pid_t pid) {
  throw std::system_error(errno, std::generic_category(), what + " of pid " + std::to_string(pid));
}

// A CPU set large enough for every CPU the kernel may name.
struct CpuSet {
  explicit CpuSet(int count) : count(count), set(CPU_ALLOC(count), &cpu_set_free) {
    if (!set) throw std::bad_alloc();
    CPU_ZERO_S(bytes(), set.get());
  }
  std::size_t bytes() const { return CPU_ALLOC_SIZE(count); }
  static void cpu_set_free(cpu_set_t* s) { CPU_FREE(s); }
  int count;
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set;
};

// The number of CPUs the kernel may name (online or not).
int possible_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<int> number(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0-3,8,10-11" -> its CPU numbers; nothing usable -> empty.
std::vector<int> parse_cpu_list(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const auto dash = part.find('-');
    const auto lo = number(part.substr(0, dash));
    const auto hi = dash == std::string::npos ? lo : number(part.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi < *lo) return {};
    for (auto c = *lo; c <= *hi; ++c) out.push_back(c);
    start = end + 1;
  }
  return out;
}

// Every CPU that is online. The kernel cuts a requested set down to the process's cpuset,
// so asking for all of them gives exactly the CPUs the process may use, also after an
// earlier call narrowed it (the process's own allowed list would then be the narrow one).
std::vector<int> online_cpus() {
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string line;
  std::vector<int> cpus;
  if (std::getline(in, line)) cpus = parse_cpu_list(line);
  const int possible = possible_cpus();
  std::erase_if(cpus, [&](int c) { return c >= possible; });
  if (cpus.empty())
    for (int c = 0; c < possible; ++c) cpus.push_back(c);
  return cpus;
}

}  // namespace

int get_nice(pid_t pid) {
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (n == -1 && errno != 0) fail("cannot read the nice value", pid);
  return n;
}

void set_nice(pid_t pid, int niceness) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), niceness) != 0)
    fail("cannot set the nice value to " + std::to_string(niceness), pid);
}

std::vector<int> get_affinity(pid_t pid) {
  // Grow the set until the kernel's mask fits in it.
  for (int count = std::max(possible_cpus(), 64);; count *= 2) {
    CpuSet cpus(count);
    if (::sched_getaffinity(pid, cpus.bytes(), cpus.set.get()) == 0) {
      std::vector<int> out;
      for (int c = 0; c < count; ++c)
        if (CPU_ISSET_S(c, cpus.bytes(), cpus.set.get())) out.push_back(c);
      return out;
    }
    if (errno != EINVAL || count > (1 << 20)) fail("cannot read the CPU affinity", pid);
  }
}

void set_affinity(pid_t pid, const std::vector<int>& cpus) {
  const int possible = possible_cpus();
  const std::vector<int> wanted = cpus.empty() ? online_cpus() : cpus;
  for (int c : wanted)
    if (c < 0 || c >= possible)
      throw InvalidCpu("invalid CPU " + std::to_string(c) + " (choose between 0 and " +
                       std::to_string(possible - 1) + ")");
  CpuSet set(possible);
  for (int c : wanted) CPU_SET_S(c, set.bytes(), set.set.get());
  if (::sched_setaffinity(pid, set.bytes(), set.set.get()) != 0) {
    std::string text = "[";
    for (std::size_t i = 0; i < wanted.size(); ++i) text += (i ? ", " : "") + std::to_string(wanted[i]);
    fail("cannot set the CPU affinity to " + text + "]", pid);
  }
}

}  // namespace platform::ipc
