#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/pipe/pipe.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

using platform::Pipe;
using json = nlohmann::ordered_json;

namespace {
json entry(const std::filesystem::path& p) { return json{{"file", p.string()}}; }
}  // namespace

TEST(PipeEndpoint, CreatesMissingFifoAndMovesMessagesWhole) {
  testkit::TempDir dir;
  Pipe out(entry(dir / "chan"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "chan").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0002, 0u);  // never world-writable
  EXPECT_TRUE(static_cast<bool>(out));
  EXPECT_EQ(out.name, (dir / "chan").string());

  Pipe in(entry(dir / "chan"));
  EXPECT_EQ(in.read(), "");  // nothing there: no wait, no error
  EXPECT_TRUE(out.write("2"));
  EXPECT_TRUE(out.write("3"));
  EXPECT_EQ(in.read(), "23");  // one read is one message, whatever was written
  EXPECT_EQ(in.read(), "");
}

TEST(PipeEndpoint, ReadsWhatAnOutsideWriterPuts) {
  testkit::TempDir dir;
  Pipe in(entry(dir / "vision"));
  int fd = ::open((dir / "vision").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "12,0,0,0,0,0,0,345,0\r\n", 22), 22);
  ::close(fd);
  // The writer has gone; the endpoint still reads what it left and then sees nothing.
  EXPECT_EQ(in.read(), "12,0,0,0,0,0,0,345,0\r\n");
  EXPECT_EQ(in.read(), "");
}

TEST(PipeEndpoint, RefusesWhatIsNotAFifo) {
  testkit::TempDir dir;
  testkit::write_file(dir / "plain", "x");
  EXPECT_THROW(Pipe(entry(dir / "plain")), std::system_error);
  ::mkfifo((dir / "real").c_str(), 0600);
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_THROW(Pipe(entry(dir / "link")), std::system_error);
  EXPECT_THROW(Pipe(json::object()), std::invalid_argument);
  EXPECT_THROW(Pipe(json{{"file", 3}}), std::invalid_argument);
  EXPECT_THROW(Pipe(entry(dir / "no" / "such" / "dir" / "f")), std::system_error);
}

TEST(PipeEndpoint, FullFifoDropsWithOneLogLineInsteadOfStalling) {
  testkit::TempDir dir;
  auto [logger, sink] = testkit::capture_logger("person");
  Pipe out(entry(dir / "person"), logger);
  const std::string msg(1000, '7');
  int written = 0, dropped = 0;
  for (int i = 0; i < 200; ++i) (out.write(msg) ? written : dropped)++;  // nobody reads
  EXPECT_GT(written, 0);
  EXPECT_GT(dropped, 0);
  auto lines = sink->matching("is full");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  // Each message that went in comes out whole.
  Pipe in(entry(dir / "person"));
  std::string all;
  for (std::string s; !(s = in.read()).empty();) all += s;
  EXPECT_EQ(all.size(), msg.size() * static_cast<std::size_t>(written));
  EXPECT_THROW(out.write(std::string(PIPE_BUF + 1, 'x')), std::length_error);
}

TEST(PipeEndpoint, ClosedEndpointIsFalseAndFails) {
  testkit::TempDir dir;
  Pipe p(entry(dir / "c"));
  p.close();
  EXPECT_FALSE(static_cast<bool>(p));
  EXPECT_THROW(p.read(), std::system_error);
  EXPECT_THROW(p.write("x"), std::system_error);
  EXPECT_THROW(p.close(), std::system_error);
}

