// The scheduler as the areas above it hold it: the database facade keeps
// task-keyed jobs, the saved workflow runs keep their "wr:" jobs.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace store {

class CronServiceInterface {
 public:
  virtual ~CronServiceInterface() = default;
  virtual utils::Result<void> AddOrUpdateTask(std::string_view task_id, std::string_view cron_expression) = 0;
};

class WorkflowRunScheduler {
 public:
  virtual ~WorkflowRunScheduler() = default;
  // An empty expression removes the run's job.
  virtual utils::Result<void> AddOrUpdateWorkflowRun(int64_t id, std::string_view cron) = 0;
  // A run without a job is no error.
  virtual utils::Result<void> RemoveWorkflowRun(int64_t id) = 0;
};

}  // namespace store
