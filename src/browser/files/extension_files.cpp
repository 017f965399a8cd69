/*
 * Stores what a task produces in the browser, normally under the task's "run" folder, and keeps
 * WebM files moving on to conversion. The Json overloads parse a message into its request struct
 * and call the typed method of the same name, which checks the input, makes the folder and writes
 * or moves the file. Task ids and file names must pass IsPlainPathElement before they become part
 * of a path, and a move also has its source and target folder compared with the allowed folders. A
 * stored .webm file goes to convert_, which by default works on a detached thread, so the reply
 * doesn't wait for it.
 */
#include "browser/files/extension_files.h"

#include "utils/base64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <thread>

#include "browser/files/video_converter.h"
#include "browser/task/task_paths.h"
#include "core/store/run_files.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/thread_start.h"
#include "utils/time.h"

namespace browser {
namespace {

namespace fs = std::filesystem;
using utils::Json;
using utils::Result;

// The text from the last dot of the name.
std::string Extension(const std::string& name) {
  // The last dot decides, so "clip.old.webm" gives ".webm"; a name without a dot gives an empty
  // string.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string CaptureName() { return utils::Format("capture_%d.png", utils::Time::Now().UnixSeconds()); }

// Only computes the path; callers create the folder when they need it. They check the task id
// first, because it becomes part of the path.
Result<fs::path> RunDir(const std::string& task_id) {
  auto dir = browser::TaskDataDir(task_id);
  if (!dir) return utils::Fail("Failed to get app config dir");
  return *dir / "run";
}

// Copies a regular file and closes the copy; the source is left alone.
Result<void> CopyFile(const fs::path& source, const fs::path& target) {
  // O_NOFOLLOW refuses a link as the last path element, even one put there after the caller's
  // lstat.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0)
    return utils::Fail(
        utils::Errorf("Open source failed: %v", utils::Error::FromErrno("open " + source.string(), errno)));
  // The check is made on the open descriptor, so it describes the very file that will be read.
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return utils::Fail(utils::Format("Open source failed: %s is not a regular file", source.string()));
  }
  // O_TRUNC replaces the content of an existing target, much as the rename this copy stands in for
  // would replace the file.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(in);
    return utils::Fail(
        utils::Errorf("Create target failed: %v", utils::Error::FromErrno("open " + target.string(), err)));
  }
  // A cut copy is no file of the user's: it goes, the source stays.
  auto copy_failed = [&](std::string_view op, int err) {
    // The source descriptor is -1 once it has been closed. A failed sync therefore doesn't close
    // that number again, which another thread may have been given in the meantime.
    if (in >= 0) ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    return utils::Fail(utils::Errorf("Copy file failed: %v", utils::Error::FromErrno(std::string(op), err)));
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copy_failed("read " + source.string(), errno);
    if (n == 0) break;
    // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // one starts at buf + 40000 with 25536 bytes left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return copy_failed("write " + target.string(), errno);
      off += w;
    }
  }
  ::close(in);
  in = -1;
  // The copy must be on disk before the caller deletes the original.
  if (::fsync(out) != 0) return copy_failed("sync " + target.string(), errno);
  // A file system may report a delayed write error only at close, so the result counts as part of
  // the copy. copy_failed isn't used here because it would close the descriptor a second time.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(target.c_str());
    return utils::Fail(utils::Errorf("Copy file failed: %v", utils::Error::FromErrno("close " + target.string(), err)));
  }
  return {};
}

// The user's download folder from ~/.config/user-dirs.dirs
// (XDG_DOWNLOAD_DIR="$HOME/Downloads").
std::string UserDirsDownload(const fs::path& user_dirs, const std::string& home) {
  // A file that can't be opened yields no lines, so the function returns an empty string and the
  // caller falls back to its default.
  std::ifstream in(user_dirs);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With home "/home/u", the value "$HOME/Downloads" loses its first 5 characters and becomes
    // "/home/u/Downloads".
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    // The first matching line decides, and a value that is still relative counts as not set.
    return value.starts_with("/") ? value : std::string();
  }
  return "";
}

}  // namespace

Result<void> ReadJson(const Json& v, SaveFileRequest& out) {
  return utils::JsonReader(v, "SaveFileRequest")
      .Field("messageId", out.message_id)
      .Field("taskId", out.task_id)
      .Field("stepId", out.step_id)
      .Field("data", out.data)
      .Field("fileName", out.file_name)
      .Done();
}

Result<void> ReadJson(const Json& v, SaveDownloadedFileRequest& out) {
  return utils::JsonReader(v, "SaveDownloadedFileRequest")
      .Field("messageId", out.message_id)
      .Field("taskId", out.task_id)
      .Field("subdir", out.subdir)
      .Field("sourcePath", out.source_path)
      .Field("fileName", out.file_name)
      .Done();
}

Result<void> ReadJson(const Json& v, OutputVarReport& out) {
  return utils::JsonReader(v, "OutputVarReport")
      .Field("taskId", out.task_id)
      .Field("outputVar", out.output_var)
      .Any("outputValue", out.output_value)
      .Done();
}

