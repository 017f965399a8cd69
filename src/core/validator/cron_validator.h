// The check applied to a task's or workflow's cron expression before it is
// stored, in the dialect the scheduler runs.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace validator {

// An empty expression means "no schedule" and passes.
utils::Result<void> ValidateCronExpression(std::string_view expr);

}  // namespace validator
