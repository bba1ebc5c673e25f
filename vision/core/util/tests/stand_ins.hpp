#pragma once
// Stand-in programs for the tests: small shell scripts put first on PATH, and a fixture that
// points the utility environment into a private folder and restores everything afterwards.

#include "vision/util/system.hpp"

#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace util_test {

class StandInFixture : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_ / "bin";
    std::filesystem::create_directories(bin_);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    saved_env_ = *vision::util::util_env();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    vision::util::set_util_env(saved_env_);
  }

  // Writes an executable shell script named `name` into the stand-in folder on PATH.
  std::string stand_in(const std::string& name, const std::string& body) {
    const auto path = bin_ / name;
    testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // A sudo that runs its arguments as they are, the way passwordless sudo does.
  void sudo_passes_through() { stand_in("sudo", "exec \"$@\""); }

  testkit::TempDir tmp_;
  std::filesystem::path bin_;
  std::string old_path_;
  vision::util::UtilEnv saved_env_;
};

}  // namespace util_test
