/*
 * Runs the box program as a child for the object's lifetime: construction returns only once a
 * device path has been read from the box's device file, and destruction stops the child.
 */
#include "carrum_sim/client.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace carrumsim {

SimProcess::SimProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
                       std::vector<std::string> extraArgs)
    : dir_(dir) {
  std::filesystem::create_directories(dir_);
  const auto deviceFile = dir_ / "device";
  // A file left by an earlier run in this folder would otherwise be taken for the new box's path.
  std::filesystem::remove(deviceFile);
  std::vector<std::string> args = {program.string(), "--dir", dir_.string(), "--device-file", deviceFile.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const auto out = dir_ / "carrum-sim.out";
  child_.emplace(args, testkit::ChildOptions{.out = out, .err = out});
  if (child_->pid() < 0) throw std::runtime_error("carrum-sim: cannot start " + program.string());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(deviceFile);
    // The file can exist before its text does, so an empty first line means another try.
    if (in && std::getline(in, device_) && !device_.empty()) return;
    if (child_->ended()) throw std::runtime_error("carrum-sim ended at start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("carrum-sim: no device path published");
}

// Not run when the constructor throws; then only the members' own destructors clean up.
SimProcess::~SimProcess() { child_->stop(SIGTERM, std::chrono::seconds(10)); }

}  // namespace carrumsim
