// What the task dispatch needs of the task storage service: emptying a
// task's run-data folder before a debug run and its recording folder before
// a recording.
#pragma once

#include <string>

#include "utils/error.h"

namespace browser {

class TaskDataDirs {
 public:
  virtual ~TaskDataDirs() = default;
  virtual utils::Result<void> CleanRunDataDir(const std::string& task_id) = 0;
  virtual utils::Result<void> CleanRecordingDataDir(const std::string& task_id) = 0;
};

}  // namespace browser
