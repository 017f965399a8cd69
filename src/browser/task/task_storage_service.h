// TaskStorageService keeps a task's own files under the work folder
// (work/data/<task id>/...): backups of the task document that can be
// listed and restored, and the recording and run folders that are emptied
// before a recording or a debug run. The task routes, the MCP tools, the
// flow editor and the task dispatch call it from any thread; it keeps no
// state and reads the disk afresh on every call.
#pragma once

#include <string>
#include <vector>

#include "browser/dispatch/task_data_dirs.h"
#include "core/eventbus/bus.h"
#include "core/store/db_service.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {

struct BackupItem {
  std::string filename;  // with ".json"
  std::string mod_time;  // local time, "2006-01-02 15:04:05"
};
utils::Json ToJson(const BackupItem& item);

class TaskStorageService : public TaskDataDirs {
 public:
  // `bus` receives "mcp:task_updated" after a restore; the process-wide bus
  // when null.
  explicit TaskStorageService(store::DBService& db_service, eventbus::EventBus* bus = nullptr);

  // Writes the stored task as <name>.json into its backup folder, replacing
  // a backup of that name; an empty name becomes the Unix time in
  // milliseconds. Returns the file name.
  utils::Result<std::string> BackupTask(const std::string& task_id, const std::string& name);
  // Newest first; empty when the task has no backup folder.
  utils::Result<std::vector<BackupItem>> GetBackupList(const std::string& task_id);
  // Saves the backup's document as a task (the id inside the document
  // decides which) and tells the UI's editor.
  utils::Result<void> RestoreTask(const std::string& task_id, const std::string& filename);

  // Delete the files (not the subfolders) of the record or run folder,
  // creating the folder when missing.
  utils::Result<void> CleanRecordingDataDir(const std::string& task_id) override;
  utils::Result<void> CleanRunDataDir(const std::string& task_id) override;

 private:
  store::DBService& db_service_;
  eventbus::EventBus* bus_;
};

}  // namespace browser
