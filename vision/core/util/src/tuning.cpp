// Process tuning, shell helpers, host and process probes and the USB reset.

#include "vision/util/system.hpp"
#include "vision/util/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <regex.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

// Handed to posix_spawn in do_system, so the spawned shell gets this process's environment.
extern char** environ;

namespace vision::util {

namespace {

// The error number is a parameter rather than read from errno here, because cleanup calls such as
// close can overwrite errno before the message is built. For ENOENT the text starts with "[Errno
// 2] No such file or directory: ".
std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + quoted_text(path);
}

// Opens an existing file for writing (as open(path, "w") does on /proc, where nothing is
// created) and writes the text; throws std::system_error on any refusal, the close included.
void write_existing(const std::string& path, const std::string& text) {
  // There is no O_CREAT, so a missing path fails with ENOENT instead of leaving a new file behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), errno_text(errno, path));
  std::size_t done = 0;
  // write may accept only part of the text, so the loop goes on from the first unwritten byte.
  // Empty text skips the loop, and the file is just opened and closed.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      // A signal that arrives before any byte is taken is not a failure, so the same range is
      // tried again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), errno_text(err, path));
    }
    done += static_cast<std::size_t>(w);
  }
  // An error can surface as late as the close, so its result counts as part of the write.
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), errno_text(errno, path));
}

// Splits on newlines and drops empty pieces, so "7\n\n9\n" gives "7" and "9", and empty output
// gives an empty list. A line holding only blanks is kept, since nothing is trimmed.
std::vector<std::string> nonempty_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The test is <= because start equals the size after a trailing newline. substr accepts that
  // position and returns an empty piece, and the missing newline then ends the loop.
  while (start <= out.size()) {
    const std::size_t nl = out.find('\n', start);
    const std::string piece = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!piece.empty()) lines.push_back(piece);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Does one of the two writes of change_oom_score and turns failures into log lines, so that a
// kernel offering only one of the files still gets that one set.
void oom_step(const std::string& path, const json& value, std::int64_t pid, const char* name,
              const std::shared_ptr<spdlog::logger>& logger) {
  try {
    // The handler for system_error must come before the one for std::exception, its base class.
    // The first covers a file that refuses the write, the second other failures, such as one from
    // turning the value into text.
    write_existing(path, str_of(value));
  } catch (const std::system_error&) {
    if (logger) logger->error("pid: {} no {} file", pid, name);
  } catch (const std::exception& e) {
    if (logger) logger->error("{}", e.what());
  }
}

// Trims ASCII blanks at both ends. Once a first non-blank character is found a last one must
// exist, so the length e - b + 1 is at least 1.
std::string strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// std::endl flushes each line, so progress is visible before a slow step such as a device reset or
// the final sleep.
void say(const std::string& line) { std::cout << line << std::endl; }

// Decodes each sequence to its code point rather than checking only the bit patterns, because
// overlong forms and surrogates can be told only from the value. The bytes C3 A9 give 3, then (3
// << 6) | 0x29 = 0xE9, which is accepted.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2, cp = c & 0x1Fu;
    } else if ((c >> 4) == 0xE) {
      len = 3, cp = c & 0x0Fu;
    } else if ((c >> 3) == 0x1E) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused here, before the loop below indexes
    // its continuation bytes.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Each length has a smallest code point that needs it: C0 80 decodes to 0, which fits in one
    // byte, so it is refused. Surrogates D800 to DFFF and values above 10FFFF are refused too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string list_text(const std::vector<std::string>& fields) {
  std::string out = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + quoted_text(fields[i]);
  return out + "]";
}

void reset_device_node(const std::string& node) {
  const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(errno_text(errno, node));
  // The reset is an ioctl on the open device node and nothing is written to it. errno is saved on
  // the next line because close may change it.
  const int rc = ::ioctl(fd, USBDEVFS_RESET, 0);
  const int err = errno;
  ::close(fd);
  if (rc < 0) throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err));
}

std::string system_host_ip() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero-filled array stays terminated even when
  // the host name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. Just the first address
  // in the result list is used.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || !res) throw std::runtime_error(std::string("[Errno ") + std::to_string(rc) + "] " + gai_strerror(rc));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

