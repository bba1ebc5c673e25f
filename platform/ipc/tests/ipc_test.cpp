#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/launch.hpp"
#include "platform/ipc/tuning.hpp"
#include "testkit/process.hpp"
#include "testkit/wait.hpp"

using namespace platform::ipc;
using namespace std::chrono_literals;

namespace {

const std::string kChild = CART_BINARY_DIR "/platform/ipc/ipc_test_child";

struct LockPage {
  SharedMutex mutex;
  Shared<std::int32_t> value{0};
};

// The far side of a queue in this same process, for tests without a worker.
std::shared_ptr<Queue> far_side(Queue& q) { return Queue::attach(dup_fd(q.peer_fd()), dup_fd(q.counter_fd())); }

struct Worker {
  std::shared_ptr<Queue> in = Queue::create(), out = Queue::create();
  Process proc;
  Worker(const std::string& kind, json args = json::object(),
         const std::function<void(Launch&)>& more = {}) {
    Launch l(kind);
    l.args() = std::move(args);
    l.pass_queue("in", *in);
    l.pass_queue("out", *out);
    if (more) more(l);
    proc = l.spawn(kChild);
  }
};

}  // namespace

TEST(IpcQueue, KeepsOrderAndCountsExactly) {
  auto q = Queue::create();
  auto other = far_side(*q);
  EXPECT_TRUE(other->empty());
  EXPECT_THROW(other->take_nowait(), Empty);
  q->put(1);
  q->put(json::array({"a", 2.5, nullptr}));
  q->put(json{{"k", "v"}});
  EXPECT_EQ(other->qsize(), 3);
  EXPECT_EQ(q->qsize(), 3);  // both sides see the one counter
  EXPECT_EQ(other->take(1s), 1);
  EXPECT_EQ(other->take_nowait(), json::array({"a", 2.5, nullptr}));
  EXPECT_EQ(other->qsize(), 1);
  EXPECT_EQ(other->take(), (json{{"k", "v"}}));
  EXPECT_TRUE(other->empty());
  EXPECT_THROW(other->take(20ms), Empty);
}

TEST(IpcQueue, IntegersAndRealsStayApart) {
  auto q = Queue::create();
  auto other = far_side(*q);
  q->put(json::array({0, 0.0, -7, "0"}));
  json p = other->take(1s);
  EXPECT_TRUE(p[0].is_number_integer());
  EXPECT_TRUE(p[1].is_number_float());
  EXPECT_EQ(p[2], -7);
  EXPECT_TRUE(p[3].is_string());
}

TEST(IpcQueue, PutNeverBlocksAndBacklogArrivesWhole) {
  auto q = Queue::create();
  auto other = far_side(*q);
  cv::Mat img(480, 640, CV_8UC3);
  cv::randu(img, 0, 255);
  // Far more than the socket holds, with nobody reading yet: every put returns.
  for (int i = 0; i < 12; ++i) q->put(json::array({i, pack_image(img)}));
  EXPECT_EQ(other->qsize(), 12);
  for (int i = 0; i < 12; ++i) {
    json p = other->take(10s);
    ASSERT_EQ(p[0], i);
    cv::Mat back = unpack_image(p[1]);
    ASSERT_EQ(cv::norm(back, img, cv::NORM_INF), 0.0);
  }
  EXPECT_TRUE(other->empty());
}

TEST(IpcQueue, ClosedSidesFailInsteadOfHanging) {
  auto q = Queue::create();
  auto other = far_side(*q);
  q->put("x");
  q->close();
  EXPECT_THROW(q->put("y"), Closed);
  EXPECT_THROW(q->take_nowait(), Closed);
  q->close_peer();
  EXPECT_EQ(other->take(1s), "x");
  // The writer has gone: a waiting take ends at once, a take without waiting is empty.
  EXPECT_THROW(other->take(), Closed);
  EXPECT_THROW(other->take_nowait(), Empty);
}

