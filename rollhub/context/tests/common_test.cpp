#include "rollhub/common.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
