// Screen recording and time synchronisation: outside programs started through sudo.

#include "vision/util/system.hpp"
#include "vision/util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace vision::util {

namespace {

// Takes the error number as an argument instead of reading errno here, since a later call may
// change errno: write_password_file still calls close() after a failed write and reports the first
// error.
std::system_error os_error(int err, const std::string& path) {
  return std::system_error(err, std::generic_category(),
                           "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                               quoted_text(path));
}

// A fresh owner-only file holding the password and one line end. Whatever stood at the path
// before (an old file, a link planted there) is removed first and never followed.
void write_password_file(const std::string& path, const std::string& password) {
  // ENOENT only means there was nothing to remove, so it is the one unlink error let through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path);
  // O_EXCL makes the open fail if something appears at the path again after the unlink, so the
  // password goes only into a file created by this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno, path);
  const std::string text = password + "\n";
  std::size_t done = 0;
  int err = 0;
  // The umask can clear bits of the mode given to open(), so the mode is set again on the
  // descriptor. From here on errors are kept in err and not thrown, so that the descriptor is
  // closed first.
  if (::fchmod(fd, 0600) != 0) err = errno;
  while (!err && done < text.size()) {
    // write() may accept only part of the text; done marks where the next round goes on. An
    // interrupted call (EINTR) changes neither done nor err and is simply repeated.
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno != EINTR) err = errno;
    else if (w > 0) done += static_cast<std::size_t>(w);
  }
  // A failing close counts only when nothing failed earlier; the first error is the one reported.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw os_error(err, path);
}

// Gives one line for the log with each argument quoted for a shell. start_vncrecord starts the
// argument list itself, not this text.
std::string join_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + shell_quote(a);
  return out;
}

// The timed shell step shared by the recorder stop and the time-synchronisation service.
void timed_shell_step(const std::shared_ptr<spdlog::logger>& logger, const std::string& cmd,
                      double timeout) {
  // The try block covers the whole step, so a command that cannot be run or a failure in building
  // the request ends as an error line in the log. Callers get no result and no standard exception
  // from here.
  try {
    logger->info("{}", cmd);
    const auto env = util_env();
    CommandRequest r;
    r.argv = {env->shell, "-c", cmd};
    r.text = cmd;
    r.capture_stderr = true;
    r.timeout = std::chrono::duration<double>(timeout);
    const CommandResult res = env->run(r);
    const std::string done = "CompletedProcess(args=" + quoted_text(cmd) +
                             ", returncode=" + std::to_string(res.returncode()) +
                             ", stdout=" + quoted_text(res.out) + ", stderr=" + quoted_text(res.err) + ")";
    // For a command list joined by semicolons the shell returns the status of the last command, so
    // only that one decides between info and error.
    if (res.returncode() == 0) logger->info("{}", done);
    else logger->error("{}", done);
    logger->info("{}", cmd);
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }
}

std::string quoted_program(const std::string& program) { return shell_quote(program); }

}  // namespace

// Works on the text alone: symbolic links are not resolved and the path need not exist. With the
// working directory /home, "x/./../y/" becomes "/home/y".
std::string absolute_normalised(const std::string& path) {
  std::string p = path;
  if (p.empty() || p.front() != '/') {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) throw std::system_error(ec, "getcwd");
    p = p.empty() ? cwd : cwd + "/" + p;
  }
  // posixpath.normpath: two leading slashes stay, one or three and more become one.
  const std::size_t lead = p.find_first_not_of('/');
  const std::size_t slashes = lead == std::string::npos ? p.size() : lead;
  const std::string root = slashes == 2 ? "//" : slashes ? "/" : "";
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t b = i;
    while (i < p.size() && p[i] != '/') ++i;
    const std::string comp = p.substr(b, i - b);
    // An empty component comes from a trailing slash, after which no name follows.
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A ".." removes the name before it. At the root there is nothing to remove and it is
      // dropped, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (root.empty()) parts.push_back(comp);
      continue;
    }
    parts.push_back(comp);
  }
  std::string out = root;
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// The stamp is local time in whole seconds, so two calls with the same place and mode within one
// second give the same path.
std::string vncrecord_path(const std::string& store_loc, const json& mode,
                           std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return absolute_normalised(store_loc) + "/vnc_" + str_of(mode) + "_" + stamp + ".flv";
}

std::shared_ptr<ChildProcess> start_vncrecord(const std::shared_ptr<spdlog::logger>& logger,
                                              const std::string& store_loc, const json& mode,
                                              const std::string& vncpasswd,
                                              const json& preferred_encoding, const json& clipping,
                                              const json& nice, const json& display, const json& fps,
                                              const json& keyframe, const json& blocksize) {
  const auto env = util_env();
  const std::string output = vncrecord_path(store_loc, mode, env->clock_ref().wall_now());
  logger->info("{}", output);
  // The recorder gets the path of this file through -P, so the file has to be complete before the
  // process is started. The password itself stays out of the argument list and the log.
  write_password_file(env->vnc_password_file, vncpasswd);
  // The inner shell only sets the library path and runs its arguments: every value reaches
  // the recorder as one argument, whatever quotes or semicolons it holds.
  const std::string script = "export " + env->recorder_lib_var + "=" + shell_quote(env->recorder_lib) +
                             ":$" + env->recorder_lib_var + "; exec \"$@\"";
  // After -c and the script, bash takes "vnc2flv" as $0 and the rest as "$@", which begins with
  // the recorder. The exec then replaces the inner shell with the recorder.
  const std::vector<std::string> argv = {
      env->sudo, env->nice, "-n", str_of(nice), env->bash, "-c", "-i", script, "vnc2flv",
      env->recorder,
      "-P", env->vnc_password_file,
      "-o", output,
      "-r", str_of(fps),
      "-K", str_of(keyframe),
      "-B", str_of(blocksize),
      "-e", str_of(preferred_encoding),
      "-C", str_of(clipping),
      "localhost:" + str_of(display)};
  logger->info("{}", join_command(argv));
  return spawn_background(argv, env->recorder_output);
}

// Finds the recorder by its file name, not by the handle start_vncrecord returned, so each process
// pidof lists under that name gets the signal. If there is none, the loop body does not run and
// the step still ends with status 0.
void stop_vncrecord(const std::shared_ptr<spdlog::logger>& logger, double timeout) {
  const auto env = util_env();
  const std::string name = std::filesystem::path(env->recorder).filename().string();
  timed_shell_step(logger,
                   "for pid in $(" + quoted_program(env->pidof) + " -x " + shell_quote(name) +
                       "); do " + quoted_program(env->sudo) + " kill -SIGINT $pid; done",
                   timeout);
}

void start_timesync(const std::shared_ptr<spdlog::logger>& logger, double timeout) {
  const auto env = util_env();
  const std::string sc = quoted_program(env->sudo) + " " + quoted_program(env->systemctl);
  // The semicolon lets the start go ahead even if daemon-reload fails.
  timed_shell_step(logger, sc + " daemon-reload; " + sc + " start systemd-timesyncd.service", timeout);
}

void stop_timesync(const std::shared_ptr<spdlog::logger>& logger, double timeout) {
  const auto env = util_env();
  const std::string sc = quoted_program(env->sudo) + " " + quoted_program(env->systemctl);
  timed_shell_step(logger, sc + " daemon-reload; " + sc + " stop systemd-timesyncd.service", timeout);
}

}  // namespace vision::util