TEST(IpcQueue, ImagesPackWithShapeAndType) {
  cv::Mat img(3, 4, CV_16SC2);
  cv::randu(img, -300, 300);
  cv::Mat roi = img(cv::Rect(1, 1, 2, 2));  // not continuous
  json j = pack_image(roi);
  EXPECT_TRUE(is_packed_image(j));
  cv::Mat back = unpack_image(j);
  EXPECT_EQ(back.type(), CV_16SC2);
  EXPECT_EQ(cv::norm(back, roi, cv::NORM_INF), 0.0);
  j["rows"] = 3;
  EXPECT_THROW(unpack_image(j), IpcError);
}

TEST(IpcProcess, EchoWorkerRoundTripsAcrossExec) {
  Worker w("echo");
  cv::Mat img(480, 640, CV_8UC3);
  cv::randu(img, 0, 255);
  w.in->put(json::array({"frame", pack_image(img)}));
  w.in->put(json{{"n", 42}});
  json a = w.out->take(20s);
  EXPECT_EQ(a[0], "frame");
  EXPECT_EQ(cv::norm(unpack_image(a[1], false), img, cv::NORM_INF), 0.0);
  EXPECT_EQ(w.out->take(20s), (json{{"n", 42}}));
  EXPECT_TRUE(w.proc.is_alive());
  EXPECT_EQ(w.proc.exitcode(), std::nullopt);
  w.in->put("quit");
  ASSERT_TRUE(w.proc.join(20s));
  EXPECT_EQ(w.proc.exitcode(), 0);
  // Its end of the queue is gone with it: a waiting take fails rather than hangs.
  EXPECT_THROW(w.out->take(), Closed);
}

TEST(IpcProcess, ExitCodesAndSignals) {
  Worker failing("exit", {{"code", 3}});
  ASSERT_TRUE(failing.proc.join(20s));
  EXPECT_FALSE(failing.proc.is_alive());
  EXPECT_EQ(failing.proc.exitcode(), 3);
  failing.proc.terminate();  // reaped: nothing is sent
  failing.proc.close();
  EXPECT_TRUE(failing.proc.closed());

  Worker sleeper("sleep");
  EXPECT_EQ(exitcode_text(sleeper.proc.exitcode()), "None");
  EXPECT_THROW(sleeper.proc.close(), IpcError);
  sleeper.proc.terminate();
  ASSERT_TRUE(sleeper.proc.join(20s));
  EXPECT_EQ(exitcode_text(sleeper.proc.exitcode()), "-15");
  sleeper.proc.kill();
  EXPECT_EQ(sleeper.proc.exitcode(), -15);
}

TEST(IpcProcess, MissingProgramIsAnError) {
  Launch l("echo");
  auto q = Queue::create();
  l.pass_queue("in", *q);
  EXPECT_THROW(l.spawn("/nonexistent/worker"), IpcError);
}

TEST(IpcProcess, WorkerInheritsOnlyWhatItIsGiven) {
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int stray = ::fcntl(null_fd, F_DUPFD, 200);  // no close-on-exec on purpose
  ::close(null_fd);
  ASSERT_GE(stray, 200);
  Worker w("fds");
  json fds = w.out->take(20s);
  ::close(stray);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), stray), 0) << fds.dump();
  EXPECT_LE(fds.size(), 8u) << fds.dump();
}

TEST(IpcProcess, WorkerStartsWithNoSignalBlocked) {
  // The host blocks its stop signals in every thread (it takes them with sigtimedwait); a
  // worker started from such a thread must still end on SIGTERM.
  std::string blocked;
  std::thread([&] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Worker w("sigmask");
    blocked = w.out->take(20s).get<std::string>();
    w.proc.join(20s);
  }).join();
  EXPECT_EQ(blocked, "0000000000000000");
}

TEST(IpcProcess, WorkerEndsWithItsParent) {
  Worker w("spawner", {{"program", kChild}});
  pid_t grandchild = w.out->take(20s).get<pid_t>();
  ASSERT_FALSE(testkit::gone_or_zombie(grandchild));
  w.proc.kill();
  ASSERT_TRUE(w.proc.join(20s));
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(grandchild); }));
}

