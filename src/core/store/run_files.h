// The step files of task runs in the work folder: one per step report, in
// work/data/<task>/run/<step>.<run>.<seq>.md. They would fill the disk over
// weeks, so only the newest runs of each task keep theirs; run rows and
// their logs in the database stay. The user sets how many runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "utils/error.h"

namespace store {

inline constexpr int64_t kDefaultRunsKeptPerTask = 100;
inline constexpr int64_t kMaxRunsKeptPerTask = 100000;

// The user's setting, or the default when none (or a bad one) is stored.
int64_t RunsKeptPerTask();
// 1..kMaxRunsKeptPerTask.
utils::Result<void> SetRunsKeptPerTask(int64_t runs);

// Removes the step files of all but the `keep` newest runs in a task's run
// folder (a run is as new as its newest file). Other files there (saved
// files, output values, the events file) stay. Returns how many went.
size_t PruneRunFiles(const std::filesystem::path& run_dir, int64_t keep);

}  // namespace store
