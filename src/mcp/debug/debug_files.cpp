// The coordinator's files: the run directory of an id, the events file and
// the step detail files, and the text an agent reads about a signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "core/config/config.h"
#include "core/store/run_files.h"
#include "mcp/debug/debug_files.h"

#include "mcp/debug/debug_coordinator.h"
#include "utils/log.h"
#include "utils/format.h"
#include "utils/full_disk.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace mcp {
namespace fs = std::filesystem;

namespace {

using utils::ReplaceAll;
using utils::Trim;

// RFC 3339 to the second with the time's own offset.
std::string SecondsText(const utils::Time& t) {
  return utils::Time::FromUnix(t.UnixSeconds(), 0, t.OffsetSeconds()).Format();
}

std::string Fenced(const utils::Json& v) { return "```json\n" + utils::DumpJsonIndent(v) + "\n```"; }

void WriteContextSection(std::string& out, const std::string& title, const utils::Json& v) {
  if (!v.is_object()) return;
  out += "## " + title + "\n\n";
  if (v.contains("timestamp")) out += "- **Timestamp**: " + utils::ValueText(v["timestamp"]) + "\n";
  if (!v.contains("context") || !v["context"].is_object()) return;
  const auto& c = v["context"];
  if (c.contains("pageUrl")) out += "- **URL**: `" + utils::ValueText(c["pageUrl"]) + "`\n";
  if (c.contains("pageTitle")) out += "- **Title**: `" + utils::ValueText(c["pageTitle"]) + "`\n";
  if (c.contains("postActionState"))
    out += "\n<details>\n<summary>Post Action State (Variables)</summary>\n\n" + Fenced(c["postActionState"]) +
           "\n</details>\n\n";
}

std::string StepDetail(const std::string& step_id, const model::DebugSignal& s) {
  std::string out = "# Step: " + step_id + "\n\n";
  out += "**Status**: `" + std::string(s.status.Word()) + "`  \n";
  out += "**Time**: `" + SecondsText(s.timestamp) + "`\n\n";
  if (!s.error.empty()) out += "> [!CAUTION]\n> **Error**: " + s.error + "\n\n";
  if (!s.output_var.empty()) out += "- **Output Variable**: `" + s.output_var + "`\n";
  if (!s.value.is_null()) out += "- **Value**: `" + utils::DumpJson(s.value) + "`\n";
  out += "\n";
  const utils::Json& d = s.debug_info;
  if (!d.is_object()) return out;
  if (d.contains("currentUrl")) out += "- **Current URL**: `" + utils::ValueText(d["currentUrl"]) + "`\n";
  if (d.contains("postActionState"))
    out += "\n## Post Action State (Global Variables)\n\n" + Fenced(d["postActionState"]) + "\n\n";
  if (d.contains("action") && d["action"].is_object()) {
    const auto& a = d["action"];
    out += "## Action\n\n";
    out += "- **Type**: `" + utils::ValueText(a.contains("type") ? a["type"] : utils::Json()) + "`\n";
    if (a.contains("payload") && a["payload"].is_object()) {
      const auto& p = a["payload"];
      if (p.contains("selector")) out += "- **Selector**: `" + utils::ValueText(p["selector"]) + "`\n";
      out += "\n<details>\n<summary>Full Payload</summary>\n\n" + Fenced(p) + "\n</details>\n\n";
    }
  }
  if (d.contains("pre")) WriteContextSection(out, "Pre-Action Context", d["pre"]);
  if (d.contains("post")) WriteContextSection(out, "Post-Action Context", d["post"]);
  return out;
}

}  // namespace

std::string SanitizeLogComponent(std::string_view text, std::string_view fallback) {
  // Ids are almost always plain already.
  if (const auto t = utils::TrimView(text); !t.empty() && t != "." &&
                                            t.find_first_of("/\\") == std::string_view::npos &&
                                            t.find("..") == std::string_view::npos)
    return std::string(t);
  std::string s = Trim(text);
  if (s.empty()) return std::string(fallback);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  if (auto p = s.find_last_of("/\\"); p != std::string::npos) s = s.substr(p + 1);
  for (char& c : s)
    if (c == '/' || c == '\\') c = '_';
  ReplaceAll(s, "..", "_");
  if (s.empty() || s == "." || s == "..") return std::string(fallback);
  return s;
}