// The child reaper, with pidfds and with the thread per child used where the kernel has none.
class IpcReaper : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { watch_with_pidfds(GetParam()); }
  void TearDown() override { watch_with_pidfds(true); }

  // Every end a listener was told of, with the thread that told it.
  struct Told {
    std::mutex m;
    std::vector<std::pair<ProcessEnd, std::thread::id>> ends;
    Process::EndListener listener() {
      return [this](const ProcessEnd& e) {
        std::lock_guard lk(m);
        ends.emplace_back(e, std::this_thread::get_id());
      };
    }
    std::size_t count() {
      std::lock_guard lk(m);
      return ends.size();
    }
    ProcessEnd first() {
      std::lock_guard lk(m);
      return ends.at(0).first;
    }
  };
};

TEST_P(IpcReaper, AWorkerKilledFromOutsideIsReapedAtOnceAndToldOnce) {
  Told told;
  Worker w("sleep");
  const pid_t pid = w.proc.pid();
  w.proc.on_end(told.listener());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Nobody asks the handle: the reaper alone collects the end, so no zombie is left.
  ASSERT_TRUE(testkit::wait_until([&] { return told.count() == 1; }));
  EXPECT_TRUE(testkit::reaped_child(pid));
  const ProcessEnd end = told.first();
  EXPECT_EQ(end.pid, pid);
  EXPECT_FALSE(end.asked);
  EXPECT_EQ(end.text(), "killed by signal SIGKILL");
  EXPECT_EQ(end.exitcode(), -9);
  // The handle sees the status the reaper took, and sends nothing to the reaped pid.
  EXPECT_FALSE(w.proc.is_alive());
  EXPECT_EQ(w.proc.exitcode(), -9);
  w.proc.terminate();
  w.proc.kill();
  EXPECT_EQ(w.proc.exitcode(), -9);
  ASSERT_TRUE(w.proc.join(20s));
  w.proc.close();
  EXPECT_EQ(told.count(), 1u);
}

TEST_P(IpcReaper, EndsTheOwnerAskedForAreMarkedAsked) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Worker&)> end;
    bool asked;
    const char* text;
  };
  const Case cases[] = {
      {"terminated", "sleep", [](Worker& w) { w.proc.terminate(); }, true, "killed by signal SIGTERM"},
      {"killed", "sleep", [](Worker& w) { w.proc.kill(); }, true, "killed by signal SIGKILL"},
      {"told by message", "echo",
       [](Worker& w) {
         w.proc.expect_end();
         w.in->put("quit");
       },
       true, "exited with 0"},
      {"handle dropped", "sleep", [](Worker& w) { w.proc = Process(); }, true, "killed by signal SIGKILL"},
      {"ended by itself", "exit", [](Worker&) {}, false, "exited with 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Told told;
    Worker w(c.kind, {{"code", 3}});
    const pid_t pid = w.proc.pid();
    w.proc.on_end(told.listener());
    c.end(w);
    ASSERT_TRUE(testkit::wait_until([&] { return told.count() == 1; }));
    EXPECT_EQ(told.first().pid, pid);
    EXPECT_EQ(told.first().asked, c.asked);
    EXPECT_EQ(told.first().text(), c.text);
    EXPECT_TRUE(testkit::reaped_child(pid));
  }
}

TEST_P(IpcReaper, AListenerSetAfterTheEndIsToldAtOnceOnItsOwnThread) {
  Told told;
  Worker w("exit", {{"code", 5}});
  ASSERT_TRUE(w.proc.join(20s));
  w.proc.on_end(told.listener());
  ASSERT_EQ(told.count(), 1u);
  EXPECT_EQ(told.ends[0].second, std::this_thread::get_id());
  EXPECT_EQ(told.first().text(), "exited with 5");
  EXPECT_FALSE(told.first().asked);
}

TEST_P(IpcReaper, ChildrenStartedOtherwiseKeepTheirStatusForTheirOwnWait) {
  // Watched workers around, and one ending while the other child runs: the reaper never
  // collects a child it was not given (a shell command's status stays its caller's).
  Worker sleeper("sleep");
  Worker quick("exit", {{"code", 0}});
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 0.2; exit 7", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(quick.proc.join(20s));
  int st = 0;
  ASSERT_EQ(::waitpid(shell, &st, 0), shell);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  FILE* p = ::popen("exit 4", "r");
  ASSERT_NE(p, nullptr);
  const int pst = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(pst));
  EXPECT_EQ(WEXITSTATUS(pst), 4);
}

