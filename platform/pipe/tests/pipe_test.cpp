#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/own_file.hpp"
#include "platform/pipe/pipe.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/fifo.hpp"
#include "testkit/other_user.hpp"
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

// A file, a link, a folder: refused with one line naming what is there, and left alone. A
// read-write endpoint fails (logging that line first); a write-only one is made, counts as
// true and drops what it is given until the path holds a FIFO it can use.
TEST(PipeEndpoint, RefusesWhatIsNotAFifo) {
  testkit::TempDir dir;
  testkit::write_file(dir / "plain", "x");
  ::mkfifo((dir / "real").c_str(), 0600);
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  struct Row {
    const char* name;
    const char* kind;
  };
  for (const Row& r : {Row{"plain", "a regular file"}, Row{"link", "a symbolic link"}, Row{"folder", "a folder"}}) {
    const std::string path = (dir / r.name).string();
    auto [logger, sink] = testkit::capture_logger("in");
    try {
      Pipe p(entry(dir / r.name), logger);
      ADD_FAILURE() << r.name << " was opened";
    } catch (const Pipe::Refused& e) {
      EXPECT_EQ(std::string(e.what()).rfind("FIFO " + path + " refused: " + r.kind + " is there (owner ", 0), 0u) << e.what();
      EXPECT_EQ(sink->texts(), std::vector<std::string>{e.what()});
      EXPECT_EQ(sink->lines()[0].level, spdlog::level::err);
    }
    auto [out_logger, out_sink] = testkit::capture_logger("out");
    Pipe out(entry(dir / r.name), out_logger, Pipe::Role::output);
    EXPECT_TRUE(static_cast<bool>(out));
    EXPECT_FALSE(out.write("ModeChange:SB"));
    EXPECT_FALSE(out.write("ModeChange:SB"));
    ASSERT_EQ(out_sink->lines().size(), 1u) << r.name;  // said once
    EXPECT_NE(out_sink->lines()[0].text.find(std::string(r.kind) + " is there"), std::string::npos);
  }
  EXPECT_EQ(testkit::read_file(dir / "plain"), "x");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_THROW(Pipe(json::object()), std::invalid_argument);
  EXPECT_THROW(Pipe(json{{"file", 3}}), std::invalid_argument);
  EXPECT_THROW(Pipe(json{{"file", ""}}), std::invalid_argument);
  EXPECT_THROW(Pipe(entry(dir / "no" / "such" / "dir" / "f")), std::system_error);
}

