#include "rollhub/common.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/own_file.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/other_user.hpp"
#include "testkit/temp_dir.hpp"

using namespace rollhub;
using namespace std::chrono_literals;

namespace {

void on_signal(int) {}

// A pipe, closed at the end of the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

}  // namespace

TEST(PauseFor, AStopEndsAPauseAndTheNextPauseStartsAfresh) {
  std::stop_source first;
  std::promise<void> entered;
  std::future<std::pair<bool, bool>> results = std::async(std::launch::async, [&] {
    entered.set_value();
    const bool whole = pause_for(first.get_token(), 24h);
    // The same thread pauses again under a token nobody stops: it runs to its end.
    std::stop_source second;
    return std::make_pair(whole, pause_for(second.get_token(), 1ms));
  });
  entered.get_future().wait();
  first.request_stop();
  const auto [whole_first, whole_second] = results.get();
  EXPECT_FALSE(whole_first);
  EXPECT_TRUE(whole_second);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(pause_for(stopped.get_token(), 24h));
}

TEST(PauseFor, SignalsDoNotCutItShort) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  std::stop_source never;
  std::chrono::steady_clock::duration took{};
  bool whole = false;
  std::thread sleeper([&] {
    const auto t0 = std::chrono::steady_clock::now();
    whole = pause_for(never.get_token(), 300ms);
    took = std::chrono::steady_clock::now() - t0;
    done = true;
  });
  while (!done) {
    ::pthread_kill(sleeper.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  sleeper.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(whole);
  EXPECT_GE(took, 300ms);
}

TEST(WaitReadable, ReturnsForDataOrForAStop) {
  Pipe p;
  std::stop_source never;
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_readable(never.get_token(), p.fds[0]));

  // Nothing to read: only the stop ends the wait; a later wait on the same thread still
  // waits for data.
  char c = 0;
  ASSERT_EQ(::read(p.fds[0], &c, 1), 1);
  std::stop_source stop;
  std::promise<void> entered;
  auto waited = std::async(std::launch::async, [&] {
    entered.set_value();
    const bool first = wait_readable(stop.get_token(), p.fds[0]);
    std::stop_source fresh;
    const bool second = wait_readable(fresh.get_token(), p.fds[0]);
    return std::make_pair(first, second);
  });
  entered.get_future().wait();
  stop.request_stop();
  // The second wait needs data; it arrives once the first wait has ended on the stop.
  ASSERT_EQ(::write(p.fds[1], "y", 1), 1);
  const auto [first, second] = waited.get();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

// A file rollhub reads (the update files, the version files): a folder there is told in one
// line naming it, as a link or another user's file is; a missing one is not told.
TEST(OwnFiles, AFolderWhereAFileIsReadIsTold) {
  testkit::TempDir dir;
  auto [logger, sink] = testkit::capture_logger("rtlog");
  std::filesystem::create_directory(dir / "hubfw.bin");
  std::filesystem::permissions(dir / "hubfw.bin", std::filesystem::perms(0755));
  const auto read = readOwnFile((dir / "hubfw.bin").string(), logger.get(), "update Carrum file");
  EXPECT_NE(read.outcome, platform::BoundedRead::Outcome::read);
  EXPECT_EQ(sink->texts(), std::vector<std::string>{"update Carrum file " + (dir / "hubfw.bin").string() +
                                                    " refused: a folder, not a regular file (owner " +
                                                    platform::user_text(::geteuid()) + ", mode 0755)"});
  sink->clear();
  readOwnFile((dir / "none.bin").string(), logger.get(), "update Carrum file");
  EXPECT_TRUE(sink->texts().empty());
}

// A file rollhub writes without reading it first (the cart-model file): what it replaces
// that is no regular file of its own is told in one line; a link is replaced, never followed;
// a folder cannot be replaced, which that one line says.
TEST(OwnFiles, AFileWrittenOverWhatIsNotItsOwnTellsWhatWasThere) {
  testkit::TempDir dir;
  testkit::write_file(dir / "elsewhere", "kept");
  const std::string me = platform::user_text(::geteuid());
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string told;  // after "cart model file PATH ", empty when nothing is told
    bool written;
  };
  std::vector<Row> rows = {
      {"nothing", [](const auto&) {}, "", true},
      {"its own", [](const auto& p) { testkit::write_file(p, "old"); ::chmod(p.c_str(), 0640); }, "", true},
      {"a link", [&](const auto& p) { std::filesystem::create_symlink(dir / "elsewhere", p); },
       "refused: a link, never followed (owner " + me + ", mode 0777)", true},
      {"a FIFO", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }, "refused: not a regular file (owner " + me + ", mode 0600)",
       true},
      {"a folder",
       [](const auto& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0700);
       },
       "refused: a folder, not a regular file (owner " + me + ", mode 0700)", false},
  };
  if (const auto other = testkit::other_user())
    rows.push_back({"another user's",
                    [other](const auto& p) {
                      testkit::write_file(p, "theirs");
                      ::chmod(p.c_str(), 0644);
                      testkit::give_to(p, *other);
                    },
                    "refused: owned by another user than this program's or root (owner uid " +
                        std::to_string(other->uid) + ", mode 0644)",
                    true});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto path = dir / (std::string("CART_MODEL_") + r.name);
    r.plant(path);
    auto [logger, sink] = testkit::capture_logger("rtlog");
    EXPECT_EQ(write_file_atomic(path.string(), "Pell;Wombix/release/Pell\n", kPublishedFileMode, logger.get(),
                                "cart model file"),
              r.written);
    if (r.told.empty())
      EXPECT_TRUE(sink->texts().empty());
    else
      EXPECT_EQ(sink->texts(), std::vector<std::string>{"cart model file " + path.string() + " " + r.told});
    if (r.written) {
      EXPECT_EQ(testkit::read_file(path), "Pell;Wombix/release/Pell\n");
      EXPECT_EQ(testkit::mode_of(path), 0640u);
    }
  }
  EXPECT_EQ(testkit::read_file(dir / "elsewhere"), "kept");
}
