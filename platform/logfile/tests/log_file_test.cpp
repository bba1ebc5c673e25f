// The log file under a real write failure: the process's file-size limit (RLIMIT_FSIZE)
// makes the kernel refuse writes beyond it, as a full disk does, and cuts the line that
// crosses it short.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log_file.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using platform::LogFile;

// Lines that come out whole: each ends with its line end and none is cut or glued.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
  if (at != text.size()) out.push_back("(torn) " + text.substr(at));
  return out;
}

// The file-size limit lowered to `bytes` for the life of the object; writes beyond it fail
// with EFBIG instead of raising SIGXFSZ.
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~SizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(LogFile, AFailedWriteLeavesNoTornLineAndIsToldOnceEachWay) {
  testkit::TempDir dir;
  std::vector<std::string> told;
  LogFile file(dir / "run.log", {}, [&](const std::string& line) { told.push_back(line); });
  const std::string line(39, 'a');  // 40 bytes with its line end
  std::vector<bool> written;
  {
    SizeLimit limit(100);  // two lines fit, the third crosses the limit halfway
    for (int i = 0; i < 5; ++i) written.push_back(file.write(line + "\n"));
  }
  // Room again: the next line is written and the end of the failure told.
  written.push_back(file.write(std::string(39, 'b') + "\n"));
  {
    // A second failure, of one line: its recovery counts only its own.
    SizeLimit limit(130);
    written.push_back(file.write(line + "\n"));
  }
  written.push_back(file.write(std::string(39, 'c') + "\n"));

  EXPECT_EQ(written, (std::vector<bool>{true, true, false, false, false, true, false, true}));
  EXPECT_EQ(lines_of(testkit::read_file(dir / "run.log")),
            (std::vector<std::string>{line, line, std::string(39, 'b'), std::string(39, 'c')}));
  const std::string failed = "cannot write log file " + (dir / "run.log").string() +
                             ": File too large; its lines are dropped until it can be written again";
  EXPECT_EQ(told, (std::vector<std::string>{failed, "log file " + (dir / "run.log").string() + " written again; 3 lines were dropped",
                                            failed, "log file " + (dir / "run.log").string() + " written again; 1 line was dropped"}));
}

// Older files by either naming: the vision's NAME.1, rollhub's base.1.log.
TEST(LogFile, AFileOverItsBoundMovesToItsOlderNames) {
  struct Case {
    LogFile::Naming naming;
    const char* first;
    const char* second;
  };
  for (const auto& k : {Case{LogFile::Naming::suffix, "run.log.1", "run.log.2"},
                        Case{LogFile::Naming::before_extension, "run.1.log", "run.2.log"}}) {
    SCOPED_TRACE(k.first);
    testkit::TempDir dir;
    LogFile file(dir / "run.log", {.max_bytes = 100, .backups = 2, .naming = k.naming});
    for (char c : std::string("abcd")) ASSERT_TRUE(file.write(std::string(59, c) + "\n"));
    EXPECT_EQ(testkit::read_file(dir / "run.log"), std::string(59, 'd') + "\n");
    EXPECT_EQ(testkit::read_file(dir / k.first), std::string(59, 'c') + "\n");
    EXPECT_EQ(testkit::read_file(dir / k.second), std::string(59, 'b') + "\n");  // 'a' went
  }
}

}  // namespace