std::vector<fs::path> DefaultDownloadDirs() {
  // A relative value in the environment is ignored and the search goes on with the user's file.
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && env[0] == '/') return {fs::path(env)};
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  // With no home folder the list is empty, and then only files in the work folder can be moved.
  if (home.empty()) return {};
  std::string from_file = UserDirsDownload(utils::ConfigHome() / "user-dirs.dirs", home);
  if (!from_file.empty()) return {fs::path(from_file)};
  return {fs::path(home) / "Downloads"};
}

void ConvertOutputVideo(const fs::path& webm) {
  utils::Logf("[WS] Starting video conversion for: %s", webm.string());
  auto converted = browser::ConvertWebMToMP4(webm);
  if (!converted) {
    utils::Logf("[WS] output video conversion failed: %v", converted.error());
    return;
  }
  utils::Log("[WS] output video conversion success");
}

ExtensionFileService::ExtensionFileService(std::vector<fs::path> download_dirs)
    : download_dirs_(std::move(download_dirs)), convert_([](const fs::path& webm) {
        // The path is captured by value, because the thread goes on after the caller's path may be
        // gone.
        auto started = utils::StartDetached("video-convert", [webm] {
          // An exception that leaves a thread's function ends the whole process through
          // std::terminate, so a failed conversion is logged here instead.
          try {
            ConvertOutputVideo(webm);
          } catch (const std::exception& e) {
            utils::Logf("[WS] output video conversion failed: %s", e.what());
          }
        });
        if (!started) utils::Logf("[WS] output video conversion failed: %v", started.error());
      }) {}

void ExtensionFileService::SetVideoConverter(VideoConverter converter) { convert_ = std::move(converter); }

void ExtensionFileService::ConvertIfWebM(const fs::path& file) const {
  // The comparison is case-sensitive, so "clip.WEBM" is stored but not converted. Setting an empty
  // converter turns conversion off.
  if (Extension(file.filename().string()) == ".webm" && convert_) convert_(file);
}

bool ExtensionFileService::InDownloadDir(const fs::path& path) const {
  for (const auto& dir : download_dirs_)
    if (!dir.empty() && utils::IsWithin(dir, path)) return true;
  return false;
}

Result<Json> ExtensionFileService::SaveFile(const SaveFileRequest& request) {
  // A task id that isn't one plain name counts as missing.
  if (!utils::IsPlainPathElement(request.task_id) || request.data.empty())
    return utils::Fail("TaskID or Data is missing");
  // The limit applies to the text as received, prefix included, so oversized input is turned away
  // before memory is spent on decoding.
  if (request.data.size() > kMaxSaveFileData) {
    utils::Logf("[WS] File too large: %d bytes (max: %d)", request.data.size(), kMaxSaveFileData);
    return utils::Fail("File too large (max 50MB)");
  }

  std::string_view data = request.data;
  if (data.size() > 100) {
    // In "data:image/png;base64,iVBO..." the comma is at index 21, so 22 characters are dropped.
    // Base64 text itself has no comma, so data without a prefix isn't cut.
    size_t comma = data.substr(0, 50).find(',');
    if (comma != std::string_view::npos) data.remove_prefix(comma + 1);
  }
  auto bytes = utils::Base64Decode(data);
  if (!bytes) {
    utils::Logf("[WS] File decode failed: %v", bytes.error());
    return utils::Fail(utils::Errorf("Base64 decode failed: %v", bytes.error()));
  }

  std::string name = request.file_name;
  // Without a file name, step id "s7" gives "s7_screen.png"; without a step id either, the name
  // comes from the current time.
  if (name.empty()) name = request.step_id.empty() ? CaptureName() : utils::Format("%s_screen.png", request.step_id);
  // Folders in the given name are dropped, so "a/b/shot.png" is stored as "shot.png". The check
  // comes after this and covers names built from the step id too; a name that fails it is
  // replaced, so the data is still saved.
  name = utils::LastPathElement(name);
  if (!utils::IsPlainPathElement(name)) name = CaptureName();

  VELK_ASSIGN_OR_RETURN(fs::path dir, RunDir(request.task_id));
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Fail(utils::Errorf("Failed to create directory: %v", made.error()));

  fs::path file = dir / name;
  if (auto written = utils::WriteFile(file, *bytes, 0644); !written) {
    utils::Logf("[WS] Failed to write file: %v", written.error());
    return utils::Fail(utils::Errorf("Write file failed: %v", written.error()));
  }

  utils::Logf("[WS] Checking file extension for conversion: %s (Ext: %s)", name, Extension(name));
  // Comes after the write, since the converter gets only the path and reads the file from disk.
  ConvertIfWebM(file);
  utils::Logf("[WS] File saved to: %s", file.string());
  return Json{{"path", file.string()}};
}