// An entry without a usable path: one line naming the setting and what it holds.
TEST(PipeEndpoint, AnEntryWithoutAPathIsNamedWithItsValue) {
  const std::pair<json, std::string> rows[] = {
      {json{{"file", 5}}, "pipe.outputs.person.file is 5, not a path"},
      {json{{"file", ""}}, "pipe.outputs.person.file is \"\", not a path"},
      {json{{"file", nullptr}}, "pipe.outputs.person.file is null, not a path"},
      {json{{"path", "/tmp/x"}}, "pipe.outputs.person has no \"file\" path"},
      {json(5), "pipe.outputs.person is 5, not a FIFO entry with a \"file\" path"},
      {json(std::string(100, 'a')),
       "pipe.outputs.person is \"" + std::string(59, 'a') + "..., not a FIFO entry with a \"file\" path"},
  };
  for (const auto& [entry, line] : rows) {
    try {
      Pipe::path_of(entry, "pipe.outputs.person");
      ADD_FAILURE() << entry.dump() << " taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), line);
    }
  }
  EXPECT_EQ(Pipe::path_of(json{{"file", "/tmp/p"}}, "pipe.outputs.person"), "/tmp/p");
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
  ::mkfifo((dir / "open_to_all").c_str(), 0600);
  ::chmod((dir / "open_to_all").c_str(), 0666);
  struct Row {
    const char* path;
    Pipe::Made outcome;
    int error;
  };
  const Row rows[] = {
      {"new", Pipe::Made::created, 0},
      {"new", Pipe::Made::existing, 0},  // the second look finds the first one's FIFO
      {"real", Pipe::Made::existing, 0},
      {"plain", Pipe::Made::not_a_fifo, EPERM},
      {"link", Pipe::Made::not_a_fifo, EPERM},
      {"dangling", Pipe::Made::not_a_fifo, EPERM},
      {"open_to_all", Pipe::Made::not_ours, EPERM},  // our own, but every user can write it
      {"plain/below", Pipe::Made::lookup_failed, ENOTDIR},
      {"missing/below", Pipe::Made::create_failed, ENOENT},
  };
  // Whatever the file-creation mask, a new FIFO is exactly 0660.
  const mode_t old_mask = ::umask(077);
  for (const Row& r : rows) {
    const Pipe::MakeResult got = Pipe::make_fifo((dir / r.path).string());
    EXPECT_EQ(got.outcome, r.outcome) << r.path;
    EXPECT_EQ(got.error, r.error) << r.path;
    const bool told = got.outcome != Pipe::Made::existing && got.outcome != Pipe::Made::created;
    EXPECT_EQ(got.text.rfind("FIFO " + (dir / r.path).string() + " ", 0), told ? 0u : std::string::npos) << got.text;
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
  EXPECT_THROW(Pipe((dir / "plain").string()), Pipe::Refused);
  EXPECT_THROW(Pipe(std::string()), std::invalid_argument);
  // Nowhere to make it: a write-only endpoint says so and drops, it does not fail.
  auto [logger, sink] = testkit::capture_logger("out");
  Pipe nowhere((dir / "no" / "dir" / "f").string(), logger, Pipe::Role::output);
  EXPECT_FALSE(nowhere.write("x"));
  const auto said = sink->matching("FIFO " + (dir / "no" / "dir" / "f").string() + " cannot be made: ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, spdlog::level::err);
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
  EXPECT_EQ(in.renew().what, Pipe::Renewal::refused);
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
      EXPECT_TRUE(is_fifo_0660(path));  // made again at once, for the next reader
      EXPECT_TRUE(sink->contains(spdlog::level::warn, "FIFO " + path.string() + " was gone: made again"));
      ::close(reader);
      EXPECT_FALSE(out.write("lost"));  // its reader has left
      EXPECT_FALSE(out.write("lost"));  // made again, nobody reads it yet
      EXPECT_TRUE(is_fifo_0660(path));
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      EXPECT_TRUE(out.write("3"));
    } else {
      EXPECT_TRUE(is_fifo_0660(path));
      EXPECT_TRUE(sink->contains(spdlog::level::warn, "FIFO " + path.string() + " was gone: made again and reopened"));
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
    EXPECT_TRUE(sink->contains(spdlog::level::warn, "FIFO " + path.string() + " was replaced: the FIFO now there is used"));

    // A plain file put there is never written to; the FIFO held is kept.
    std::filesystem::remove(path);
    testkit::write_file(path, "x");
    EXPECT_TRUE(out.write("5"));
    EXPECT_TRUE(out.write("6"));
    EXPECT_EQ(take(reader), "56");
    EXPECT_EQ(testkit::read_file(path), "x");
    EXPECT_EQ(sink->matching("refused: a regular file is there").size(), 1u);
    EXPECT_EQ(sink->matching("refused: a regular file is there")[0].level, spdlog::level::err);
    ::close(reader);
  }
}

// ---- another user's FIFO ---------------------------------------------------------------

namespace {
// A FIFO that the other user makes at `path` with `mode` and holds open (read-write, so what
// is written waits there), writing `text` into it.
std::function<bool()> fifo_of_other_user(const std::filesystem::path& path, mode_t mode, std::string text) {
  return [=] {
    ::umask(0);
    if (::mkfifo(path.c_str(), mode) != 0) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
}
}  // namespace

// Another user's FIFO (whatever its mode), and a FIFO of our own that every user can write,
// are never used: a read-write endpoint fails with one line naming the path, the owner and
// the mode; a write-only one drops its messages (they never reach that FIFO's reader). A FIFO
// of our own that only we and our group can write is used.
TEST(PipeEndpoint, OnlyAFifoOfOurUserOrRootThatNoOtherUserCanWriteIsUsed) {
  TESTKIT_SKIP_UNLESS_ROOT();
  testkit::TempDir dir;
  const auto shared = testkit::shared_folder(dir.path());
  struct Row {
    const char* name;
    bool other_user;
    mode_t mode;
    const char* owner_and_mode;  // as the refusal names them; nothing when it is used
    std::optional<testkit::OtherUser> owner = std::nullopt;  // handed to, when not made by the other user
  };
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  const Row rows[] = {
      {"theirs_open", true, 0666, "owner nobody (uid 65534), mode 0666"},
      {"theirs_private", true, 0600, "owner nobody (uid 65534), mode 0600"},
      // The owner decides, not the group: another user's FIFO in our group is theirs, and
      // ours in their group is ours.
      {"theirs_in_our_group", false, 0660, "owner nobody (uid 65534), mode 0660", testkit::OtherUser{65534, my_group}},
      {"ours_in_their_group", false, 0660, nullptr, testkit::OtherUser{me, 65534}},
      {"ours_open", false, 0666, "owner root (uid 0), mode 0666"},
      {"ours", false, 0660, nullptr},
  };
  for (const Row& r : rows) {
    const auto path = shared / r.name;
    std::optional<testkit::UserProcess> other;
    if (r.other_user) {
      other.emplace(fifo_of_other_user(path, r.mode, "Beep:3,3"));
      ASSERT_TRUE(other->ready()) << r.name;
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      if (r.owner) testkit::give_to(path, *r.owner);
      ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
    }
    auto [logger, sink] = testkit::capture_logger("in");
    if (!r.owner_and_mode) {
      Pipe in(entry(path), logger);
      Pipe out(entry(path), logger, Pipe::Role::output);
      EXPECT_TRUE(out.write("2"));
      EXPECT_EQ(in.read(), "2");
      EXPECT_TRUE(sink->lines().empty()) << r.name;
      continue;
    }
    try {
      Pipe in(entry(path), logger);
      ADD_FAILURE() << r.name << " was opened, and read: " << in.read();
    } catch (const Pipe::Refused& e) {
      EXPECT_EQ(std::string(e.what()), "FIFO " + path.string() + " refused: " + r.owner_and_mode +
                                           "; only a FIFO of root (uid 0) that no other user can write is used");
      EXPECT_EQ(sink->texts(), std::vector<std::string>{e.what()});
    }
    // A reader of that FIFO is there: a write-only endpoint still never writes to it.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    sink->clear();
    Pipe out(entry(path), logger, Pipe::Role::output);
    EXPECT_FALSE(out.write("ModeChange:VTK"));
    EXPECT_FALSE(out.write("ModeChange:VTK"));
    EXPECT_EQ(sink->matching(std::string("refused: ") + r.owner_and_mode).size(), 1u) << r.name;
    const std::string got = take(reader);
    EXPECT_EQ(got.find("ModeChange"), std::string::npos) << r.name << ": " << got;
    ::close(reader);
    EXPECT_EQ(Pipe::make_fifo(path.string()).outcome, Pipe::Made::not_ours);
  }
}

// After a deletion another user gets a FIFO of its own to the path first (moved there whole,
// so no look of ours comes between): a reader's look refuses it once, keeps the FIFO it
// holds (a writer still holding that one still reaches it), and never reads what that user
// writes; a writer never writes to it. Once the path is ours again, both use it.
TEST(PipeEndpoint, AFifoOfAnotherUserFoundInPlaceOfADeletedOneIsRefused) {
  TESTKIT_SKIP_UNLESS_ROOT();
  for (const Pipe::Role role : {Pipe::Role::read_write, Pipe::Role::output}) {
    testkit::TempDir dir;
    const auto shared = testkit::shared_folder(dir.path());
    const auto path = shared / "in";
    auto [logger, sink] = testkit::capture_logger("in");
    Pipe ours(entry(path), logger, role);
    // The peer: a reader for the write-only endpoint, a writer for the read-write one, each
    // holding the FIFO made at the start.
    const int peer = ::open(path.c_str(), (role == Pipe::Role::output ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    if (role == Pipe::Role::output) {
      ASSERT_TRUE(ours.write("0"));
      ASSERT_EQ(take(peer), "0");
    }

    testkit::UserProcess other(fifo_of_other_user(shared / "theirs", 0666, "Beep:3,3"));
    ASSERT_TRUE(other.ready());
    ASSERT_EQ(::rename((shared / "theirs").c_str(), path.c_str()), 0);
    const std::string refused = "FIFO " + path.string() + " refused: owner nobody (uid 65534), mode 0666";
    if (role == Pipe::Role::read_write) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(ours.renew().what, Pipe::Renewal::refused);
      ASSERT_EQ(::write(peer, "7", 1), 1);
      EXPECT_EQ(ours.read(), "7");  // the FIFO held, not theirs
      EXPECT_EQ(ours.read(), "");
    } else {
      EXPECT_TRUE(ours.write("1"));  // to the FIFO held, whose reader is there
      EXPECT_TRUE(ours.write("2"));
      EXPECT_EQ(take(peer), "12");
      EXPECT_EQ(ours.renew().what, Pipe::Renewal::refused);
    }
    EXPECT_EQ(testkit::bytes_waiting(path), 8);  // what that user wrote is still there, unread
    EXPECT_EQ(sink->matching(refused).size(), 1u);
    EXPECT_TRUE(sink->matching("was replaced").empty());
    ::close(peer);

    // Its FIFO removed, the path is made again and used.
    ASSERT_TRUE(std::filesystem::remove(path));
    if (role == Pipe::Role::read_write) {
      EXPECT_EQ(ours.renew().what, Pipe::Renewal::remade);
      Pipe writer(entry(path), nullptr, Pipe::Role::output);
      EXPECT_TRUE(writer.write("8"));
      EXPECT_EQ(ours.read(), "8");
    } else {
      EXPECT_FALSE(ours.write("lost"));  // made again; nobody reads it yet
      Pipe reader(entry(path));
      EXPECT_TRUE(ours.write("9"));
      EXPECT_EQ(reader.read(), "9");
    }
    EXPECT_TRUE(is_fifo_0660(path));
  }
}

// A drain takes what waits in full reads: exactly one or two reads' worth ends with an empty
// read, one byte more with a short one.
TEST(PipeEndpoint, ADrainTakesEveryFullReadAndTellsWhereAWriteEnded) {
  testkit::TempDir dir;
  Pipe in(entry(dir / "in"));
  Pipe out(entry(dir / "in"), nullptr, Pipe::Role::output);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, Pipe::kReadSize, 2 * Pipe::kReadSize, Pipe::kReadSize + 1}) {
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, PIPE_BUF);
      ASSERT_TRUE(out.write(std::string(n, 'x')));
      left -= n;
    }
    const Pipe::Drained d = in.drain();
    EXPECT_EQ(d.bytes.size(), size);
    EXPECT_TRUE(d.emptied) << size;
    const auto reads = d.reads();
    EXPECT_EQ(reads.size(), (size + Pipe::kReadSize - 1) / Pipe::kReadSize) << size;
    if (!reads.empty()) {
      EXPECT_EQ(reads.back().size(), size % Pipe::kReadSize ? size % Pipe::kReadSize : Pipe::kReadSize);
    }
  }
  // At the bound the drain stops, the rest still waiting.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(out.write(std::string(PIPE_BUF, 'y')));
  const Pipe::Drained d = in.drain(2 * Pipe::kReadSize);
  EXPECT_EQ(d.bytes.size(), 2 * Pipe::kReadSize);
  EXPECT_FALSE(d.emptied);
  EXPECT_EQ(in.drain().bytes.size(), 4 * PIPE_BUF - 2 * Pipe::kReadSize);
}