utils::Result<fs::path> RunDataDir(const fs::path& config_dir, const std::string& id) {
  VELK_TRY(utils::CheckPathElement("task id", id));
  fs::path base = config_dir;
  if (base.empty()) {
    auto dir = config::GetAppConfigDir();
    if (!dir) return utils::Fail(utils::Errorf("failed to get config directory: %w", dir.error()));
    base = *dir;
  }
  fs::path run = base / "work" / "data" / id / "run";
  if (auto r = utils::MakeDirs(run, 0755); !r)
    return utils::Fail(utils::Errorf("failed to create run directory: %w", r.error()));
  return run;
}

utils::Result<fs::path> DebugCoordinator::GetRunDataDir(const std::string& id) const {
  return RunDataDir(options_.config_dir, id);
}

std::string StepLogPathIn(const fs::path& dir, const std::string& step_id, const std::string& run_id, int64_t seq) {
  std::string out = dir.string();
  if (!out.empty() && out.back() != '/') out += '/';
  out += SanitizeLogComponent(step_id, "step");
  out += '.';
  out += SanitizeLogComponent(run_id, "norun");
  out += '.';
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
  if (seq >= 0 && end - digits < 6) out.append(static_cast<size_t>(6 - (end - digits)), '0');
  out.append(digits, end);
  out += ".md";
  return out;
}

namespace {
utils::Result<void> WriteStepDetailInDir(const fs::path& dir, const std::string& step_id,
                                         const model::DebugSignal& signal) {
  std::string target = signal.log_file;
  if (target.empty()) target = (dir / (SanitizeLogComponent(step_id, "step") + ".md")).string();
  const std::string prefix = dir.string() + "/";
  if (!target.starts_with(prefix)) target = (dir / fs::path(target).filename()).string();
  if (auto r = utils::WriteFile(target, StepDetail(step_id, signal)); !r)
    return utils::Fail(utils::Errorf("failed to write step file: %w", r.error()));
  return {};
}
}  // namespace

utils::Result<void> DebugCoordinator::WriteStepDetailToFile(const std::string& id, const std::string& step_id,
                                                            const model::DebugSignal& signal) const {
  VELK_ASSIGN_OR_RETURN(fs::path dir, GetRunDataDir(id));
  return WriteStepDetailInDir(dir, step_id, signal);
}

utils::Result<void> DebugCoordinator::WriteEventToFile(const std::string& path,
                                                       const model::DebugSignal& signal) const {
  std::string line = EventLine(signal);
  line += '\n';
  {
    std::lock_guard gate(EventsFileGate(path));
    if (auto r = utils::AppendFile(path, line); !r)
      return utils::Fail(utils::Errorf("failed to write event: %w", r.error()));
  }
  WakeSession(signal.task_id);
  return {};
}

utils::Result<std::string> DebugCoordinator::GetStepLogContent(const std::string& id, const std::string& step_id,
                                                               const std::string& run_id) const {
  VELK_ASSIGN_OR_RETURN(fs::path dir, GetRunDataDir(id));
  std::string step = step_id;
  if (step.ends_with(".md")) step.resize(step.size() - 3);
  step = SanitizeLogComponent(step, "");
  if (step.empty()) return utils::Fail("invalid stepID");
  if (auto plain = utils::ReadFile(dir / (step + ".md"))) return *plain;

  std::string run = SanitizeLogComponent(run_id, "");
  std::string prefix = run.empty() ? step + "." : step + "." + run + ".";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return utils::Fail(utils::Error::FromErrno("open " + dir.string(), ec.value()));
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_directory(e)) continue;
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".md") || !name.starts_with(prefix)) continue;
    auto t = entry.last_write_time(e);
    if (e) continue;
    // Files written within one tick of the clock share a time: the later
    // number of the same step and run is the newer.
    if (!best || t > best_time || (t == best_time && entry.path().filename() > best->filename())) {
      best = entry.path();
      best_time = t;
    }
  }
  if (!best) return utils::Fail(utils::Error::FromErrno("open " + (dir / (step + ".md")).string(), ENOENT));
  return utils::ReadFile(*best);
}

