/*
 * Opens app.log and makes it the logger's output, with a masked copy on standard output when that
 * is open and not quiet. On a quiet terminal the same file also becomes the sink for captured
 * output.
 */
#include "host/logging/setup_logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "host/logging/console.h"
#include "host/logging/rotating_file.h"
#include "utils/log.h"
#include "utils/secret_shapes.h"
#include "utils/write_all.h"

namespace host {

void WriteStdout(std::string_view line) { utils::WriteAll(STDOUT_FILENO, line); }

namespace {

// The log's copy on standard output, which a service manager may keep.
void WriteStdoutMasked(std::string_view line) {
  if (!utils::FindSecret(line).found()) return WriteStdout(line);
  WriteStdout(utils::MaskSecrets(line));
}

}  // namespace

void SetupLogging(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return;
  auto file = OpenRotatingFile(config_dir / "app.log", kAppLogLimit);
  if (!file) {
    utils::Logf("Failed to open log file: %v", file.error());
    return;
  }
  std::shared_ptr<RotatingFile> log(std::move(*file));
  std::vector<utils::LogOutput> outputs;
  // Each copy of the lambda shares the file, which stays open while the logger or the sink holds
  // one.
  auto to_file = [log](std::string_view line) { (void)log->Write(line); };
  outputs.push_back(to_file);
  // Quiet, standard output is captured into app.log already.
  if (QuietConsole())
    SetCapturedOutputSink(to_file);
  else if (::fcntl(STDOUT_FILENO, F_GETFD) != -1)
    outputs.push_back(WriteStdoutMasked);
  // Comes after the sink is set, so text held since start-up precedes lines logged through these
  // outputs.
  utils::SetLogOutputs(std::move(outputs));
}

}  // namespace host
