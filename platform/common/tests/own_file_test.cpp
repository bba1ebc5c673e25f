// What both programs read and write where another user may have been first: a file read
// must be a regular file of this user or root that no other user can write, reached without
// a link; a file written gets exactly its mode and is never written through a link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/bounded_file.hpp"
#include "platform/own_file.hpp"
#include "testkit/other_user.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using platform::BoundedRead;
using testkit::read_file;
using testkit::write_file;

TEST(OwnFile, ReadsOnlyARegularFileOfItsOwnThatNoOtherUserCanWrite) {
  testkit::TempDir dir;
  const fs::path own = dir / "own.json";
  write_file(own, "{\"a\": 1}");
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    BoundedRead::Outcome outcome;
    std::string says;  // the start of the refusal, or the text read
  };
  const Case cases[] = {
      {"its own", [&] { fs::permissions(own, fs::perms(0644)); return own; }, BoundedRead::Outcome::read, "{\"a\": 1}"},
      // Under a creation mask of 002 every file a user makes is group-writable.
      {"group-writable", [&] { fs::permissions(own, fs::perms(0664)); return own; }, BoundedRead::Outcome::read,
       "{\"a\": 1}"},
      {"writable by all", [&] { fs::permissions(own, fs::perms(0666)); return own; }, BoundedRead::Outcome::refused,
       "writable by every user (owner "},
      {"a link to its own",
       [&] {
         fs::permissions(own, fs::perms(0644));
         fs::create_symlink(own, dir / "link.json");
         return dir / "link.json";
       },
       BoundedRead::Outcome::refused, "a link, never followed (owner "},
      // Refused before it is opened: nobody writing into it cannot hold the reader.
      {"a FIFO all can write",
       [&] {
         ::mkfifo((dir / "fifo").c_str(), 0600);
         ::chmod((dir / "fifo").c_str(), 0666);
         return dir / "fifo";
       },
       BoundedRead::Outcome::refused, "writable by every user (owner "},
      {"a socket",
       [&] {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir / "sock").c_str());
         ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::close(s);
         return dir / "sock";
       },
       BoundedRead::Outcome::refused, "not a regular file (owner "},
      {"a folder", [&] { return dir.path(); }, BoundedRead::Outcome::failed, ""},
      {"nothing", [&] { return dir / "none.json"; }, BoundedRead::Outcome::failed, ""},
  };
  for (const auto& c : cases) {
    const fs::path path = c.make();
    const auto r = platform::read_bounded(path.string(), platform::kWholeFile);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.outcome == BoundedRead::Outcome::read) {
      EXPECT_EQ(r.text, c.says) << c.name;
    }
    if (c.outcome == BoundedRead::Outcome::refused) {
      EXPECT_EQ(r.refusal.rfind(c.says, 0), 0u) << c.name << ": " << r.refusal;
      EXPECT_TRUE(r.text.empty()) << c.name;
    }
  }
  EXPECT_EQ(platform::read_bounded((dir / "none.json").string(), 10).error, ENOENT);
  EXPECT_EQ(platform::read_bounded(dir.str(), 10).error, EISDIR);  // as a plain open tells it
  const platform::OwnFile file(own.string());
  ASSERT_TRUE(file.ok());  // the link case left it 0644
  EXPECT_EQ(file.status().st_size, 8);
}

TEST(OwnFile, AnotherUsersFileIsRefusedAndRootsIsTaken) {
  const auto other = testkit::other_user();
  if (!other) GTEST_SKIP() << "acting as a second user needs root";
  testkit::TempDir dir;
  write_file(dir / "theirs.json", "{}");
  testkit::give_to(dir / "theirs.json", *other);
  const auto r = platform::read_bounded((dir / "theirs.json").string(), 100);
  EXPECT_EQ(r.outcome, BoundedRead::Outcome::refused);
  EXPECT_EQ(r.refusal, "owned by another user than this program's or root (owner uid " + std::to_string(other->uid) +
                           ", mode 0644)");
  // The owner decides, not the group: their file in this program's group is theirs.
  write_file(dir / "theirs_in_our_group.json", "{}");
  testkit::give_to(dir / "theirs_in_our_group.json", testkit::OtherUser{other->uid, ::getegid()});
  EXPECT_EQ(platform::read_bounded((dir / "theirs_in_our_group.json").string(), 100).outcome,
            BoundedRead::Outcome::refused);
  // A link of theirs is refused as a link, whatever it points to.
  fs::create_symlink(dir / "theirs.json", dir / "link");
  testkit::give_to(dir / "link", *other);
  EXPECT_EQ(platform::read_bounded((dir / "link").string(), 100).refusal.rfind("a link, never followed", 0), 0u);

  // Their FIFO is refused before it is opened: nobody writes into it, and nothing waits.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  testkit::give_to(dir / "fifo", *other);
  EXPECT_EQ(platform::read_bounded((dir / "fifo").string(), 100).refusal.rfind("owned by another user", 0), 0u);

  // Root's files are everybody's to read: a program of another user takes them.
  write_file(dir / "roots.json", "{}");
  ::chmod(dir.str().c_str(), 0755);
  EXPECT_EQ(testkit::as_user(*other, [&] { return platform::OwnFile((dir / "roots.json").string()).ok() ? 0 : 1; }), 0);
  // And its own: the same file handed to it.
  testkit::give_to(dir / "roots.json", *other);
  EXPECT_EQ(testkit::as_user(*other, [&] { return platform::OwnFile((dir / "roots.json").string()).ok() ? 0 : 1; }), 0);
}