namespace {

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t pidfds_open() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    if (std::filesystem::read_symlink(e.path(), ec).string().find("pidfd") != std::string::npos) ++n;
  return n;
}

// The id of this process's thread called `name`, or -1.
pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stoi(task.path().filename());
  }
  return -1;
}

// What the kernel knows of one thread: its state, the CPU time it has used and how often it
// has left the CPU (every wake ends in one such switch).
struct TaskUse {
  char state = '?';
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;
};

TaskUse task_use(pid_t tid) {
  const std::filesystem::path dir = "/proc/self/task/" + std::to_string(tid);
  TaskUse u;
  std::ifstream stat(dir / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream after_name(text.substr(text.rfind(')') + 1));
  after_name >> u.state;
  std::ifstream sched(dir / "schedstat");
  if (!(sched >> u.cpu_ns)) {  // a kernel without scheduler statistics: the clock ticks of stat
    std::string skip;
    for (int field = 4; field <= 13; ++field) after_name >> skip;
    std::uint64_t utime = 0, stime = 0;
    after_name >> utime >> stime;
    u.cpu_ns = (utime + stime) * 1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(dir / "status");
  std::string line;
  while (std::getline(status, line))
    if (line.find("voluntary_ctxt_switches:") != std::string::npos)  // voluntary and nonvoluntary
      u.switches += std::stoull(line.substr(line.find(':') + 1));
  return u;
}

// Drops the handle on a thread of its own. False when that has not returned within the
// limit: the thread is then left behind, so the test fails instead of hanging.
bool drop_returns(Process p) {
  auto done = std::make_shared<std::promise<void>>();
  auto dropped = done->get_future();
  std::thread t([p = std::move(p), done]() mutable {
    p = Process();
    done->set_value();
  });
  if (dropped.wait_for(10s) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// Holds the thread that calls its listener until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  void hold() {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [this] { return entered; });
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST_P(IpcReaper, AnEndedWorkerLeavesNoDescriptorOpenAndTheReaperIdle) {
  {  // the first worker brings up the reaper, whose wake descriptor lasts as long as the process
    Worker first("exit", {{"code", 0}});
    ASSERT_TRUE(first.proc.join(20s));
  }
  ASSERT_TRUE(testkit::wait_until([] { return pidfds_open() == 0; })) << "a pidfd stays open";
  const std::size_t before = open_fds();
  {
    Told told;
    Worker w("exit", {{"code", 0}});
    w.proc.on_end(told.listener());
    ASSERT_TRUE(testkit::wait_until([&] { return told.count() == 1; }));
  }
  // The reaper lets go of the worker's record right after it has told the listener.
  EXPECT_TRUE(testkit::wait_until([&] { return open_fds() == before; }))
      << open_fds() << " descriptors open, " << before << " before the worker";

  const pid_t reaper = thread_named("ipc-reaper");
  ASSERT_GT(reaper, 0);
  // Settled: asleep in two looks with no switch between them (a thread that has only just
  // marked itself asleep has yet to count the switch of that sleep).
  TaskUse a;
  ASSERT_TRUE(testkit::wait_until([&] {
    const TaskUse first = task_use(reaper);
    std::this_thread::sleep_for(20ms);
    a = task_use(reaper);
    return first.state == 'S' && a.state == 'S' && first.switches == a.switches;
  })) << "the reaper never sleeps";
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the idle window
  const TaskUse b = task_use(reaper);
  const auto window_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0).count());
  EXPECT_EQ(b.switches, a.switches) << "the idle reaper woke";
  EXPECT_LT(b.cpu_ns - a.cpu_ns, window_ns / 20) << "CPU ns used by the idle reaper in " << window_ns << " ns";
}

// A backlog is fed by one thread per queue, named, started by the first backlog and kept for
// later ones until the queue goes: scripts/soak counts it apart from threads a leak would add.
TEST(IpcQueue, ABacklogIsFedByOneNamedThreadPerQueue) {
  const auto feeders = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == "ipc-feeder") ++n;
    }
    return n;
  };
  const int before = feeders();
  auto q = Queue::create();
  auto other = far_side(*q);
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  for (int round = 0; round < 2; ++round) {
    // Far more than the socket holds, with nobody reading: a backlog each round.
    for (int i = 0; i < 12; ++i) q->put(json::array({i, pack_image(img)}));
    EXPECT_EQ(feeders(), before + 1) << "round " << round;
    for (int i = 0; i < 12; ++i) ASSERT_EQ(other->take(10s)[0], i);
  }
  q.reset();
  EXPECT_TRUE(testkit::wait_until([&] { return feeders() == before; })) << "the feeder outlived its queue";
}

