// What a firing "tr:" job calls to start a saved task run. The task run
// service implements it.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace scheduler {

class TaskRunRunner {
 public:
  virtual ~TaskRunRunner() = default;
  // Reads the saved run anew and starts it; returns the task run's id.
  virtual utils::Result<std::string> RunTaskRun(int64_t task_run_id) = 0;
};

}  // namespace scheduler
