/*
 * Joins names onto the configuration folder's path and returns the first error met.
 */
#include "browser/task/task_paths.h"

#include "core/config/config.h"
#include "utils/fs.h"

namespace browser {

utils::Result<std::filesystem::path> WorkDir() {
  VELK_ASSIGN_OR_RETURN(std::filesystem::path cfg, config::GetAppConfigDir());
  return cfg / "work";
}

utils::Result<std::filesystem::path> TaskDataDir(std::string_view task_id) {
  // Checked before the join, since an absolute id would replace the whole path and ".." would
  // climb out of data.
  VELK_TRY(utils::CheckPathElement("task id", task_id));
  VELK_ASSIGN_OR_RETURN(std::filesystem::path work, WorkDir());
  return work / "data" / std::string(task_id);
}

}  // namespace browser