// With pidfds the reaper is one thread, which a listener can hold while the test's own wait
// takes a worker's status first (a thread per child cannot be held before it reaps).
TEST(IpcReaperHeld, AWorkerWhoseStatusAnotherWaitTookIsStillEnded) {
  watch_with_pidfds(true);
  auto gate = std::make_shared<Gate>();
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } release{gate};
  // A worker that ends only when told, after its listener is in place: one that ended first
  // would be told at once, on this thread, which the gate would then hold for ever.
  Worker holder("sleep");
  holder.proc.on_end([gate](const ProcessEnd&) { gate->hold(); });
  holder.proc.kill();
  ASSERT_TRUE(gate->wait_entered());

  auto told = std::make_shared<std::atomic<int>>(0);
  Worker taken("exit", {{"code", 3}});
  const pid_t pid = taken.proc.pid();
  taken.proc.on_end([told](const ProcessEnd&) { ++*told; });
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);

  EXPECT_TRUE(taken.proc.join(10s)) << "the handle waits for a status that is gone";
  EXPECT_FALSE(taken.proc.is_alive());
  gate->release();
  EXPECT_TRUE(testkit::wait_until([&] { return *told >= 1; }, 10s)) << "the listener was never told";
  EXPECT_TRUE(drop_returns(std::move(taken.proc)));
  EXPECT_EQ(*told, 1);
}

INSTANTIATE_TEST_SUITE_P(IpcWatch, IpcReaper, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pidfd" : "ThreadPerChild"; });

TEST(IpcSharedPage, LockHeldByAKilledWorkerIsRecovered) {
  auto page = SharedPage<LockPage>::create();
  Worker w("lockdie", json::object(), [&](Launch& l) { l.pass_fd("page", page.fd()); });
  ASSERT_EQ(w.out->take(20s), "locked");
  EXPECT_FALSE(page->mutex.try_lock());
  w.proc.kill();
  ASSERT_TRUE(w.proc.join(20s));
  page->mutex.lock();  // would hang for ever without the robust recovery
  EXPECT_EQ(page->value.load(), 7);
  page->mutex.unlock();
  EXPECT_TRUE(page->mutex.try_lock());
  page->mutex.unlock();
}

TEST(IpcSharedText, CarriesTextsOfAnyLength) {
  SharedText text("0");
  EXPECT_EQ(text.get(), "0");
  const std::string big(200000, 'q');
  Worker w("text", {{"value", big}}, [&](Launch& l) { l.pass_text("text", text); });
  ASSERT_EQ(w.out->take(20s), "done");
  EXPECT_EQ(text.get(), big);
  text.set("");
  EXPECT_EQ(text.get(), "");
}

TEST(IpcFrameBlock, OwnerCreatesPrivateBlockAndAttacherChecksSize) {
  std::string name;
  {
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    auto block = FrameBlock::create(img.total() * img.elemSize());
    name = block.name();
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(FrameBlock::create_named(name, 10), IpcError);  // O_EXCL
    EXPECT_THROW(FrameBlock::attach(name, 100), IpcError);       // wrong size
    block.copy_in(img);
    Worker w("block", {{"name", name}, {"size", block.size()}});
    EXPECT_EQ(w.out->take(20s).get<std::uint64_t>(), 480u * 640u * 6u);
    EXPECT_THROW(block.copy_in(cv::Mat(10, 10, CV_8UC3)), IpcError);
    cv::Mat out;
    block.copy_out(out, 480, 640, CV_8UC3);
    EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
    block.close();
    EXPECT_THROW(block.copy_in(img), IpcError);  // nothing writes after close
    EXPECT_THROW(block.close(), IpcError);
  }
  // The owner going unlinks the name even without an explicit unlink.
  EXPECT_FALSE(FrameBlock::unlink_name(name));
}

// A block left by a process that was killed before it could unlink it (the capture worker's
// frame of 921600 bytes, after a SIGKILL of the host) goes at the next sweep; blocks of live
// processes and names of another form stay.
TEST(IpcFrameBlock, OrphansOfEndedProcessesAreRemoved) {
  Worker ended("block_maker", {{"size", 921600}});
  const std::string orphan = ended.out->take(20s).get<std::string>();
  // Looked at while its maker lives: once it is dead, any sweep on this machine (another
  // test's vision host) may take the block at once. A SIGKILLed maker unlinks nothing.
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + orphan).c_str(), &st), 0) << orphan;
  EXPECT_EQ(st.st_size, 921600);
  ended.proc.kill();
  ASSERT_TRUE(ended.proc.join(20s));

  auto live = FrameBlock::create(64, "live");
  const std::string other = "/cart-test-" + std::to_string(::getpid()) + "-not-unique";
  const int fd = ::shm_open(other.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  // The orphan is judged by being gone, whichever sweep took it.
  const auto removed = FrameBlock::remove_orphans();
  EXPECT_EQ(std::find(removed.begin(), removed.end(), live.name()), removed.end());
  EXPECT_NE(::stat(("/dev/shm" + orphan).c_str(), &st), 0);
  EXPECT_EQ(::stat(("/dev/shm" + live.name()).c_str(), &st), 0);
  EXPECT_TRUE(FrameBlock::unlink_name(other));  // still there
}