TEST(PipeEndpoint, OutputEndpointOpensLazilyAndDropsWithoutAReader) {
  testkit::TempDir dir;
  auto [logger, sink] = testkit::capture_logger("mode_change");
  const mode_t old_mask = ::umask(022);
  Pipe out(entry(dir / "cmd"), logger, Pipe::Role::output);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "cmd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // exactly, whatever the mask
  EXPECT_TRUE(static_cast<bool>(out));

  // Nobody reads: the message is dropped at once, logged once, and nothing is kept for later.
  EXPECT_FALSE(out.write("ModeChange:SB"));
  EXPECT_FALSE(out.write("ModeChange:SB"));
  ASSERT_EQ(sink->matching("has no reader").size(), 1u);
  EXPECT_EQ(sink->matching("has no reader")[0].level, spdlog::level::warn);

  {
    Pipe in(entry(dir / "cmd"));
    EXPECT_EQ(in.read(), "");
    EXPECT_TRUE(out.write("Beep:2,2"));
    EXPECT_EQ(in.read(), "Beep:2,2");
  }
  // The reader went away and came back: the endpoint finds it again.
  EXPECT_FALSE(out.write("lost"));
  Pipe again(entry(dir / "cmd"));
  EXPECT_TRUE(out.write("ModeChange:VTR"));
  EXPECT_EQ(again.read(), "ModeChange:VTR");

  out.close();
  EXPECT_FALSE(static_cast<bool>(out));
  EXPECT_THROW(out.write("x"), std::system_error);
}

