// What a firing "wr:" job calls to start a saved workflow run. The workflow
// run service implements it; the scheduler holds it.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace store {

class WorkflowRunRunner {
 public:
  virtual ~WorkflowRunRunner() = default;
  // Reads the saved run anew and starts it; returns the root run id.
  virtual utils::Result<std::string> RunWorkflowRun(int64_t workflow_run_id) = 0;
};

}  // namespace store
