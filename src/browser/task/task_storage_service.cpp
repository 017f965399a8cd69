/*
 * Keeps a task's files on disk: JSON backups of its document, and the record and run folders that
 * are emptied on request. Each operation first turns the task id into a folder, refusing an id
 * that is not a valid path element, and then works in one fixed subfolder of it. A backup goes
 * from the store to a file; a restore goes from the file back to the store and then out as an
 * event on the bus. File names from callers are reduced to one plain element before they are
 * joined to a path.
 */
#include "browser/task/task_storage_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "browser/task/task_paths.h"
#include "core/model/task_definition.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"

namespace browser {
namespace {

namespace fs = std::filesystem;
using utils::Json;
using utils::Result;

// The extension as the text from the last dot of the name.
std::string_view Extension(std::string_view name) {
  // "a.tar.json" gives ".json" and "notes" gives nothing. A name that is just ".json" counts as
  // all extension, where std::filesystem's own extension() would return an empty one.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The task's folder, refusing a bad id before anything else and wrapping a
// missing configuration folder with the caller's context.
Result<fs::path> DataDir(const std::string& task_id, std::string_view config_context) {
  // The id becomes part of a path, so it is checked before any path is built from it.
  VELK_TRY(utils::CheckPathElement("task id", task_id));
  auto dir = TaskDataDir(task_id);
  if (!dir) return utils::Wrap(config_context, dir.error());
  return *dir;
}

// The folder's entries, read whole so that a failure midway is an error
// rather than an exception.
Result<std::vector<fs::directory_entry>> ListDir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<fs::directory_entry> out;
  // Passing ec to the constructor and to increment keeps both from throwing. An error ends the
  // loop, and the entries read so far are dropped in favour of the error.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) return utils::Fail(utils::Error("open " + dir.string() + ": " + ec.message()));
  return out;
}

enum class DataFolder { kRecord, kRun };

// Both folders are cleaned by the same steps; the choice decides the subfolder, the wording of
// messages and whether the count is logged.
Result<void> CleanDataDir(const std::string& task_id, DataFolder which) {
  const bool run = which == DataFolder::kRun;
  VELK_ASSIGN_OR_RETURN(fs::path base, DataDir(task_id, "failed to get config directory"));
  fs::path dir = base / (run ? "run" : "record");

  std::error_code ec;
  // A folder that is missing gets created, and being new it has nothing to delete, so the call
  // ends here.
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (auto made = utils::MakeDirs(dir, 0755); !made)
      return utils::Wrap(run ? "failed to create run data directory" : "failed to create data directory", made.error());
    utils::Logf(run ? "[TaskStorageService] Created run data directory: %s"
                    : "[TaskStorageService] Created recording data directory: %s",
                dir.string());
    return {};
  }

  std::vector<fs::directory_entry> entries;
  // The listing is complete before the first removal, so files are not deleted from under a
  // running directory iterator.
  if (auto listed = ListDir(dir); !listed)
    return utils::Wrap(run ? "failed to read run data directory" : "failed to read data directory", listed.error());
  else
    entries = std::move(*listed);
  int deleted = 0;
  for (const auto& entry : entries) {
    // A link is removed itself, never what it points at.
    std::error_code st_ec;
    // Subfolders stay. A link to a directory has the type of a link here, so it is not skipped.
    if (entry.symlink_status(st_ec).type() == fs::file_type::directory) continue;
    std::error_code rm_ec;
    // remove returns false without an error when the file is already gone, hence both tests. A
    // file that cannot be removed is logged and passed over, and the call still succeeds.
    if (!fs::remove(entry.path(), rm_ec) || rm_ec) {
      utils::Logf("[TaskStorageService] ⚠️ Failed to delete file: %s, error: %v", entry.path().string(),
                  rm_ec ? rm_ec.message() : std::string("not removed"));
      continue;
    }
    ++deleted;
  }
  if (!run && deleted > 0) utils::Logf("[TaskStorageService] Cleaned %d files: %s", deleted, dir.string());
  return {};
}

}  // namespace

Json ToJson(const BackupItem& item) { return Json{{"filename", item.filename}, {"modTime", item.mod_time}}; }

// The bus is not owned, and the pointer is never null after construction because the process-wide
// bus fills in.
TaskStorageService::TaskStorageService(store::DBService& db_service, eventbus::EventBus* bus)
    : db_service_(db_service), bus_(bus ? bus : &eventbus::GetInstance()) {}