TEST(PipeEndpoint, CreationRuleReportsWhatItFoundAndTouchesNothingElse) {
  testkit::TempDir dir;
  testkit::write_file(dir / "plain", "x");
  ::mkfifo((dir / "real").c_str(), 0600);
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  struct Row {
    const char* path;
    Pipe::Made outcome;
    int error;
  };
  const Row rows[] = {
      {"new", Pipe::Made::created, 0},
      {"new", Pipe::Made::existing, 0},  // the second look finds the first one's FIFO
      {"real", Pipe::Made::existing, 0},
      {"plain", Pipe::Made::not_a_fifo, ENOTSUP},
      {"link", Pipe::Made::not_a_fifo, ENOTSUP},
      {"dangling", Pipe::Made::not_a_fifo, ENOTSUP},
      {"plain/below", Pipe::Made::lookup_failed, ENOTDIR},
      {"missing/below", Pipe::Made::create_failed, ENOENT},
  };
  // Whatever the file-creation mask, a new FIFO is exactly 0660.
  const mode_t old_mask = ::umask(077);
  for (const Row& r : rows) {
    const Pipe::MakeResult got = Pipe::make_fifo((dir / r.path).string());
    EXPECT_EQ(got.outcome, r.outcome) << r.path;
    EXPECT_EQ(got.error, r.error) << r.path;
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat((dir / "real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // found, not re-moded
  EXPECT_EQ(testkit::read_file(dir / "plain"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(PipeEndpoint, PlainPathEndpointIsTheSameChannelAndReadsInPiecesOfTheAskedSize) {
  testkit::TempDir dir;
  Pipe by_path((dir / "cmd").string());
  EXPECT_EQ(by_path.name, (dir / "cmd").string());
  Pipe by_entry(entry(dir / "cmd"));
  EXPECT_TRUE(by_entry.write("ModeChange:SB"));
  EXPECT_EQ(by_path.read(6), "ModeCh");
  EXPECT_EQ(by_path.read(0), "");
  EXPECT_EQ(by_path.read(), "ange:SB");
  EXPECT_EQ(by_path.read(6), "");  // nothing there: no wait

  testkit::write_file(dir / "plain", "x");
  EXPECT_THROW(Pipe((dir / "plain").string()), std::system_error);
  EXPECT_THROW(Pipe(std::string()), std::invalid_argument);
  EXPECT_THROW(Pipe((dir / "no" / "dir" / "f").string(), nullptr, Pipe::Role::output), std::system_error);
}

namespace {
bool is_fifo_0660(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 0777) == 0660;
}
// What a plain reader of the FIFO at `fd` finds now.
std::string take(int fd) {
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

// A reader's look at its path: the FIFO held, one made again where it was deleted, someone
// else's FIFO put there, and a plain file, which is left alone while the FIFO held is kept.
TEST(PipeEndpoint, RenewFollowsThePathToTheFifoThereNow) {
  testkit::TempDir dir;
  const auto path = dir / "in";
  Pipe in(entry(path));
  EXPECT_EQ(in.renew().what, Pipe::Renewal::same);

  std::filesystem::remove(path);
  EXPECT_EQ(in.renew().what, Pipe::Renewal::remade);
  EXPECT_TRUE(is_fifo_0660(path));
  Pipe writer(entry(path), nullptr, Pipe::Role::output);
  EXPECT_TRUE(writer.write("a"));
  EXPECT_EQ(in.read(), "a");

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(in.renew().what, Pipe::Renewal::reopened);
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "b", 1), 1);
  ::close(fd);
  EXPECT_EQ(in.read(), "b");

  // A writer that held the FIFO before the plain file came still reaches the reader.
  fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::filesystem::remove(path);
  testkit::write_file(path, "x");
  EXPECT_EQ(in.renew().what, Pipe::Renewal::not_a_fifo);
  EXPECT_EQ(testkit::read_file(path), "x");
  ASSERT_EQ(::write(fd, "c", 1), 1);
  ::close(fd);
  EXPECT_EQ(in.read(), "c");

  std::filesystem::remove(path);
  std::filesystem::remove(dir.path());
  EXPECT_EQ(in.renew().what, Pipe::Renewal::failed);  // nowhere to make it: the FIFO held is kept
  in.close();
  EXPECT_EQ(in.renew().what, Pipe::Renewal::same);
}

// A writer follows its path at each write. A read-write endpoint makes a deleted FIFO again at
// once (what it writes waits there for the reader to come); a write-only one keeps the FIFO
// it holds while that FIFO's reader is still there, and after that reader has left makes the
// path again and reaches whoever reads it next. Either takes a FIFO someone else put there.
TEST(PipeEndpoint, AWriterReachesTheFifoNowAtItsPath) {
  for (const Pipe::Role role : {Pipe::Role::read_write, Pipe::Role::output}) {
    const bool output = role == Pipe::Role::output;
    testkit::TempDir dir;
    const auto path = dir / "out";
    auto [logger, sink] = testkit::capture_logger("out");
    Pipe out(entry(path), logger, role);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(out.write("1"));
    EXPECT_EQ(take(reader), "1");

    std::filesystem::remove(path);
    EXPECT_TRUE(out.write("2"));
    if (output) {
      EXPECT_EQ(take(reader), "2");  // its reader has not noticed yet
      EXPECT_FALSE(std::filesystem::exists(path));
      ::close(reader);
      EXPECT_FALSE(out.write("lost"));  // its reader has left
      EXPECT_FALSE(out.write("lost"));  // made again, nobody reads it yet
      EXPECT_TRUE(is_fifo_0660(path));
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      EXPECT_TRUE(out.write("3"));
    } else {
      EXPECT_TRUE(is_fifo_0660(path));
      EXPECT_TRUE(sink->contains(spdlog::level::warn, path.string() + " was gone: made again and reopened"));
      ::close(reader);
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      EXPECT_EQ(take(reader), "2");
      EXPECT_TRUE(out.write("3"));
    }
    EXPECT_EQ(take(reader), "3");
    ::close(reader);

    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(out.write("4"));
    EXPECT_EQ(take(reader), "4");
    EXPECT_TRUE(sink->contains(spdlog::level::warn, path.string() + " was replaced: the FIFO now there is used"));

    // A plain file put there is never written to; the FIFO held is kept.
    std::filesystem::remove(path);
    testkit::write_file(path, "x");
    EXPECT_TRUE(out.write("5"));
    EXPECT_TRUE(out.write("6"));
    EXPECT_EQ(take(reader), "56");
    EXPECT_EQ(testkit::read_file(path), "x");
    EXPECT_EQ(sink->matching("is no longer a FIFO").size(), 1u);
    ::close(reader);
  }
}
