// Files that a task produces in the browser, stored in the task's folders
// under the work folder: data the extension sends as base64 (save_file),
// files the browser downloaded and the extension asks us to move
// (save_downloaded_file), and the values of steps' output variables. WebM
// recordings are also converted to MP4 in the background. The extension
// message router hands each message over on a task of its own and sends
// the result back as the reply ("success" with the data, or "error" with
// the error's text).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "browser/router/extension_ports.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {

// Base64 text of 50 MiB.
inline constexpr size_t kMaxSaveFileData = 69905066;

struct SaveFileRequest {
  std::string message_id{};
  std::string task_id{};
  std::string step_id{};
  std::string data{};  // base64, optionally behind a data-URL prefix
  std::string file_name{};
};

struct SaveDownloadedFileRequest {
  std::string message_id{};
  std::string task_id{};
  std::string subdir{};
  std::string source_path{};
  std::string file_name{};
};

// From a task_step_complete report.
struct OutputVarReport {
  std::string task_id{};
  std::string output_var{};
  utils::Json output_value{};  // null when absent
};

// Missing keys read as empty; a key of the wrong type fails.
utils::Result<void> ReadJson(const utils::Json& v, SaveFileRequest& out);
utils::Result<void> ReadJson(const utils::Json& v, SaveDownloadedFileRequest& out);
utils::Result<void> ReadJson(const utils::Json& v, OutputVarReport& out);

// The folders the browser downloads into: XDG_DOWNLOAD_DIR (environment,
// then ~/.config/user-dirs.dirs), else ~/Downloads.
std::vector<std::filesystem::path> DefaultDownloadDirs();

class ExtensionFileService : public ExtensionFiles {
 public:
  // Starts the MP4 conversion of a written WebM file; must not block.
  using VideoConverter = std::function<void(const std::filesystem::path& webm)>;

  // Downloads are moved only from `download_dirs` or the work folder.
  explicit ExtensionFileService(std::vector<std::filesystem::path> download_dirs = DefaultDownloadDirs());

  // Replaces the background conversion (tests watch it instead).
  void SetVideoConverter(VideoConverter converter);

  // Writes the decoded data into the task's run folder; data {"path"}.
  utils::Result<utils::Json> SaveFile(const SaveFileRequest& request);
  // Moves a downloaded file into the task's run folder (or a folder below
  // it, or one inside a download folder); data {"path"}.
  utils::Result<utils::Json> MigrateDownloadedFile(const SaveDownloadedFileRequest& request);
  // run/<outputVar>.json with the value as compact JSON. Failures are only
  // logged.
  void WriteOutputVarFile(const OutputVarReport& report);

  // ExtensionFiles: the same, read from the router's messages.
  utils::Result<utils::Json> SaveFile(const utils::Json& message) override;
  utils::Result<utils::Json> MigrateDownloadedFile(const utils::Json& message) override;
  void WriteOutputVarFile(const utils::Json& message) override;
  void PruneRunFiles(const std::string& task_id, const std::string& run_id) override;

 private:
  std::filesystem::path TargetFolder(const std::filesystem::path& run_dir, const std::string& subdir) const;
  bool InDownloadDir(const std::filesystem::path& path) const;
  void ConvertIfWebM(const std::filesystem::path& file) const;

  std::vector<std::filesystem::path> download_dirs_;
  VideoConverter convert_;
};

// Logs the start and the outcome of one conversion.
void ConvertOutputVideo(const std::filesystem::path& webm);

}  // namespace browser