// A reader's upkeep looks at its path at once and then at most once a second.
TEST(PipeEndpoint, UpkeepLooksAtMostOnceASecond) {
  testkit::TempDir dir;
  Pipe in(entry(dir / "in"));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(in.upkeep(t0).what, Pipe::Renewal::same);
  std::filesystem::remove(dir / "in");
  EXPECT_EQ(in.upkeep(t0 + std::chrono::milliseconds(999)).what, Pipe::Renewal::same);
  EXPECT_FALSE(std::filesystem::exists(dir / "in"));
  EXPECT_EQ(in.upkeep(t0 + std::chrono::seconds(1)).what, Pipe::Renewal::remade);
  EXPECT_TRUE(is_fifo_0660(dir / "in"));
}

// ---- the moments between a look and an open ------------------------------------------

namespace {
// Sets the endpoints' step hook for the life of the object.
struct StepHook {
  explicit StepHook(std::function<void(Pipe::Step, const std::string&)> hook) { Pipe::set_step_hook(std::move(hook)); }
  ~StepHook() { Pipe::set_step_hook({}); }
};
}  // namespace

// A peer that opens a new FIFO the moment it first stands at its path (a writer polling for it)
// finds its mode set, whatever the creation mask, and, at a read-write endpoint, the
// endpoint's reader, which stays: what it writes is read. A write-only endpoint's FIFO has no
// reader until a peer reads it: a writer that opens it then waits for that reader, and never
// meets one that leaves at once (its write would end in a broken pipe). So at creation and at
// a renewal, whichever endpoint made the FIFO.
TEST(PipeEndpoint, APeerMeetsANewFifoWithItsModeAndOnlyAReaderThatStays) {
  for (const Pipe::Role role : {Pipe::Role::read_write, Pipe::Role::output}) {
    for (const bool renewal : {false, true}) {
      const bool output = role == Pipe::Role::output;
      SCOPED_TRACE(std::string(output ? "write-only" : "read-write") + (renewal ? ", renewal" : ", creation"));
      testkit::TempDir dir;
      const auto path = dir / "chan";
      std::unique_ptr<Pipe> endpoint;
      if (renewal) {
        endpoint = std::make_unique<Pipe>(entry(path), nullptr, role);
        std::filesystem::remove(path);
      }
      std::optional<testkit::BlockedPeer> writer;
      unsigned first_mode = 0;
      const mode_t old_mask = ::umask(077);
      {
        StepHook hook([&](Pipe::Step at, const std::string& where) {
          if (at != Pipe::Step::placed || where != path.string() || writer) return;
          first_mode = testkit::mode_of(path);
          writer.emplace(path, O_WRONLY);
          writer->waiting();  // in its open, or through it
        });
        if (!renewal)
          endpoint = std::make_unique<Pipe>(entry(path), nullptr, role);
        else if (output)
          EXPECT_FALSE(endpoint->write("x"));  // nobody reads the FIFO made again yet
        else
          EXPECT_EQ(endpoint->renew().what, Pipe::Renewal::remade);
      }
      ::umask(old_mask);
      ASSERT_TRUE(writer.has_value());
      EXPECT_EQ(first_mode, 0660u);
      if (output) {
        EXPECT_FALSE(writer->met());
      } else {
        EXPECT_TRUE(writer->met());
        EXPECT_EQ(writer->write("1"), 0);
        EXPECT_EQ(endpoint->read(), "1");
      }
    }
  }
}

