/*
 * Answers questions about processes, threads and shared memory by reading /proc and /dev/shm, and
 * about children through waitid. Each function takes a fresh look and keeps no state, so an answer
 * can be outdated as soon as it is returned; tests poll these until they hold.
 */
#include "testkit/process.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>

namespace testkit {

bool gone_or_zombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  // The state letter follows the command name, which may itself hold ')'.
  const auto p = line.rfind(')');
  // For "42 (a) b) Z 1" the last ')' is the one after b, and two characters on stands the state,
  // Z.
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
}

bool gone(pid_t pid) {
  std::error_code ec;
  return !std::filesystem::exists("/proc/" + std::to_string(pid), ec);
}

bool reaped_child(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves a zombie in place for its owner to collect. A child that still runs gives 0, so
  // only ECHILD counts, which a pid that was never a child gives too.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

bool sleeps_in_open(pid_t id) {
  const std::string proc = "/proc/" + std::to_string(id);
  std::ifstream syscall_file(proc + "/syscall");
  long number = -1;
  // The file holds the word "running" instead of a number when the process is not blocked, and the
  // extraction then fails. SYS_openat is checked because glibc's open() uses that call.
  if (!(syscall_file >> number) || number != SYS_openat) return false;
  std::ifstream stat_file(proc + "/stat");
  std::string line;
  std::getline(stat_file, line);
  const auto p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'S';
}

std::vector<pid_t> children_of(pid_t parent, const std::string& fragment) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto p = line.rfind(')');
    if (p == std::string::npos) continue;
    // Skips ") ", so the text starts with the state letter and the parent's id, as in "S 100".
    std::istringstream rest(line.substr(p + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // Arguments are separated by NUL bytes; as spaces, a fragment such as "prog --x" can span two
    // of them.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(fragment) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// The kernel keeps at most 15 characters of a thread's name, so a longer `name` matches nothing.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

std::vector<std::string> shm_blocks(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename());
  return out;
}

}  // namespace testkit