// An unusable subdir leads to the run folder instead of an error, so the download is still kept
// with its task.
fs::path ExtensionFileService::TargetFolder(const fs::path& run_dir, const std::string& subdir) const {
  if (subdir.empty()) return run_dir;
  // Backslashes become slashes first, so that path separators in Windows style split into folders
  // here: "shots\day1" ends up as run/shots/day1.
  std::string unified = subdir;
  for (char& c : unified)
    if (c == '\\') c = '/';
  // Normalising works on the text alone: "a/../b" becomes "b", while "../b" keeps its leading dots
  // and is caught below.
  fs::path cleaned = fs::path(unified).lexically_normal();
  if (cleaned.is_absolute()) {
    // Somewhere of the user's choosing, but only among the downloads.
    if (InDownloadDir(cleaned)) return cleaned;
    utils::Logf("[WS] Download subdir outside the download folder, using the run folder: %s", subdir);
    return run_dir;
  }
  if (cleaned.string().find("..") != std::string::npos) return run_dir;
  return run_dir / cleaned;
}

Result<Json> ExtensionFileService::MigrateDownloadedFile(const SaveDownloadedFileRequest& request) {
  if (!utils::IsPlainPathElement(request.task_id) || request.source_path.empty())
    return utils::Fail("TaskID or SourcePath is missing");

  const fs::path source(request.source_path);
  // lstat describes a link itself and not what it points to, so a link fails the regular-file test
  // below.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return utils::Fail(utils::Errorf("Source file not found: %s, err: %v", request.source_path,
                                     utils::Error::FromErrno("lstat " + request.source_path, errno)));
  if (S_ISDIR(st.st_mode))
    return utils::Fail(utils::Format("Source is a directory, not a file: %s", request.source_path));
  // A link could stand for any file of the user's; only plain files move.
  if (!S_ISREG(st.st_mode)) return utils::Fail(utils::Format("Source is not a regular file: %s", request.source_path));

  std::string name = utils::LastPathElement(request.file_name);
  // When the requested name leaves no plain file name, the source's own is used:
  // "/home/u/Downloads/report.pdf" is stored as "report.pdf".
  if (!utils::IsPlainPathElement(name)) name = utils::LastPathElement(request.source_path);
  if (!utils::IsPlainPathElement(name)) return utils::Fail(utils::Format("Invalid file name: %s", request.file_name));

  VELK_ASSIGN_OR_RETURN(fs::path run_dir, RunDir(request.task_id));
  auto work = browser::WorkDir();
  if (!work) return utils::Fail("Failed to get app config dir");
  // The source must lie in a download folder or the work folder, since a successful move removes
  // it from where it was.
  if (!InDownloadDir(source) && !utils::IsWithin(*work, source))
    return utils::Fail(utils::Format("Source is outside the download and work folders: %s", request.source_path));

  const fs::path target_dir = TargetFolder(run_dir, request.subdir);
  if (auto made = utils::MakeDirs(target_dir, 0755); !made)
    return utils::Fail(utils::Errorf("Failed to create directory: %v", made.error()));
  // A link among the created folders must not carry the file elsewhere.
  if (!utils::IsWithin(run_dir, target_dir) && !InDownloadDir(target_dir))
    return utils::Fail(utils::Format("Target directory is outside the allowed folders: %s", target_dir.string()));

  fs::path target = target_dir / name;
  // A rename can't cross file systems, and the download folder may be on another one. After any
  // failed rename the file is copied instead; a failed copy returns at once, so the original is
  // deleted only after a complete, synced copy.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    VELK_TRY(CopyFile(source, target));
    ::unlink(source.c_str());
  }

  ConvertIfWebM(target);
  utils::Logf("[WS] File migrated to: %s", target.string());
  return Json{{"path", target.string()}};
}

Result<Json> ExtensionFileService::SaveFile(const Json& message) {
  SaveFileRequest request;
  VELK_TRY(ReadJson(message, request));
  return SaveFile(request);
}

Result<Json> ExtensionFileService::MigrateDownloadedFile(const Json& message) {
  SaveDownloadedFileRequest request;
  VELK_TRY(ReadJson(message, request));
  return MigrateDownloadedFile(request);
}

void ExtensionFileService::WriteOutputVarFile(const Json& message) {
  OutputVarReport report;
  // There is no reply to carry an error, so a report that can't be parsed is dropped.
  if (ReadJson(message, report)) WriteOutputVarFile(report);
}

void ExtensionFileService::PruneRunFiles(const std::string& task_id, const std::string& run_id) {
  if (!utils::IsPlainPathElement(task_id)) return;
  if (auto dir = RunDir(task_id)) store::PruneRunFiles(*dir, store::RunsKeptPerTask(), run_id);
}

void ExtensionFileService::WriteOutputVarFile(const OutputVarReport& report) {
  if (!utils::IsPlainPathElement(report.task_id) || report.output_var.empty()) return;
  auto dir = RunDir(report.task_id);
  if (!dir || !utils::MakeDirs(*dir, 0755)) return;
  // The variable's name becomes the file name, "total" giving total.json, so it must be one plain
  // path element.
  if (!utils::IsPlainPathElement(report.output_var)) return;
  // Maps are written with sorted keys, as the extension's peers expect.
  std::string text = utils::DumpJson(utils::SortedKeys(report.output_value));
  if (auto written = utils::WriteFile(*dir / utils::Format("%s.json", report.output_var), text, 0644); !written)
    utils::Logf("[WS] Failed to write output var file: %v", written.error());
}

}  // namespace browser
