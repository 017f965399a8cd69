// The step files of task runs in the work folder: one per step report, in
// work/data/<task>/run/<step>.<run>.<seq>.md. They would fill the disk over
// weeks, so only the newest runs of each task keep theirs; run rows and
// their logs in the database stay. The user sets how many runs, and the
// other files that grow with every run keep as many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "utils/error.h"

namespace store {

inline constexpr int64_t kDefaultRunsKeptPerTask = 100;
inline constexpr int64_t kMaxRunsKeptPerTask = 100000;

// The user's setting, or the default when none (or a bad one) is stored.
int64_t RunsKeptPerTask();
// 1..kMaxRunsKeptPerTask.
utils::Result<void> SetRunsKeptPerTask(int64_t runs);

// Removes the step files of all but the `keep` newest runs in a task's run
// folder (a run is as new as its newest file). `ended_run`, the run whose
// end calls for this, counts as the newest, whether its files are in yet or
// still on their way. Other files there (saved files, output values, the
// events file) stay. Returns how many went.
size_t PruneRunFiles(const std::filesystem::path& run_dir, int64_t keep, std::string_view ended_run = {});

// The run a file of a folder belongs to, from its name; empty for a file
// that is no run's.
using RunOfFile = std::function<std::string_view(std::string_view name)>;
// PruneRunFiles for any files: those of all but the `keep` newest runs in
// `dir` go, `newest` (when not empty) counted as the newest. `what` names
// them in the log line.
size_t PruneRuns(const std::filesystem::path& dir, int64_t keep, const RunOfFile& run_of, std::string_view what,
                 std::string_view newest = {});

}  // namespace store