// A file of two names is read in a folder that only its user (or root) and its group can
// write, and refused in one another user can write (every user, as /tmp; or a folder of
// another user), whoever owns the file: that user may have made the second name, to a file
// that only root may read.
TEST(OwnFile, AFileOfTwoNamesIsRefusedInAFolderAnotherUserCanWrite) {
  testkit::TempDir dir;
  write_file(dir / "secret", "root only");
  fs::permissions(dir / "secret", fs::perms(0600));
  struct Row {
    const char* folder;
    mode_t mode;
    bool another_users;  // the folder is handed to another user
    bool read;
  };
  const Row rows[] = {
      {"private", 0700, false, true},
      {"readable", 0755, false, true},
      {"group", 0770, false, true},
      {"shared", 01777, false, false},
      {"theirs", 0755, true, false},
  };
  for (const Row& r : rows) {
    if (r.another_users && !testkit::is_root()) continue;
    const fs::path folder = dir / r.folder;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);
    if (r.another_users) testkit::give_to(folder, testkit::kNobody);
    ASSERT_EQ(::link((dir / "secret").c_str(), (folder / "image.bin").c_str()), 0);
    const auto got = platform::read_bounded((folder / "image.bin").string(), platform::kWholeFile);
    if (r.read) {
      EXPECT_EQ(got.outcome, BoundedRead::Outcome::read) << r.folder << ": " << got.refusal;
      EXPECT_EQ(got.text, "root only") << r.folder;
    } else {
      EXPECT_EQ(got.outcome, BoundedRead::Outcome::refused) << r.folder;
      EXPECT_EQ(got.refusal, "one of 2 hard links to a file, in a folder another user can write (owner " +
                                 platform::user_text(::geteuid()) + ", mode 0600)")
          << r.folder;
      EXPECT_TRUE(got.text.empty());
      // A file of one name there is read.
      write_file(folder / "own.json", "{}");
      fs::permissions(folder / "own.json", fs::perms(0644));
      EXPECT_EQ(platform::read_bounded((folder / "own.json").string(), 100).text, "{}") << r.folder;
      fs::remove(folder / "own.json");
    }
    fs::remove(folder / "image.bin");
  }
}

// The file read is the file checked: one put at its path after the check and the open (here
// while the reader waits in its open of a FIFO of its own, which the check took) is not what
// is read.
TEST(OwnFile, TheFileReadIsTheFileChecked) {
  testkit::TempDir dir;
  const fs::path path = dir / "config.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<pid_t> reader_id{0};
  BoundedRead got;
  std::thread reader([&] {
    reader_id = ::gettid();
    got = platform::read_bounded(path.string(), 100);
  });
  ASSERT_TRUE(testkit::wait_until([&] { return reader_id != 0 && testkit::sleeps_in_open(reader_id); }));
  ASSERT_EQ(::rename(path.c_str(), (dir / "checked").c_str()), 0);
  write_file(dir / "decoy", "{\"decoy\": 1}");
  ASSERT_EQ(::rename((dir / "decoy").c_str(), path.c_str()), 0);
  const int writer = ::open((dir / "checked").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{\"checked\": 1}", 14), 14);
  ::close(writer);
  reader.join();
  EXPECT_EQ(got.outcome, BoundedRead::Outcome::read);
  EXPECT_EQ(got.text, "{\"checked\": 1}");
}

TEST(OpenForWriting, MakesExactlyItsModeWhateverTheMaskAndWritesNoLinkNorAnotherUsersFile) {
  testkit::TempDir dir;
  for (const mode_t mask : {0000, 0022, 0277}) {
    const fs::path path = dir / ("new" + std::to_string(mask));
    const mode_t old = ::umask(mask);
    const int fd = platform::open_for_writing(path.string(), O_APPEND, 0640);
    ::umask(old);
    ASSERT_GE(fd, 0) << mask;
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(testkit::mode_of(path), 0640u) << mask;
  }
  // Its own file, found open to others, is narrowed to the mode; O_TRUNC empties it.
  write_file(dir / "found", "old");
  fs::permissions(dir / "found", fs::perms(0666));
  int fd = platform::open_for_writing((dir / "found").string(), O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "+", 1), 1);
  ::close(fd);
  EXPECT_EQ(read_file(dir / "found"), "old+");
  EXPECT_EQ(testkit::mode_of(dir / "found"), 0600u);
  fd = platform::open_for_writing((dir / "found").string(), O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(read_file(dir / "found"), "");

  // A link is not followed: what it points to stays as it was.
  write_file(dir / "target", "kept");
  fs::permissions(dir / "target", fs::perms(0644));
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(platform::open_for_writing((dir / "link").string(), O_TRUNC, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read_file(dir / "target"), "kept");
  EXPECT_EQ(testkit::mode_of(dir / "target"), 0644u);

  if (const auto other = testkit::other_user()) {
    write_file(dir / "theirs", "theirs");
    testkit::give_to(dir / "theirs", *other);
    EXPECT_EQ(platform::open_for_writing((dir / "theirs").string(), O_TRUNC, 0600), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(read_file(dir / "theirs"), "theirs");
    EXPECT_EQ(testkit::mode_of(dir / "theirs"), 0644u);
  }
}

}  // namespace
