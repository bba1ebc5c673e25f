// scripts/run as a user runs it, stopped by SIGTERM: nothing of its run may stay behind, no
// process and no shared memory, not even what a killed program of the run could not remove.
// The script runs from a folder that mirrors the repository (its scripts, configuration and
// rollhub's files, by links) with build/release pointing at the build under test, so it
// starts the programs of this build; its own build step finds them built.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/child.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start = 0;  // start time, so a reused pid is not taken for the same process
  std::string comm;
};

// Every process of the machine, from /proc.
std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    Proc p;
    p.comm = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    rest >> p.state >> p.ppid;
    for (int i = 5; i < 22 && rest >> field; ++i) {  // fields 5 to 21
    }
    rest >> p.start;
    out[static_cast<pid_t>(std::stol(name))] = p;
  }
  return out;
}

// `root` and everything below it.
std::map<pid_t, Proc> tree(pid_t root) {
  const auto all = processes();
  std::map<pid_t, Proc> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (auto it = all.find(p); it != all.end()) out[p] = it->second;
    for (const auto& [pid, proc] : all)
      if (proc.ppid == p) todo.push_back(pid);
  }
  return out;
}

// The processes whose working folder lies in `dir` (the vision host and its workers run in
// the run's folder).
std::vector<std::string> working_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [pid, proc] : processes()) {
    std::error_code ec;
    const auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    if (!ec && proc.state != 'Z' && cwd.rfind(dir.string(), 0) == 0) out.push_back(proc.comm + " " + std::to_string(pid));
  }
  return out;
}

// The processes of `seen` that still run (the same process: same pid and start time).
std::vector<std::string> still_running(const std::map<pid_t, Proc>& seen) {
  const auto now = processes();
  std::vector<std::string> out;
  for (const auto& [pid, proc] : seen) {
    auto it = now.find(pid);
    if (it != now.end() && it->second.start == proc.start && it->second.state != 'Z')
      out.push_back(proc.comm + " " + std::to_string(pid));
  }
  return out;
}

// Runs `f` when the scope ends, however the test left it.
template <class F>
struct AtEnd {
  F f;
  ~AtEnd() { f(); }
};
template <class F>
AtEnd(F) -> AtEnd<F>;

std::string text_of(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "; ";
  return out;
}

// True when the build under test has nothing left to build.
bool build_complete() {
  FILE* dry = ::popen("ninja -C '" CART_BINARY_DIR "' -n 2>&1", "r");
  if (!dry) return false;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, dry)) > 0;) out.append(buf, n);
  return ::pclose(dry) == 0 && out.find("no work to do") != std::string::npos;
}

TEST(RunScript, SigtermLeavesNoProcessAndNoSharedMemoryOfTheRun) {
  // The script builds its tree before it runs anything: a build under test with work left
  // would be finished here, far beyond this test's time.
  if (!build_complete()) GTEST_SKIP() << "the build in " CART_BINARY_DIR " is not complete; scripts/run would build it";
  testkit::TempDir root("run-script-root"), tmp("run-script-tmp");
  for (const char* part : {"scripts", "config", "rollhub", "platform"})
    fs::create_directory_symlink(fs::path(CART_SOURCE_DIR) / part, root / part);
  fs::create_directory(root / "build");
  fs::create_directory_symlink(CART_BINARY_DIR, root / "build" / "release");

  testkit::Child script({"/bin/bash", (root / "scripts" / "run").string(), "--scene", "walker"},
                        {.out = tmp / "run.out", .err = tmp / "run.out",
                         .env = {{"RUN_SECONDS", "3600"}, {"TMPDIR", tmp.str()}}, .own_group = true});
  ASSERT_GT(script.pid(), 0);
  const pid_t pgid = script.pid();
  auto output = [&] { return testkit::read_file(tmp / "run.out"); };

  // The run's folder, and its programs once each has made its shared memory: rollhub its state
  // record and heartbeat segment (keyed by the folder), the vision host its camera's frame block.
  fs::path dir;
  pid_t rollhub = -1, host = -1, box = -1;
  key_t stateKey = -1, heartBeatKey = -1;
  std::map<pid_t, Proc> seen;
  // A failed run leaves the machine as it found it.
  const AtEnd cleanup{[&] {
    if (!script.ended()) script.stop(SIGTERM, 60s);
    ::killpg(pgid, SIGKILL);
    for (const auto& [pid, proc] : seen)
      if (const auto now = processes(); now.count(pid) && now.at(pid).start == proc.start) ::kill(pid, SIGKILL);
    for (key_t key : {stateKey, heartBeatKey})
      if (const int id = key == -1 ? -1 : ::shmget(key, 0, 0); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    if (host > 0)
      for (const auto& name : testkit::shm_blocks("cart-boardcam-" + std::to_string(host) + "-"))
        fs::remove(fs::path("/dev/shm") / name);
  }};
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::error_code ec;
        // The runs' parent is the user's own (followcart-runs-USER); the private TMPDIR holds only it.
        if (dir.empty())
          for (const auto& parent : fs::directory_iterator(tmp.path(), ec))
            if (parent.path().filename().string().rfind("followcart-runs", 0) == 0)
              for (const auto& e : fs::directory_iterator(parent.path(), ec))
                if (e.path().filename().string().rfind("run-", 0) == 0) dir = e.path();
        if (dir.empty()) return false;
        stateKey = ::ftok(dir.c_str(), '<');
        heartBeatKey = ::ftok(dir.c_str(), 'Q');
        seen = tree(script.pid());
        for (const auto& [pid, proc] : seen) {
          if (proc.comm == "rollhub") rollhub = pid;
          if (proc.comm == "vision-host") host = pid;
          if (proc.comm == "carrum-sim") box = pid;
        }
        return box > 0 && rollhub > 0 && host > 0 && ::shmget(stateKey, 0, 0) >= 0 && ::shmget(heartBeatKey, 0, 0) >= 0 &&
               !testkit::shm_blocks("cart-boardcam-" + std::to_string(host) + "-").empty();
      },
      240s, 200ms))
      << output();
  const auto hostBlocks = [&] { return testkit::shm_blocks("cart-boardcam-" + std::to_string(host) + "-"); };
  seen = tree(script.pid());

  // Both programs killed, so neither removes its own shared memory, and the box stopped, so it
  // cannot take SIGTERM; then the script is stopped. It must still end, and leave nothing.
  ASSERT_EQ(::kill(box, SIGSTOP), 0);
  ASSERT_EQ(::kill(rollhub, SIGKILL), 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(rollhub) && testkit::gone_or_zombie(host); }));
  ASSERT_GE(::shmget(stateKey, 0, 0), 0);  // what the killed ones left
  ASSERT_FALSE(hostBlocks().empty());
  seen.merge(tree(script.pid()));
  ASSERT_EQ(::kill(script.pid(), SIGTERM), 0);
  EXPECT_EQ(script.wait(120s), 0) << output();
  EXPECT_NE(output().find("carrum-sim (pid " + std::to_string(box) + ") still ran 5 s after SIGTERM: killed"),
            std::string::npos)
      << output();

  EXPECT_TRUE(testkit::wait_until([&] { return still_running(seen).empty(); }, 30s)) << text_of(still_running(seen));
  EXPECT_TRUE(testkit::wait_until([&] { return working_in(dir).empty(); }, 30s)) << text_of(working_in(dir));
  EXPECT_LT(::shmget(stateKey, 0, 0), 0) << output();
  EXPECT_LT(::shmget(heartBeatKey, 0, 0), 0) << output();
  EXPECT_TRUE(hostBlocks().empty()) << text_of(hostBlocks());
}

}  // namespace