Result<std::string> TaskStorageService::BackupTask(const std::string& task_id, const std::string& name) {
  // DataDir repeats this check, but the store is asked first, and a bad id should not get that
  // far.
  VELK_TRY(utils::CheckPathElement("task id", task_id));
  // Read before any folder is made, so a task that cannot be read leaves nothing behind on disk.
  auto task = db_service_.GetTask(task_id);
  if (!task) return utils::Wrap("failed to get task", task.error());
  std::string text = utils::DumpJson(model::ToJson(*task));

  VELK_ASSIGN_OR_RETURN(fs::path base, DataDir(task_id, "failed to get app config dir"));
  fs::path dir = base / "backup";
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Wrap("failed to create backup directory", made.error());

  std::string id = name.empty() ? std::to_string(utils::Time::Now().UnixMillis()) : name;
  // Trimming comes first, since a trailing blank would hide the suffix. " sub/v1.json " becomes
  // "sub/v1.json", then "sub/v1", then "v1", and is stored as v1.json.
  id = utils::Trim(id);
  if (id.size() >= 5 && id.ends_with(".json")) id.resize(id.size() - 5);
  id = utils::LastPathElement(id);
  // Tests the final form, the one that is joined to the folder, and not the name as it was given.
  if (!utils::IsPlainPathElement(id)) return utils::Fail("invalid backup id", utils::ErrorKind::kInvalid);

  std::string filename = id + ".json";
  if (auto w = utils::WriteFile(dir / filename, text, 0644); !w)
    return utils::Wrap("failed to write backup file", w.error());
  utils::Logf("[TaskStorageService] BackupTask success: %s", filename);
  return filename;
}

Result<std::vector<BackupItem>> TaskStorageService::GetBackupList(const std::string& task_id) {
  VELK_ASSIGN_OR_RETURN(fs::path base, DataDir(task_id, "failed to get app config dir"));
  fs::path dir = base / "backup";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::vector<BackupItem>{};

  // Keeps the time to the nanosecond for sorting; the text shown later has whole seconds, which
  // could not tell two quick backups apart.
  struct Entry {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  auto listed = ListDir(dir);
  if (!listed) return utils::Wrap("failed to read backup directory", listed.error());
  for (const auto& e : *listed) {
    std::string name = e.path().filename().string();
    std::error_code type_ec;
    // The comparison is case-sensitive, so "A.JSON" is left out of the list.
    if (e.symlink_status(type_ec).type() == fs::file_type::directory || Extension(name) != ".json") continue;
    struct stat st {};
    // lstat reports a link's own time and not its target's. An entry that vanished since the
    // listing is logged and skipped, and the rest are still returned.
    if (::lstat(e.path().c_str(), &st) != 0) {
      utils::Logf("[TaskStorageService] Warning: failed to get info for %s: %v", name,
                  utils::Error::FromErrno("lstat " + e.path().string(), errno));
      continue;
    }
    entries.push_back({std::move(name), st.st_mtim});
  }
  // Equal times keep name order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Being stable, this second sort keeps the name order among equal times. With c.json at 200 s
  // and b.json and a.json at 100 s, the result is c, a, b.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });

  std::vector<BackupItem> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Converted to local time after sorting, so a daylight-saving change affects the text and not
    // the order.
    utils::Time t = utils::Time::FromUnix(e.mtime.tv_sec, static_cast<int32_t>(e.mtime.tv_nsec), 0).Local();
    out.push_back({e.name, t.FormatLayout("%Y-%m-%d %H:%M:%S")});
  }
  return out;
}

// task_id chooses the backup folder to read from and is not compared with the id inside the
// document.
Result<void> TaskStorageService::RestoreTask(const std::string& task_id, const std::string& filename) {
  VELK_ASSIGN_OR_RETURN(fs::path base, DataDir(task_id, "failed to get app config dir"));
  fs::path dir = base / "backup";

  std::string name = utils::LastPathElement(utils::Trim(filename));
  if (!utils::IsPlainPathElement(name)) return utils::Fail("invalid backup filename", utils::ErrorKind::kInvalid);
  // "v1" becomes "v1.json" and "v1.json" stays. "v1.2" has the extension ".2" and becomes
  // "v1.2.json", the name BackupTask would have given it.
  if (Extension(name) != ".json") name += ".json";
  fs::path file = dir / name;
  // A link in the backup folder must not lead the restore elsewhere.
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is missing is tested too. A
  // file that does not exist skips the test and fails at the read below.
  if (fs::exists(fs::symlink_status(file, ec)) && !utils::IsWithin(dir, file))
    return utils::Fail("invalid backup filename", utils::ErrorKind::kInvalid);

  auto text = utils::ReadFile(file);
  if (!text) return utils::Wrap("failed to read backup file", text.error());
  // Goes directly to the store, so the saved hook of TaskService does not run; the event below is
  // what carries the news.
  if (auto saved = db_service_.SaveTask(*text); !saved)
    return utils::Wrap("failed to save restored task", saved.error());

  // Published after the save has succeeded. Text that does not parse to an object sends no event,
  // but the restore still counts as done.
  if (auto doc = utils::ParseJsonAny(*text); doc && doc->is_object()) {
    // A document without a taskId is announced with null in its place.
    Json task_id_value = doc->contains("taskId") ? (*doc)["taskId"] : Json();
    utils::Logf("[TaskStorageService] Publishing MCPTaskUpdated event for restored task %v", task_id_value);
    bus_->Publish("mcp:task_updated", Json{{"taskId", task_id_value}, {"taskData", *doc}, {"rawTaskJson", *text}});
  }
  utils::Logf("[TaskStorageService] RestoreTask success: restored from %s", name);
  return {};
}

Result<void> TaskStorageService::CleanRecordingDataDir(const std::string& task_id) {
  return CleanDataDir(task_id, DataFolder::kRecord);
}

Result<void> TaskStorageService::CleanRunDataDir(const std::string& task_id) {
  return CleanDataDir(task_id, DataFolder::kRun);
}

}  // namespace browser
