/*
 * Deletes the files of older runs from a folder and reads and stores how many runs to keep.
 * PruneRuns scans the folder once, groups regular files by the run id that a callback reads from
 * each name, dates each group by its latest write time, and removes the groups past the limit.
 * PruneRunFiles is that same pass with RunOfStepFile as the callback. The pruning functions take
 * the limit as an argument and do not look up the setting themselves.
 */
#include "core/store/run_files.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/repository.h"
#include "utils/format.h"
#include "utils/log.h"

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunsKeptKey = "run_files_kept_per_task";

// The run part of "<step>.<run>.<seq>.md", empty for any other name. Step
// ids may hold dots, so the name is read from its end.
std::string_view RunOfStepFile(std::string_view name) {
  // For "a.b.r7.3.md" the suffix goes first, then "3" is checked as the sequence, then "r7" is
  // what follows the last dot of "a.b.r7". The result points into the caller's name, so it lasts
  // only as long as that text does.
  if (!name.ends_with(".md")) return {};
  name.remove_suffix(3);
  const size_t seq_dot = name.rfind('.');
  if (seq_dot == std::string_view::npos || seq_dot + 1 == name.size()) return {};
  const std::string_view seq = name.substr(seq_dot + 1);
  if (!std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  name = name.substr(0, seq_dot);
  const size_t run_dot = name.rfind('.');
  if (run_dot == std::string_view::npos || run_dot == 0 || run_dot + 1 == name.size()) return {};
  return name.substr(run_dot + 1);
}

}  // namespace

int64_t RunsKeptPerTask() {
  auto v = db::GetConfig(kRunsKeptKey);
  if (!v) return kDefaultRunsKeptPerTask;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character that is no digit, so "50x" yields 50 with `end` short
  // of the text's end, and the default is used.
  if (ec != std::errc() || end != v->data() + v->size() || n < 1 || n > kMaxRunsKeptPerTask)
    return kDefaultRunsKeptPerTask;
  return n;
}

utils::Result<void> SetRunsKeptPerTask(int64_t runs) {
  if (runs < 1 || runs > kMaxRunsKeptPerTask)
    return utils::Fail(utils::Format("runs kept per task must be between 1 and %d", kMaxRunsKeptPerTask),
                       utils::ErrorKind::kInvalid);
  return db::SetConfig(kRunsKeptKey, std::to_string(runs), "Runs per task whose step files the work folder keeps");
}

size_t PruneRunFiles(const fs::path& run_dir, int64_t keep, std::string_view ended_run) {
  return PruneRuns(run_dir, keep, RunOfStepFile, "step files", ended_run);
}

size_t PruneRuns(const fs::path& dir, int64_t keep, const RunOfFile& run_of, std::string_view what,
                 std::string_view newest) {
  // The newest run takes its place whether or not its files are in.
  const size_t kept = static_cast<size_t>(std::max<int64_t>(newest.empty() ? keep : keep - 1, 0));
  struct Run {
    fs::file_time_type newest = fs::file_time_type::min();
    std::vector<fs::path> files;
  };
  std::map<std::string, Run, std::less<>> runs;
  std::error_code ec;
  // A folder that cannot be opened leaves the map empty, and the function then returns 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;  // no links followed, no folders
    const std::string name = it->path().filename().string();
    const std::string_view run = run_of(name);
    // The named run never enters the map, so its files cannot be deleted below. With keep 3 it
    // takes one place and two other runs stay.
    if (run.empty() || run == newest) continue;
    const auto t = it->last_write_time(e);
    if (e) continue;
    auto& r = runs[std::string(run)];
    r.newest = std::max(r.newest, t);
    r.files.push_back(it->path());
  }
  if (runs.size() <= kept) return 0;
  // The pointers lead into `runs`, which must not change from here on.
  std::vector<std::pair<fs::file_time_type, const Run*>> order;
  order.reserve(runs.size());
  for (const auto& [id, r] : runs) order.emplace_back(r.newest, &r);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t removed = 0;
  // Newest come first, so everything from index `kept` on is too old. A file that cannot be
  // removed is left out of the count and does not stop the rest.
  for (size_t i = kept; i < order.size(); ++i)
    for (const auto& f : order[i].second->files) {
      std::error_code e;
      if (fs::remove(f, e)) ++removed;
    }
  if (removed > 0)
    utils::Logf("[WorkFolder] Removed %d %s of %d older runs in %s", removed, what, order.size() - kept, dir.string());
  return removed;
}

}  // namespace store