// An empty result means the interface has no IPv4 address, does not exist or could not be asked.
// get_lan_ip treats these alike and tries its next name.
std::optional<std::string> system_interface_ip(const std::string& name) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);  // the first 15 characters
  const int rc = ::ioctl(s, SIOCGIFADDR, &req);
  ::close(s);
  if (rc < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace

// The two files are written independently and no failure reaches the caller; the outcome shows
// only in the log, and with a null logger not at all.
void change_oom_score(std::int64_t pid, const json& oom_adj, const json& oom_score_adj,
                      const std::shared_ptr<spdlog::logger>& logger) {
  const auto env = util_env();
  const std::string dir = env->proc_root + "/" + std::to_string(pid) + "/";
  oom_step(dir + "oom_adj", oom_adj, pid, "oom_adj", logger);
  oom_step(dir + "oom_score_adj", oom_score_adj, pid, "oom_score_adj", logger);
}

void irq_set_affinity(const std::string& dev, std::int64_t cpumask,
                      const std::shared_ptr<spdlog::logger>& logger) {
  // The number is passed on as decimal digits. A negative one brings a minus sign, which the check
  // in the text overload refuses with ValueError.
  irq_set_affinity(dev, std::to_string(cpumask), logger);
}

void irq_set_affinity(const std::string& dev, const std::string& cpumask,
                      const std::shared_ptr<spdlog::logger>& logger) {
  // The mask goes into the kernel's smp_affinity file: hexadecimal words, comma-separated.
  bool hex = !cpumask.empty() && cpumask.front() != ',' && cpumask.back() != ',';
  // Looking at cpumask[i + 1] stays in range because the last character is already known not to be
  // a comma. "ff,00000001" passes, while "ff,,1" stops at the first of the two commas.
  for (std::size_t i = 0; hex && i < cpumask.size(); ++i)
    hex = std::isxdigit(static_cast<unsigned char>(cpumask[i])) ||
          (cpumask[i] == ',' && cpumask[i + 1] != ',');
  // Thrown before any command runs, so a bad mask leaves every interrupt as it was.
  if (!hex)
    throw ValueError("cpu mask must be hexadecimal: " + quoted_text(cpumask));
  const auto env = util_env();
  // The device name is handed to grep as data, never as shell text.
  CommandRequest find;
  // The arguments after the script become $0, $1 and $2: "sh", the device and the interrupts file.
  // The "--" keeps a device name that starts with a dash from being read as an option. A table
  // line such as " 45:  10  0  eth0" comes out of awk as 45.
  find.argv = {env->shell, "-c", "grep -- \"$1\" \"$2\" | awk -F ':' '{print int($1)}'", "sh", dev,
               env->proc_root + "/interrupts"};
  find.text = "grep " + shell_quote(dev) + " /proc/interrupts | awk -F ':' '{print int($1)}'";
  const auto irqs = nonempty_lines(env->run(find).out);
  if (irqs.empty()) {
    if (logger) logger->error("{}'s irq NOT found", dev);
    return;
  }
  // A device can own several interrupts, one per matching line. Each is set and reported
  // separately, so one failure does not stop the rest.
  for (const auto& line : irqs) {
    // Going through an integer means that just a plain number ends up in the path given to tee.
    const std::int64_t irq = parse_int(line);
    CommandRequest write;
    write.argv = {env->sudo, env->tee, env->proc_root + "/irq/" + std::to_string(irq) + "/smp_affinity"};
    write.input = cpumask + "\n";
    write.text = "echo " + cpumask + " | sudo tee /proc/irq/" + std::to_string(irq) + "/smp_affinity";
    const CommandResult r = env->run(write);
    const auto echoed = nonempty_lines(r.out);
    // Set only when tee really wrote it (its exit status) and repeated exactly the mask.
    const bool ok = r.wait_status == 0 &&
                    std::find(echoed.begin(), echoed.end(), cpumask) != echoed.end();
    // The write has already happened at this point; without a logger only the report is skipped.
    if (!logger) continue;
    const std::string text = dev + "'s irq #" + std::to_string(irq) + " smp_affinity to " + cpumask;
    if (ok) logger->info("{} SUCCESSED", text);
    else logger->error("{} FAILED", text);
  }
}

// The command is run by the shell, so pipes and expansions work. The exit status is dropped, and a
// command that fails without printing looks the same as one with nothing to say.
std::vector<std::string> do_popen_read(const std::string& cmd) {
  const auto env = util_env();
  CommandRequest r;
  r.argv = {env->shell, "-c", cmd};
  r.text = cmd;
  return nonempty_lines(env->run(r).out);
}

// Runs the command through the shell and waits for it. The result is the raw wait status, not the
// exit code: exit 3 comes back as 768, to be read with WIFEXITED and WEXITSTATUS.
int do_system(const std::string& cmd) {
  const auto env = util_env();
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  // Ignored signals and the signal mask survive exec. Without these two sets, a parent that
  // ignores SIGPIPE or blocks signals would pass that on to the command.
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // The signal sets stored in the attributes take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The array borrows the character data of env->shell and cmd, so both must live until
  // posix_spawn returns. The null pointer ends the list.
  std::vector<char*> args = {const_cast<char*>(env->shell.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(cmd.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, env->shell.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence rc in both places.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), errno_text(rc, env->shell));
  int status = 0;
  // An interrupted wait is repeated; giving up there would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}

std::string get_lan_ip() {
  const auto env = util_env();
  std::string ip = env->resolve_host_ip ? env->resolve_host_ip() : system_host_ip();
  // A host name often resolves to loopback, which is of no use to other machines. Only then are
  // the configured interfaces asked, in order, and the first with an address wins. If none has
  // one, the loopback address is returned.
  if (ip.rfind("127.", 0) == 0) {
    for (const auto& name : env->lan_interfaces) {
      const auto found = env->interface_ip ? env->interface_ip(name) : system_interface_ip(name);
      if (found) {
        ip = *found;
        break;
      }
    }
  }
  return ip;
}

std::optional<std::int64_t> read_oom_score(std::int64_t pid,
                                           const std::shared_ptr<spdlog::logger>& logger) {
  const auto env = util_env();
  const std::string path = env->proc_root + "/" + std::to_string(pid) + "/oom_score_adj";
  std::ifstream in(path);
  std::string line;
  // An empty file fails getline without setting bad(), so it is not reported as missing but goes
  // on to the parse below with an empty line.
  if (!in || (!std::getline(in, line) && in.bad())) {
    if (logger) logger->error("pid: {} no oom_score_adj file", pid);
    return std::nullopt;
  }
  try {
    const std::int64_t value = parse_int(strip(line));
    if (logger) logger->info("oom score adj for pid[{}]: {}", pid, value);
    return value;
  } catch (const std::exception& e) {
    if (logger) logger->error("{}", e.what());
    return std::nullopt;
  }
}

// Matches the driver pattern against the lsusb listing and resets each device found. Errors are
// printed, not thrown: one from a single reset lets the loop continue, while a bad pattern, failed
// listing or malformed line ends the run.
void resetUSB(const std::string& driver, std::int64_t popen_read_bufsize) {
  const auto env = util_env();
  say("resetting driver: " + driver);
  try {
    regex_t pattern;
    // The pattern is a POSIX basic expression without regard to case, so + and | are ordinary
    // characters in the standard syntax. REG_NOSUB fits the regexec call below, which asks for no
    // match positions.
    const int rc = ::regcomp(&pattern, driver.c_str(), REG_ICASE | REG_NOSUB);
    if (rc != 0) {
      char msg[256];
      ::regerror(rc, &pattern, msg, sizeof msg);
      throw std::runtime_error(msg);
    }
    std::vector<std::string> lsusb_out;
    try {
      CommandRequest listing;
      listing.argv = {env->lsusb};
      listing.text = "lsusb";
      // A size of zero or less becomes 1, which also keeps a negative number from turning into a
      // huge unsigned one.
      listing.read_chunk = popen_read_bufsize > 0 ? static_cast<std::size_t>(popen_read_bufsize) : 1;
      const std::string out = env->run(listing).out;
      std::size_t start = 0;
      while (start < out.size()) {
        const std::size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (::regexec(&pattern, line.c_str(), 0, nullptr, 0) == 0) lsusb_out.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    } catch (...) {
      ::regfree(&pattern);
      throw;
    }
    ::regfree(&pattern);
    for (const auto& raw : lsusb_out) {
      // Checked per line inside the loop, so devices from earlier lines have already been reset
      // when a later line is refused.
      if (!valid_utf8(raw)) throw std::runtime_error("'utf-8' codec can't decode the listing line");
      const auto usb = split_blanks(strip(raw));
      say(list_text(usb));
      // In "Bus 001 Device 004: ID 1234:5678 Some Name" field 1 is the bus, 3 the device with its
      // colon, 5 the id pair and the rest the name. The node then ends in /001/004. Fewer than six
      // fields would make the reads below run past the end.
      if (usb.size() < 6) throw std::out_of_range("list index out of range");
      const std::string& bus = usb[1];
      std::string device = usb[3];
      while (!device.empty() && device.back() == ':') device.pop_back();
      const std::string& vidpid = usb[5];
      std::string name;
      for (std::size_t i = 6; i < usb.size(); ++i) name += (i > 6 ? " " : "") + usb[i];
      try {
        const std::string node = env->usb_root + "/" + bus + "/" + device;
        if (env->reset_device) env->reset_device(node);
        else reset_device_node(node);
        say("successful to reset " + bus + ":" + device + " " + vidpid + " " + name);
      } catch (const std::exception& e) {
        say("failed to reset " + bus + ":" + device + " " + vidpid + " " + name + " - " + e.what());
      }
    }
    say("all successfully, to reset " + driver);
  } catch (const std::exception& e) {
    say("failed to reset " + driver + ": " + e.what());
  }
  // Reached after success and after a caught failure alike, so a call takes at least three seconds
  // on a real clock.
  env->clock_ref().sleep_for(std::chrono::seconds(3));
}

void log_print_values(const LogFormat& strFmt, const std::vector<json>& params) {
  const std::string line = log_print_line(strFmt, util_env()->clock_ref().wall_now(), params);
  say(line);
}

}  // namespace vision::util
