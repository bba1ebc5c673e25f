#include "platform/log_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>

#include "platform/own_file.hpp"

#include <cstring>
#include <system_error>

namespace platform {

namespace {

// One write, so the line is not split among other programs' output on the same stream.
void to_stderr(const std::string& line) {
  const std::string text = std::string(program_invocation_short_name) + ": " + line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, Options options, Report report)
    : path_(std::move(path)), options_(options), report_(report ? std::move(report) : Report(to_stderr)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::open() {
  if (fd_ >= 0) return;
  // Close-on-exec: worker programs started later do not inherit the log file.
  const int fd = open_for_writing(path_.string(), O_APPEND, static_cast<mode_t>(options_.mode));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
}

void LogFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close log file " + path_.string());
}

std::filesystem::path LogFile::backup_name(std::uint64_t n) const {
  if (options_.naming == Naming::before_extension)
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(path_.string(), static_cast<std::size_t>(n));
  auto p = path_;
  p += "." + std::to_string(n);
  return p;
}

void LogFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (options_.backups == 0) {
    std::filesystem::remove(path_, ec);
  } else {
    std::filesystem::remove(backup_name(options_.backups), ec);
    for (std::uint64_t n = options_.backups - 1; n >= 1; --n) std::filesystem::rename(backup_name(n), backup_name(n + 1), ec);
    std::filesystem::rename(path_, backup_name(1), ec);
  }
}

void LogFile::failed(int err) {
  ++dropped_;
  if (failing_) return;
  failing_ = true;
  report_("cannot write log file " + path_.string() + ": " + std::strerror(err) +
          "; its lines are dropped until it can be written again");
}

bool LogFile::write(std::string_view line) {
  if (fd_ >= 0 && options_.max_bytes > 0 && size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
  if (fd_ < 0) {
    try {
      open();
    } catch (const std::system_error& e) {
      failed(e.code().value());
      return false;
    }
  }
  // Where the line begins: a part of it written before a failure is cut off again there.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  std::size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done < line.size()) {
    if (done > 0 && start >= 0 && ::ftruncate(fd_, start) != 0) {
      // Not cut back (rare): the torn part stays in the file.
    }
    failed(err);
    return false;
  }
  size_ = start >= 0 ? static_cast<std::uint64_t>(start) + line.size() : size_ + line.size();
  if (failing_) {
    report_("log file " + path_.string() + " written again; " + std::to_string(dropped_) +
            (dropped_ == 1 ? " line was" : " lines were") + " dropped");
    failing_ = false;
    dropped_ = 0;
  }
  return true;
}

LogFileSink::LogFileSink(std::filesystem::path path, bool delay, LogFile::Options options, LogFile::Report report)
    : file_(std::move(path), options, std::move(report)) {
  if (!delay) file_.open();  // nobody else can reach this sink yet
}

void LogFileSink::close() {
  std::lock_guard lock(mutex_);
  file_.close();
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // A file that cannot be opened is the record's error, tried again with the next one.
  if (!file_.is_open()) file_.open();
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  file_.write({line.data(), line.size()});
}

}  // namespace platform
