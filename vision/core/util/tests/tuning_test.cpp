/*
 * Checks reading and setting a process's niceness, I/O priority and CPU affinity against the
 * running kernel. The test process itself gets back the settings it has just read, while real
 * changes run in a forked child through in_child(). A child body returns an empty string for
 * success or a failure text, which the parent compares with "". Calls on a pid that does not exist
 * must end in std::system_error.
 */
#include "vision/util/tuning.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>

using namespace vision::util;
using vision::json;
using vision::ValueError;

namespace {

// A pid no process has (above the kernel's largest pid_max).
constexpr pid_t kNoSuchPid = 0x3fffffff;

// Runs `body` in a forked child, so settings that cannot be undone without privileges
// (a lower priority) stay out of the test process. Returns the child's failure text,
// empty when the body returned empty.
std::string in_child(const std::function<std::string()>& body) {
  // The child's memory is a copy, so a gtest failure recorded there would never reach the parent.
  // The pipe carries the failure text across instead.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    }
    // _exit skips exit handlers and does not flush stdio buffers inherited from the parent, whose
    // content could otherwise appear twice.
    if (!failure.empty() && ::write(fds[1], failure.data(), failure.size()) < 0) ::_exit(2);
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // The loop ends only once every write end is closed, so the parent must close its own first.
  // Reading before waitpid also keeps a child with a long text from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended abnormally";
  if (WEXITSTATUS(status) != 0 && text.empty()) return "child failed";
  return text;
}

std::string expect_eq(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got " + got + ", want " + want;
}

}  // namespace

TEST(TuningNice, ReadBackAndLowerPriorityInAChild) {
  const pid_t self = ::getpid();
  const int current = get_niceness(self);
  set_niceness(self, current);
  EXPECT_EQ(get_niceness(self), current);
  EXPECT_EQ(in_child([&] {
              // 19 is the highest niceness: from 0 the child goes to 3, from 18 it stops at 19
              // instead of 21.
              const int lower = std::min(current + 3, 19);
              set_niceness(::getpid(), lower);
              return expect_eq("nice", std::to_string(get_niceness(::getpid())), std::to_string(lower));
            }),
            "");
  EXPECT_THROW(get_niceness(kNoSuchPid), std::system_error);
  EXPECT_THROW(set_niceness(kNoSuchPid, current), std::system_error);
}

TEST(TuningIonice, RulesOfTheConfigurationValues) {
  const pid_t self = ::getpid();
  // Refused are a value without a class (even 0), a class outside 0 to 3, a value outside 0 to 7,
  // a nonzero value for class 0 or 3, and anything that is not an integer, including 2.0 and true.
  const std::vector<std::pair<json, json>> refused = {
      {nullptr, 4}, {nullptr, 0},  {4, 0},   {-1, 0},    {0, 4},       {3, 1},      {2, 8},
      {2, -1},      {"2", 0},      {2, "4"}, {2.0, 0},   {true, 0},    {2, 1.5},    {1, 99999999999LL},
  };
  const IoPriority before = get_ionice(self);
  for (const auto& [cls, value] : refused)
    EXPECT_THROW(set_ionice(self, cls, value), ValueError) << cls.dump() << ", " << value.dump();
  EXPECT_EQ(get_ionice(self), before);

  // Class and value both null: nothing changes.
  set_ionice(self, nullptr, nullptr);
  EXPECT_EQ(get_ionice(self), before);

  // The current pair set again reads back unchanged (classes 0 and 3 take only 0).
  const bool valueless = before.ioclass == 0 || before.ioclass == 3;
  // A nonzero value read back under class 0 or 3 would be refused if sent again, as {0, 4} is
  // above, so 0 replaces it.
  set_ionice(self, before.ioclass, valueless ? json(0) : json(before.value));
  EXPECT_EQ(get_ionice(self), (IoPriority{before.ioclass, valueless ? 0 : before.value}));

  // Lower priorities, in a child: a null value with a class means 0.
  const std::vector<std::tuple<json, json, IoPriority>> lower = {
      {3, nullptr, {3, 0}}, {2, 7, {2, 7}}, {3, 0, {3, 0}},
  };
  // Each row forks anew, so it starts from the parent's priority and not from the one set by the
  // row before.
  for (const auto& [cls, value, want] : lower)
    EXPECT_EQ(in_child([&, cls = cls, value = value, want = want] {
                set_ionice(::getpid(), cls, value);
                return expect_eq("ionice", ionice_text(get_ionice(::getpid())), ionice_text(want));
              }),
              "");

  EXPECT_THROW(get_ionice(kNoSuchPid), std::system_error);
  EXPECT_THROW(set_ionice(kNoSuchPid, 2, 4), std::system_error);
  EXPECT_EQ(ionice_text({2, 4}), "(2, 4)");
}

TEST(TuningAffinity, RoundTripNarrowAndWiden) {
  const pid_t self = ::getpid();
  const std::vector<int> current = get_affinity(self);
  // Fatal, because front() and back() below need at least one element.
  ASSERT_FALSE(current.empty());
  EXPECT_TRUE(std::is_sorted(current.begin(), current.end()));
  set_affinity(self, current);
  EXPECT_EQ(get_affinity(self), current);

  // Narrowed to one CPU, an empty list widens again to every CPU the process may use.
  EXPECT_EQ(in_child([&] {
              const pid_t me = ::getpid();
              set_affinity(me, {current.back()});
              std::string failure = expect_eq("narrowed", affinity_text(get_affinity(me)),
                                              affinity_text({current.back()}));
              set_affinity(me, {});
              const auto all = get_affinity(me);
              // std::includes needs both lists sorted. It tests for a superset, not equality,
              // since the process may have started with fewer CPUs than it is allowed: {0, 1} may
              // widen to {0, 1, 2, 3}.
              if (!std::includes(all.begin(), all.end(), current.begin(), current.end()))
                failure += " widened to " + affinity_text(all) + ", not all of " + affinity_text(current);
              return failure;
            }),
            "");

  EXPECT_THROW(set_affinity(self, {-1}), ValueError);
  // One bad CPU number refuses the whole list, although the first entry is valid; the read-back
  // below confirms nothing was applied.
  EXPECT_THROW(set_affinity(self, {current.front(), 1 << 20}), ValueError);
  EXPECT_EQ(get_affinity(self), current);
  EXPECT_THROW(get_affinity(kNoSuchPid), std::system_error);
  EXPECT_THROW(set_affinity(kNoSuchPid, current), std::system_error);
  EXPECT_EQ(affinity_text({0, 1, 2, 3}), "[0, 1, 2, 3]");
  EXPECT_EQ(affinity_text({}), "[]");
}