// Another user's FIFO at the path, with that user's peer waiting in a blocking open of it (a
// writer where a read-write endpoint reads, a reader where a write-only one writes), at the
// start or swapped in later: the look at the path refuses it before anything opens it, so
// that peer is never met (an open of ours, even one closed at once, would end its wait and
// tell it that we are there).
TEST(PipeEndpoint, AnotherUsersFifoIsRefusedWithoutMeetingItsPeer) {
  TESTKIT_SKIP_UNLESS_ROOT();
  for (const Pipe::Role role : {Pipe::Role::read_write, Pipe::Role::output}) {
    for (const bool swapped_in : {false, true}) {
      const bool output = role == Pipe::Role::output;
      SCOPED_TRACE(std::string(output ? "write-only" : "read-write") + (swapped_in ? ", swapped in" : ", at the start"));
      testkit::TempDir dir;
      const auto shared = testkit::shared_folder(dir.path());
      const auto path = shared / "in";
      const auto theirs = swapped_in ? shared / "theirs" : path;
      ASSERT_EQ(::mkfifo(theirs.c_str(), 0600), 0);
      testkit::give_to(theirs, testkit::kNobody);
      testkit::BlockedPeer peer(theirs, output ? O_RDONLY : O_WRONLY, testkit::kNobody);
      ASSERT_TRUE(peer.waiting());
      auto [logger, sink] = testkit::capture_logger("in");
      std::optional<Pipe> ours;
      if (swapped_in) {
        ours.emplace(entry(path), logger, role);
        ASSERT_EQ(::rename(theirs.c_str(), path.c_str()), 0);
        if (output)
          EXPECT_FALSE(ours->write("ModeChange:SB"));
        else
          EXPECT_EQ(ours->renew().what, Pipe::Renewal::refused);
      } else if (output) {
        ours.emplace(entry(path), logger, role);
        EXPECT_FALSE(ours->write("ModeChange:SB"));
      } else {
        EXPECT_THROW(ours.emplace(entry(path), logger, role), Pipe::Refused);
      }
      EXPECT_EQ(sink->matching("FIFO " + path.string() + " refused: owner nobody (uid 65534), mode 0600").size(), 1u);
      EXPECT_FALSE(peer.met());
    }
  }
}

