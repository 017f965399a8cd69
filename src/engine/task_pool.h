// The engine's workers. Every node end, dispatch and loop pass runs as a
// job here; a job that waits (a debug pause, the pause between dispatches,
// a call into the task service) marks itself blocked, so paused runs never
// starve others. Jobs are never dropped while the pool runs, since a
// dropped job would lose a run.
#pragma once

#include <chrono>
#include <cstddef>

#include "utils/worker_pool.h"

namespace engine {

class TaskPool : public utils::WorkerPool {
 public:
  struct Limits {
    size_t max_active = 16;
    size_t max_threads = 256;
    std::chrono::milliseconds idle_exit{30000};
  };

  explicit TaskPool(Limits limits)
      : utils::WorkerPool({.max_active = limits.max_active,
                           .max_threads = limits.max_threads,
                           .max_queued = 0,
                           .idle_exit = limits.idle_exit},
                          {.thread_name = "wf-engine",
                           .failure_text = "[Workflow] \xE2\x9D\x8C engine job failed",
                           .drain_on_shutdown = false}) {}
};

}  // namespace engine