// Only a name of unique_name's form carries its maker's pid: the tag may hold dashes, the pid
// has at most 9 digits, the counter digits, the random part 16 lower-case hex digits.
TEST(IpcFrameBlock, OnlyNamesOfTheUniqueFormAreSweptForADeadMaker) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);  // reaped: its pid names no process
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"/cart-frame-" + dead + "-0-" + hex, true},
      {"/cart-boardcam-x-y-" + dead + "-123-" + hex, true},  // dashes in the tag
      {"/cart-" + dead + "-" + dead + "-0-" + hex, true},    // a tag of digits
      {"/cart--" + dead + "-0-" + hex, false},               // no tag
      {"/cart-frame-" + dead + "-0-" + hex.substr(1), false},  // 15 hex digits
      {"/cart-frame-" + dead + "-0-" + hex + "0", false},      // 17
      {"/cart-frame-" + dead + "-0-0123456789ABCDEF", false},  // upper case
      {"/cart-frame-" + dead + "-x-" + hex, false},            // no counter
      {"/cart-frame-" + dead + "--" + hex, false},
      {"/cart-frame-0" + std::string(9 - std::min<std::size_t>(9, dead.size()), '0') + dead + "-0-" + hex,
       false},                                               // a pid of 10 digits
      {"/kart-frame-" + dead + "-0-" + hex, false},
      {"/cart-frame-" + dead + "-0-" + hex + ".x", false},
  };
  for (const auto& c : cases) {
    const int fd = ::shm_open(c.name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << c.name;
    ::close(fd);
  }
  FrameBlock::remove_orphans();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    EXPECT_EQ(::stat(("/dev/shm" + c.name).c_str(), &st) != 0, c.swept);
    FrameBlock::unlink_name(c.name);
  }
}

TEST(IpcFrameBlock, UnlinkTwiceIsAnError) {
  auto block = FrameBlock::create(64, "test");
  block.unlink();
  EXPECT_THROW(block.unlink(), IpcError);
}

TEST(IpcTuning, AffinityAndNice) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_THROW(set_affinity({-1}), IpcError);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &before)) {
      first = c;
      break;
    }
  // In a thread of its own, so the test process keeps its CPUs and nice value.
  std::thread([&] {
    set_affinity({first});
    cpu_set_t now;
    sched_getaffinity(0, sizeof now, &now);
    EXPECT_EQ(CPU_COUNT(&now), 1);
  }).join();
}
