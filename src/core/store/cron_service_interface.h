// The scheduler as the database facade holds it: it keeps the task-keyed
// jobs.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace store {

class CronServiceInterface {
 public:
  virtual ~CronServiceInterface() = default;
  virtual utils::Result<void> AddOrUpdateTask(std::string_view task_id, std::string_view cron_expression) = 0;
};

}  // namespace store
