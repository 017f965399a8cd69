// Where a task's files live: work/data/<task id> in the configuration
// folder, with the subfolders run, record, backup and videos. Names that
// arrive from outside (task ids, file names) become one plain path element
// before they touch the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace browser {

// <config>/work
utils::Result<std::filesystem::path> WorkDir();
// <config>/work/data/<task id>; fails for an id that isn't one plain path
// element, before the configuration folder is looked at.
utils::Result<std::filesystem::path> TaskDataDir(std::string_view task_id);

}  // namespace browser
