/*
 * Finds a Chrome executable, builds its command line and starts it as a process that runs on
 * without the caller. Launch ties the steps together: it takes the given path or searches for one,
 * notes whether the profile folder exists before Chrome can create it, and passes that on to
 * BuildArgs. For output that is wanted it makes a pipe per stream, gives Chrome the write end and
 * hands the read end to a detached thread running PumpOutput. From then on that thread owns the
 * read ends and closes them; until then a failure in Launch closes them.
 */
#include "browser/profile/chrome_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace browser {

using utils::Errorf;
using utils::Fail;
using utils::Result;

namespace {

// stat follows links, so a link to a binary counts. The regular-file test is needed because
// folders commonly pass the X_OK check too.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.append(sep);
    out.append(p);
  }
  return out;
}

// Feeds both output pipes to their writers until Chrome (and whatever it
// started that kept the pipes) has closed them.
void PumpOutput(int out_fd, OutputWriter out, int err_fd, OutputWriter err) {
  struct Stream {
    int fd;
    OutputWriter* writer;
  };
  std::vector<Stream> open;
  if (out_fd >= 0) open.push_back({out_fd, &out});
  if (err_fd >= 0) open.push_back({err_fd, &err});
  char buf[4096];
  while (!open.empty()) {
    std::vector<pollfd> pfds;
    // Rebuilt on each round in the order of open, so index i means the same stream in both
    // vectors.
    for (const auto& s : open) pfds.push_back({s.fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Walking backwards lets erase drop entry i without moving the entries still to be visited. A
    // hang-up also sets revents, so the reads get what is left in the pipe first and then 0 for
    // its end.
    for (size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      ssize_t n = ::read(open[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (*open[i].writer) (*open[i].writer)(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  for (const auto& s : open) ::close(s.fd);
}

}  // namespace

const std::vector<std::string>& ChromeCandidates() {
  static const std::vector<std::string> names = {"google-chrome", "google-chrome-stable", "chromium",
                                                 "chromium-browser"};
  return names;
}

Result<std::string> FindChromePath(std::string_view search_path) {
  std::string dirs(search_path);
  if (dirs.empty()) {
    const char* env = std::getenv("PATH");
    dirs = env ? env : "";
  }
  // Names are the outer loop, so preference goes by name before folder: google-chrome in the last
  // folder wins over chromium in the first.
  for (const auto& name : ChromeCandidates()) {
    size_t start = 0;
    // With "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends after two folders.
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      start = end + 1;
      // An empty entry would mean the working folder, which is nobody's
      // choice of browser.
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Fail("Google Chrome not found in common Windows locations", utils::ErrorKind::kNotExist);
}

std::vector<std::string> BuildArgs(const LaunchParams& p, bool new_profile) {
  std::vector<std::string> args = {
      "--no-first-run",
      "--no-default-browser-check",
      "--test-type",
      "--auto-accept-this-tab-capture",
      "--use-fake-ui-for-media-stream",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  if (!p.user_data_dir.empty()) args.push_back("--user-data-dir=" + p.user_data_dir);
  if (!p.extension_dirs.empty()) args.push_back("--load-extension=" + Join(p.extension_dirs, ","));
  if (p.headless) args.push_back("--headless");
  if (p.no_sandbox) args.push_back("--no-sandbox");
  std::string url = p.url;
  if (url.empty() && !p.user_data_dir.empty() && new_profile) url = "chrome://extensions/";
  if (!url.empty()) {
    args.push_back("--");
    args.push_back(url);
  }
  return args;
}

Result<Launched> Launch(const LaunchParams& p) {
  std::string exe = p.exe_path;
  if (exe.empty()) {
    auto found = FindChromePath(p.search_path);
    if (!found) return Fail(Errorf("failed to locate Chrome: %w", found.error()));
    exe = *found;
  }

  // Asked before the start, since Chrome creates the folder itself. Just a missing path counts as
  // new: a permission error or a dangling link leaves this false.
  bool new_profile = false;
  if (!p.user_data_dir.empty()) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p.user_data_dir, ec);
    new_profile = ec == std::errc::no_such_file_or_directory;
  }

  Launched out;
  out.exe_path = exe;
  out.args = BuildArgs(p, new_profile);
  utils::Logf("[Chrome Launch] Final args: %v", out.args);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Captures by reference, so an end set to -1 after closing is skipped and not closed twice.
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  // O_CLOEXEC keeps the ends out of other programs started meanwhile; a stray copy of a write end
  // would hold back end of file from the reader. If the first pipe fails, the second is not tried
  // and stays at -1.
  if ((p.stdout_writer && ::pipe2(out_pipe, O_CLOEXEC) < 0) || (p.stderr_writer && ::pipe2(err_pipe, O_CLOEXEC) < 0)) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close_all();
    return Fail(Errorf("failed to start Chrome: %w", utils::Error::FromErrno("pipe", err)));
  }

  cmdutil::Command cmd;
  cmd.path = exe;
  cmd.args = out.args;
  cmd.stdout_fd = out_pipe[1];
  cmd.stderr_fd = err_pipe[1];
  // Chrome is the user's browser: it keeps running after we end.
  cmdutil::ConfigureUserCommand(cmd);
  auto proc = cmdutil::Start(cmd);
  // Our copies of the write ends go whether or not the start worked. While one stayed open here,
  // PumpOutput would never see end of file.
  for (int* fd : {&out_pipe[1], &err_pipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!proc) {
    close_all();
    return Fail(Errorf("failed to start Chrome: %w", proc.error()));
  }
  out.pid = proc->pid();

  if (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    // The writers are captured by value, because the thread can outlive p.
    auto pump = utils::StartDetached("chrome-output", [o = out_pipe[0], ow = p.stdout_writer, e = err_pipe[0],
                                                       ew = p.stderr_writer] { PumpOutput(o, ow, e, ew); });
    if (!pump) {
      // Unread, the pipes would fill and stall Chrome: closed, its output is lost.
      utils::Logf("[Chrome Launch] output not read: %v", pump.error());
      close_all();
    }
  }
  // A failed reaper is just logged: Chrome is running by now, so the launch still counts.
  if (auto r = proc->ReapInBackground(); !r) utils::Logf("Chrome started, not reaped: %v", r.error());
  return out;
}

}  // namespace browser