std::string DebugCoordinator::ConstructAIMessage(const std::string& id, const model::DebugSignal& s) {
  if (s.type == "task_step_progress")
    return utils::Format("Task Update [%s]: Step '%s' Progress: %d%% (%d/%d)", id, s.step_id, s.percent,
                         s.completed_count, s.total_count);
  std::string out;
  if (!s.step_id.empty()) {
    out = utils::Format("Task Update [%s]: Step '%s' is %s.", id, s.step_id, s.status.Word());
    out += utils::Format("\nStepID: %s", s.step_id);
  } else {
    out = utils::Format("Task Update [%s]: Status is '%s'.", id, s.status.Word());
    out += utils::Format("\nSignalType: TaskLevel (%s)", s.status.Word());
  }
  if (!s.run_id.empty()) out += "\nRunID: " + s.run_id;
  if (!s.output_var.empty()) out += "\nOutput Variable: " + s.output_var;
  if (!s.value.is_null()) out += "\nValue: " + utils::ValueText(s.value);
  if (!s.error.empty()) out += "\nError: " + s.error;
  if (s.IsTaskFinished()) out += "\n(Task Execution Finished)";
  if (!s.step_id.empty())
    out += utils::Format(
        "\n\nFor more detailed DOM snapshot/variables, use tool 'task_debug_get_step_detail' with step_id: '%s'",
        s.step_id);
  if (s.debug_info.is_object()) {
    const auto& d = s.debug_info;
    if (d.contains("currentUrl") && d["currentUrl"].is_string() && !d["currentUrl"].get<std::string>().empty())
      out += "\nCurrent URL: " + d["currentUrl"].get<std::string>();
    if (d.contains("postActionState")) {
      std::string state = utils::DumpJson(d["postActionState"]);
      if (state != "{}" && state != "null") out += "\nState Variables: " + state;
    }
  }
  return out;
}

namespace {

// Cuts of any events file so far: a writer whose file was opened before
// the latest one looks whether its file is still the one at its path.
std::atomic<uint64_t> g_events_cuts{0};

// A line longer than this is no line of ours and names no run.
constexpr size_t kMaxEventLine = 16 << 20;

// The run a line of the events file belongs to, as written (escapes kept),
// without parsing the line: a signal's "runId" comes before its "stepId",
// which every line has, and before any value that could hold such a key
// itself. Empty for a line without a run.
std::string_view RunOfEventLine(std::string_view line) {
  constexpr std::string_view kRun = "\"runId\":\"";
  const size_t run = line.find(kRun);
  if (run == std::string_view::npos) return {};
  if (const size_t step = line.find("\"stepId\":"); step < run) return {};
  const size_t begin = run + kRun.size();
  for (size_t i = begin; i < line.size(); ++i) {
    if (line[i] == '\\')
      ++i;
    else if (line[i] == '"')
      return line.substr(begin, i - begin);
  }
  return {};
}

}  // namespace

std::mutex& EventsFileGate(const std::string& path) {
  static std::array<std::mutex, 32> gates;
  return gates[std::hash<std::string>{}(path) % gates.size()];
}

