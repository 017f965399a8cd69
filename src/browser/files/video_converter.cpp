/*
 * Turns a WebM recording into an MP4 by running ffmpeg as a child process and blocking until it
 * ends. ConvertWebMToMP4 finds the input and the program, lets GetOutputPath prepare the target
 * folder, then starts the command through RunCollecting. The child's two output streams share one
 * pipe, which is read to its end before the exit status is collected.
 */
#include "browser/files/video_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace browser {
namespace {

namespace fs = std::filesystem;

// Reads the pipe to its end.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs the program with standard output and error collected together.
utils::Result<void> RunCollecting(const std::string& program, std::vector<std::string> args, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return utils::Fail(utils::Error::FromErrno("pipe", errno));
  cmdutil::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.stdout_fd = fds[1];
  cmd.stderr_fd = fds[1];
  cmdutil::ConfigureCommand(cmd);
  // The parent's write end is closed right after the start, because Drain sees the end of the pipe
  // only when no write end is open.
  auto proc = cmdutil::Start(cmd);
  ::close(fds[1]);
  if (!proc) {
    ::close(fds[0]);
    return std::unexpected(proc.error());
  }
  // Draining comes before Wait: a child facing a full pipe would block and never exit.
  output = Drain(fds[0]);
  ::close(fds[0]);
  VELK_ASSIGN_OR_RETURN(cmdutil::ExitStatus status, proc->Wait());
  if (!status.Success()) return utils::Fail(status.Text());
  return {};
}

}  // namespace

utils::Result<fs::path> GetOutputPath(const fs::path& input) {
  // The folder sits beside the input's own: t1/run/clip.webm becomes t1/videos/clip.mp4.
  fs::path dir = input.parent_path().parent_path() / "videos";
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Wrap("failed to create videos directory", made.error());
  fs::path name = input.filename();
  name.replace_extension(".mp4");
  return dir / name;
}

utils::Result<fs::path> ConvertWebMToMP4(const fs::path& given) {
  // Absolute, so that no file name can be read by ffmpeg as an option.
  std::error_code ec;
  const fs::path input = fs::absolute(given, ec);
  if (ec) return utils::Fail(utils::Format("input file does not exist: %s", given.string()));
  if (!fs::exists(input, ec)) return utils::Fail(utils::Format("input file does not exist: %s", given.string()));

  auto ffmpeg = cmdutil::LookPath("ffmpeg");
  // Without ffmpeg the WebM's own path is returned, not an error.
  if (!ffmpeg) return given;

  auto output = GetOutputPath(input);
  if (!output) return utils::Wrap("failed to prepare output path", output.error());

  std::string collected;
  auto ran = RunCollecting(*ffmpeg,
                           {"-i", input.string(), "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-c:a", "aac",
                            "-b:a", "192k", "-y", output->string()},
                           collected);
  if (!ran) {
    // The returned error holds only the exit status, so ffmpeg's own messages are printed here.
    std::fputs(utils::Format("ffmpeg conversion failed: %s\nOutput: %s\n", ran.error(), collected).c_str(), stdout);
    std::fflush(stdout);
    return utils::Wrap("ffmpeg conversion failed", ran.error());
  }
  return *output;
}

}  // namespace browser