// The path swapped between the endpoint's look and its open (a FIFO it may use when it
// looked, one every user can write when it opens): what was opened is judged again, refused
// and closed, the FIFO held kept; nothing is read from or written to the FIFO swapped in.
TEST(PipeEndpoint, APathSwappedBetweenTheLookAndTheOpenIsJudgedByWhatWasOpened) {
  for (const Pipe::Role role : {Pipe::Role::read_write, Pipe::Role::output}) {
    const bool output = role == Pipe::Role::output;
    SCOPED_TRACE(output ? "write-only" : "read-write");
    testkit::TempDir dir;
    const auto path = dir / "in";
    auto [logger, sink] = testkit::capture_logger("in");
    Pipe ours(entry(path), logger, role);
    // The peer of the FIFO held: a reader of a write-only endpoint, a writer of a read-write one.
    const int peer = ::open(path.c_str(), (output ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    if (output) {
      ASSERT_TRUE(ours.write("0"));
      ASSERT_EQ(take(peer), "0");
    }
    // The one swapped in: open to every user, and holding a message of its own.
    ASSERT_EQ(::mkfifo((dir / "open").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0666), 0);
    const int open_one = ::open((dir / "open").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(open_one, 0);
    ASSERT_EQ(::write(open_one, "Beep:3,3", 8), 8);

    // A FIFO the rule uses takes the path; the other one comes between the look and the open.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    bool swapped = false;
    {
      StepHook hook([&](Pipe::Step at, const std::string& where) {
        if (at != Pipe::Step::opening || where != path.string() || swapped) return;
        swapped = ::rename((dir / "open").c_str(), path.c_str()) == 0;
      });
      if (output)
        EXPECT_TRUE(ours.write("1"));  // to the FIFO held, whose reader is there
      else
        EXPECT_EQ(ours.renew().what, Pipe::Renewal::refused);
    }
    ASSERT_TRUE(swapped);
    if (output) {
      EXPECT_EQ(take(peer), "1");
    } else {
      EXPECT_EQ(ours.read(), "");
      ASSERT_EQ(::write(peer, "7", 1), 1);
      EXPECT_EQ(ours.read(), "7");  // the FIFO held
    }
    EXPECT_EQ(testkit::bytes_waiting(path), 8);  // its own message, nothing added, nothing taken
    EXPECT_EQ(sink->matching("FIFO " + path.string() + " refused: owner ").size(), 1u);
    EXPECT_NE(sink->matching("refused: ")[0].text.find("mode 0666"), std::string::npos);
    EXPECT_TRUE(sink->matching("was replaced").empty());
    ::close(peer);
    ::close(open_one);
  }
}

// What is refused at the path changes into something else refused: each is told once, in its
// own words; the line of the first does not stand for the next.
TEST(PipeEndpoint, ARefusalThatChangesIntoAnotherIsToldAgain) {
  for (const Pipe::Role role : {Pipe::Role::read_write, Pipe::Role::output}) {
    const bool output = role == Pipe::Role::output;
    SCOPED_TRACE(output ? "write-only" : "read-write");
    testkit::TempDir dir;
    const auto path = dir / "in";
    auto [logger, sink] = testkit::capture_logger("in");
    Pipe ours(entry(path), logger, role);
    const auto look = [&] {
      for (int i = 0; i < 2; ++i) {
        if (output)
          ours.write("x");
        else
          ours.renew();
      }
    };
    std::filesystem::remove(path);
    testkit::write_file(path, "x");
    look();
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    look();
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    look();
    const std::string at = "FIFO " + path.string() + " refused: ";
    const std::vector<std::string> starts = {at + "a regular file is there (", at + "a folder is there (",
                                             at + "owner " + platform::user_text(::geteuid()) + ", mode 0666;"};
    const auto told = sink->matching(" refused: ");
    ASSERT_EQ(told.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(told[i].text.rfind(starts[i], 0), 0u) << told[i].text;
  }
}

// A FIFO the rule takes (root's, 0660, as root's endpoint makes it) that this program's user
// has no right to open, as when rollhub runs as root and the vision as another user: one line
// naming the path, its owner and its mode, this program's user and the rule that both
// programs run as one user. A read-write endpoint fails with it; a write-only one tells it
// once and drops its writes.
TEST(PipeEndpoint, AFifoThisUserMayNotOpenIsToldWithTheOneUserRule) {
  const auto other = testkit::other_user();
  if (!other) GTEST_SKIP() << "needs root to act as a second user";
  testkit::TempDir dir;
  const auto shared = testkit::shared_folder(dir.path());
  const auto path = shared / "in";
  Pipe roots(entry(path));
  int lines[2];
  ASSERT_EQ(::pipe2(lines, O_CLOEXEC), 0);
  // In the other user's process; what it logged comes back through the pipe.
  const int wrong = testkit::as_user(*other, [&] {
    auto [logger, sink] = testkit::capture_logger("in");
    int result = 0;
    try {
      Pipe in(entry(path), logger);
      result |= 1;
    } catch (const Pipe::Refused&) {
      result |= 2;
    } catch (const Pipe::Failure& e) {
      if (e.code().value() != EACCES) result |= 4;
    }
    Pipe out(entry(path), logger, Pipe::Role::output);
    for (int i = 0; i < 3; ++i)
      if (out.write("ModeChange:SB")) result |= 8;
    std::string told;
    for (const auto& text : sink->texts()) told += text + "\n";
    if (::write(lines[1], told.data(), told.size()) != static_cast<ssize_t>(told.size())) result |= 16;
    return result;
  });
  ::close(lines[1]);
  std::string told;
  char buf[4096];
  for (ssize_t n; (n = ::read(lines[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(lines[0]);
  EXPECT_EQ(wrong, 0);
  const std::string line = "FIFO " + path.string() +
                           " cannot be opened: Permission denied (owner root (uid 0), mode 0660; this program runs as uid " +
                           std::to_string(other->uid) + "); rollhub and the vision must run as one user";
  EXPECT_EQ(told, line + "\n" + line + "\n");
  EXPECT_EQ(roots.read(), "");  // nothing reached root's FIFO
}
