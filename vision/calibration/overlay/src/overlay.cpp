/*
 * Rebuilds the calibration overlay on disk from its current content plus the members a caller
 * passes in. rewrite drives a save: read_overlay parses the file, the members are set,
 * overlay_text serialises the result and write_overlay_atomically puts it in place. These steps
 * report failure by throwing, and rewrite alone turns that into a log line and a false result.
 * NumpyEncoder and table_entry produce JSON values of the kind Members holds.
 */
#include "vision/overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/bounded_file.hpp"

namespace vision::overlay {
namespace {

// The error number comes in by value, so later library calls that change errno cannot alter the
// message.
std::runtime_error errno_error(int err, const std::string& path) {
  return std::runtime_error(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership, so the destructor does not close a number that may already belong to
  // another file.
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

// The overlay, whole: a link, another user's file or one every user can write is refused
// (platform::OwnFile), so nothing it reaches is merged into the overlay written.
std::string read_text(const std::string& path) {
  auto read = platform::read_bounded(path, platform::kWholeFile);
  switch (read.outcome) {
    case platform::BoundedRead::Outcome::read:
      return std::move(read.text);
    case platform::BoundedRead::Outcome::refused:
      throw std::runtime_error(fmt::format("'{}' is {}; not read", path, read.refusal));
    case platform::BoundedRead::Outcome::failed:
    case platform::BoundedRead::Outcome::too_large:
      break;
  }
  throw errno_error(read.error, path);
}

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked. If 4096 of 10000 are taken, the next call starts at
    // offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      throw errno_error(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
}

template <class T>
json encode_elements(const cv::Mat& m) {
  const int channels = m.channels();
  json rows = json::array();
  for (int r = 0; r < m.rows; ++r) {
    json row = json::array();
    // The pointer is fetched for each row because a matrix's rows need not be contiguous in
    // memory.
    const T* p = m.ptr<T>(r);
    for (int c = 0; c < m.cols; ++c) {
      if (channels == 1) {
        row.push_back(NumpyEncoder::encode(p[c]));
      } else {
        json cell = json::array();
        // Channels are interleaved: with three channels, column 2 is read from p[6] to p[8].
        for (int k = 0; k < channels; ++k) cell.push_back(NumpyEncoder::encode(p[c * channels + k]));
        row.push_back(std::move(cell));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

json NumpyEncoder::encode(const cv::Mat& array) {
  // OpenCV sets rows and cols to -1 for such arrays, so the loops would return an empty array
  // instead of failing.
  if (array.dims > 2) throw std::invalid_argument("arrays of more than two dimensions are not supported");
  switch (array.depth()) {
    case CV_8U: return encode_elements<std::uint8_t>(array);
    case CV_8S: return encode_elements<std::int8_t>(array);
    case CV_16U: return encode_elements<std::uint16_t>(array);
    case CV_16S: return encode_elements<std::int16_t>(array);
    case CV_32S: return encode_elements<std::int32_t>(array);
    case CV_32F: return encode_elements<float>(array);
    case CV_64F: return encode_elements<double>(array);
    case CV_16F: {
      cv::Mat wide;
      // Every half-precision value is exact in 32 bits, so widening loses nothing.
      array.convertTo(wide, CV_32F);
      return encode_elements<float>(wide);
    }
    default: break;
  }
  throw std::invalid_argument(fmt::format("Object of type Mat with depth {} is not JSON serializable", array.depth()));
}

json table_entry(json value) {
  json entry = json::object();
  entry["index"] = "0";
  entry["0"] = json::object({{"value", std::move(value)}});
  return entry;
}

std::string overlay_text(const json& document) { return document.dump(4, ' ', /*ensure_ascii=*/true); }

json read_overlay(const std::string& path) {
  return json::parse(read_text(path), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

void write_overlay_atomically(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The old file's permission bits (not a link's): the overlay keeps its access rights. A new
  // one is the vision's own.
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  // The same folder keeps the rename within one file system. mkstemp needs the six trailing X's
  // and overwrites them in tmp, so the later messages, rename and unlink use the real name.
  std::string tmp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) throw errno_error(errno, tmp);
  try {
    // mkstemp creates the file for its owner only; fchmod sets the exact bits, unaffected by the
    // umask.
    if (::fchmod(f.fd, mode) != 0) throw errno_error(errno, tmp);
    write_all(f.fd, text, tmp);
    // Must come before the rename, or a crash could leave the path naming a file whose data never
    // reached the disk.
    if (::fsync(f.fd) != 0) throw errno_error(errno, tmp);
    // Closed by hand because the destructor would ignore an error; released first so it is not
    // closed twice.
    if (::close(f.release()) != 0) throw errno_error(errno, tmp);
    // rename replaces the directory entry itself: a link at the path is not followed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw errno_error(errno, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable. Best effort: some file systems refuse to sync a folder,
  // and the new content is already in place and synced.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

void tell_failure(TellOnce& told, const std::string& path, const std::string& text, spdlog::logger& logger) {
  struct stat st {};
  // Replacing or editing the file changes this text, so the same failure then counts as a new one.
  const std::string there =
      ::lstat(path.c_str(), &st) != 0
          ? std::string("nothing")
          : fmt::format("{}:{}:{:o}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_size,
                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (told.tell(text + "\n" + there)) logger.error("{}", text);
}

bool rewrite(const std::string& path, const Members& members, spdlog::logger& logger, TellOnce* told) {
  try {
    json document = read_overlay(path);
    // Checked first because assigning by name would silently turn a null document into an object.
    if (!document.is_object())
      throw std::runtime_error(fmt::format("'{}' object does not support item assignment", type_name(document)));
    // If a name occurs twice in members, the last value wins.
    for (const auto& [name, value] : members) document[name] = value;
    const std::string text = overlay_text(document);
    // Logged before the write, so the new values are in the log even when saving fails.
    logger.info("{}", text);
    write_overlay_atomically(path, text);
    // Reached only after a complete save, so a later failure is told again even if it matches an
    // earlier one.
    if (told) told->clear();
    return true;
  } catch (const std::exception& e) {
    if (told)
      tell_failure(*told, path, e.what(), logger);
    else
      logger.error("{}", e.what());
    return false;
  }
}

}  // namespace vision::overlay