utils::Result<bool> CutEventsFile(const fs::path& path, int64_t keep) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return utils::Fail(utils::Error::FromErrno("open " + path.string(), errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Where each run's first line begins, in the file's order. Read in
  // blocks: a file from before it was cut may be large.
  std::unordered_set<std::string> runs;
  std::vector<uint64_t> firsts;
  std::string partial;
  uint64_t size = 0, line_start = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(utils::Error::FromErrno("read " + path.string(), errno));
    if (n == 0) break;
    const std::string_view block(buf.data(), static_cast<size_t>(n));
    for (size_t pos = 0; pos < block.size();) {
      const size_t nl = block.find('\n', pos);
      const std::string_view piece = block.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (partial.size() < kMaxEventLine) partial.append(piece.substr(0, kMaxEventLine - partial.size()));
      if (nl == std::string_view::npos) break;
      if (const std::string_view run = RunOfEventLine(partial); !run.empty() && runs.emplace(run).second)
        firsts.push_back(line_start);
      partial.clear();
      line_start = size + nl + 1;
      pos = nl + 1;
    }
    size += static_cast<uint64_t>(n);
  }
  if (keep < 1) keep = 1;
  if (firsts.size() <= static_cast<size_t>(keep)) return false;

  const uint64_t from = firsts[firsts.size() - static_cast<size_t>(keep)];
  std::string tail(static_cast<size_t>(size - from), '\0');
  for (size_t done = 0; done < tail.size();) {
    const ssize_t n = ::pread(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return utils::Fail(utils::Error::FromErrno("read " + path.string(), n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  VELK_TRY(utils::WriteFileAtomic(path, tail, 0644));
  ++g_events_cuts;
  return true;
}

void EventBell::Ring(std::atomic<uint64_t>& marks) {
  {
    std::lock_guard lock(event_mu);
    event_mark = ++marks;
  }
  event_cv.notify_all();
}

namespace {
// Writers of one run's files at once, and the most signals one takes.
constexpr int kDrainJobs = 2;
constexpr size_t kDrainChunk = 256;
}  // namespace

RunFiles::RunFiles(std::string id, fs::path config_dir, std::atomic<uint64_t>& marks,
                   std::function<int64_t()> runs_kept)
    : id_(std::move(id)), config_dir_(std::move(config_dir)), marks_(marks), runs_kept_(std::move(runs_kept)) {}

RunFiles::~RunFiles() { CloseEvents(); }

void RunFiles::CloseEvents() {
  if (events_fd_ >= 0) ::close(events_fd_);
  events_fd_ = -1;
}

bool RunFiles::MakeRunDirLocked(const std::string& run_id) {
  auto dir = RunDataDir(config_dir_, id_);
  if (!dir) {
    dir_.clear();
    return false;
  }
  dir_ = std::move(*dir);
  events_path_ = (dir_ / "debug_events.jsonl").string();
  run_id_ = run_id;
  return true;
}

std::string RunFiles::StepPath(const std::string& step_id, const std::string& run_id, int64_t seq) {
  std::lock_guard lock(state_mu_);
  return dir_.empty() ? std::string() : StepLogPathIn(dir_, step_id, run_id, seq);
}

void RunFiles::Write(model::DebugSignal& signal, int64_t step_seq, std::shared_ptr<EventBell> bell) {
  const bool job = Prepare(signal, step_seq, std::move(bell));
  Drain({.as_job = job, .wait_for_others = true});
}

bool RunFiles::Prepare(model::DebugSignal& signal, int64_t step_seq, std::shared_ptr<EventBell> bell) {
  Work w;
  fs::path dir;
  {
    std::lock_guard lock(state_mu_);
    if ((dir_.empty() || run_id_ != signal.run_id) && !MakeRunDirLocked(signal.run_id)) return false;
    dir = dir_;
    w.events_path = events_path_;
  }
  if (!signal.step_id.empty()) {
    signal.log_file = StepLogPathIn(dir, signal.step_id, signal.run_id, step_seq);
    w.step_path = signal.log_file;
    w.step_text = StepDetail(signal.step_id, signal);
  }
  w.event_line = EventLine(signal);
  w.event_line += '\n';
  w.run_id = signal.run_id;
  w.step_id = signal.step_id;
  w.bell = std::move(bell);
  // Charged to the producer until written, as its other work is.
  w.charge = utils::FlowBudget::Current();
  std::lock_guard lock(pending_mu_);
  pending_.push_back(std::move(w));
  if (jobs_ >= kDrainJobs) return false;
  ++jobs_;
  return true;
}

void RunFiles::Drain(DrainOptions options) {
  for (;;) {
    std::vector<Work> chunk;
    uint64_t seq;
    {
      std::unique_lock lock(pending_mu_);
      if (pending_.empty()) {
        if (options.as_job) --jobs_;
        // The caller's own signal may be in a chunk another writer holds.
        const uint64_t taken = next_take_;
        if (options.wait_for_others) appended_.wait(lock, [&] { return next_append_ >= taken; });
        return;
      }
      // Half of what waits, so that a second writer finds work too.
      const size_t n = std::min<size_t>(kDrainChunk, (pending_.size() + 1) / 2);
      chunk.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        chunk.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      seq = next_take_++;
    }
    WriteChunk(chunk, seq);
  }
}

// The step files first, then the chunk's lines in one append, after the
// chunks taken before it: a line is never read before its step file is
// there, and lines keep the signals' order.
void RunFiles::WriteChunk(std::vector<Work>& chunk, uint64_t seq) {
  bool unproven = false;  // a line without a step file written to prove the folder
  bool remade = false;
  std::string lines;
  std::vector<std::string> runs;  // the chunk's runs, each once
  for (auto& w : chunk) {
    if (!w.run_id.empty() && std::find(runs.begin(), runs.end(), w.run_id) == runs.end()) runs.push_back(w.run_id);
    bool wrote_step = false;
    if (!w.step_path.empty()) {
      auto write = [&]() -> utils::Result<void> {
        if (auto r = utils::WriteFile(w.step_path, w.step_text); !r)
          return utils::Fail(utils::Errorf("failed to write step file: %w", r.error()));
        return {};
      };
      auto r = write();
      // The folder went away under the run (cleared by the user): made
      // again, with a fresh events file.
      if (!r && r.error().Errno() == ENOENT) {
        bool made;
        {
          std::lock_guard lock(state_mu_);
          made = MakeRunDirLocked(w.run_id);
        }
        if (made) {
          remade = true;
          r = write();
        }
      }
      if (!r && !utils::TellDiskFull("step files of runs", r.error()))
        utils::Logf("[DebugCoordinator] Failed to write step detail for task %s step %s: %v", id_, w.step_id,
                    r.error());
      wrote_step = r.has_value();
    }
    unproven = unproven || !wrote_step;
    lines += w.event_line;
  }
  // The setting is read before the turn is taken: nobody waits on it.
  std::optional<int64_t> keep;
  if (NewRuns(runs)) keep = runs_kept_ ? runs_kept_() : store::kDefaultRunsKeptPerTask;
  // The chunk's turn is passed on whatever happens, or the writers after it
  // would wait for ever.
  struct Turn {
    RunFiles& files;
    explicit Turn(RunFiles& f, uint64_t seq) : files(f) {
      std::unique_lock lock(files.pending_mu_);
      files.appended_.wait(lock, [&] { return files.next_append_ == seq; });
    }
    ~Turn() {
      {
        std::lock_guard lock(files.pending_mu_);
        ++files.next_append_;
      }
      files.appended_.notify_all();
    }
  };
  bool appended;
  {
    Turn turn(*this, seq);
    const EventsFile file = remade ? EventsFile::kRemade : unproven ? EventsFile::kMaybeGone : EventsFile::kAsOpen;
    appended = !chunk.empty() && AppendLines(chunk.back(), lines, file, keep);
  }
  if (!appended) return;
  const EventBell* rung = nullptr;
  for (auto& item : chunk) {
    if (!item.bell || item.bell.get() == rung) continue;
    rung = item.bell.get();
    item.bell->Ring(marks_);
  }
}

bool RunFiles::AppendLines(const Work& w, const std::string& lines, EventsFile file, std::optional<int64_t> cut_to) {
  std::lock_guard lock(mu_);
  std::lock_guard gate(EventsFileGate(w.events_path));
  if (file == EventsFile::kRemade) CloseEvents();
  // A cut since the file was opened may have put another in its place;
  // none can come while the gate is held.
  const uint64_t cuts = g_events_cuts.load();
  if (events_fd_ >= 0 && (file == EventsFile::kMaybeGone || cuts != cuts_at_open_)) {
    struct stat st {};
    if (::fstat(events_fd_, &st) != 0 || st.st_nlink == 0) {
      CloseEvents();
      std::lock_guard slock(state_mu_);
      if (!MakeRunDirLocked(w.run_id)) return false;
    } else {
      cuts_at_open_ = cuts;
    }
  }
  const std::string& path = w.events_path;
  if (events_fd_ < 0) {
    cuts_at_open_ = cuts;
    events_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (events_fd_ < 0) {
      auto err = utils::Errorf("failed to write event: %w", utils::Error::FromErrno("open " + path, errno));
      if (!utils::TellDiskFull("step files of runs", err))
        utils::Logf("[DebugCoordinator] Failed to write event to file for task %s: %v", id_, err);
      return false;
    }
  }
  if (auto r = utils::AppendToFd(events_fd_, lines, path); !r) {
    if (!utils::TellDiskFull("step files of runs", r.error()))
      utils::Logf("[DebugCoordinator] Failed to write event to file for task %s: %v", id_,
                  utils::Errorf("failed to write event: %w", r.error()));
    return false;
  }
  if (cut_to) Cut(path, *cut_to);
  return true;
}

bool RunFiles::NewRuns(const std::vector<std::string>& runs) {
  // A few runs of one id may take turns; each is looked at once.
  constexpr size_t kRunsRemembered = 4;
  std::lock_guard lock(pending_mu_);
  bool fresh = false;
  for (const auto& run : runs) {
    if (std::find(runs_seen_.begin(), runs_seen_.end(), run) != runs_seen_.end()) continue;
    runs_seen_.push_back(run);
    if (runs_seen_.size() > kRunsRemembered) runs_seen_.pop_front();
    fresh = true;
  }
  return fresh;
}

void RunFiles::Cut(const std::string& path, int64_t keep) {
  auto cut = CutEventsFile(path, keep);
  if (!cut) {
    if (!utils::TellDiskFull("step files of runs", cut.error()))
      utils::Logf("[DebugCoordinator] Failed to cut the events file of task %s to the runs kept: %v", id_, cut.error());
    return;
  }
  // Ours is the file that was cut away.
  if (*cut) CloseEvents();
}

}  // namespace mcp
