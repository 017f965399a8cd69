// The coordinator's files: the run directory of an id, the events file and
// the step detail files, and the text an agent reads about a signal.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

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
  // Rebuilds the time from whole seconds with a zero fraction, so Format has no part of a second
  // to print, while the offset is carried over unchanged.
  return utils::Time::FromUnix(t.UnixSeconds(), 0, t.OffsetSeconds()).Format();
}

std::string Fenced(const utils::Json& v) { return "```json\n" + utils::DumpJsonIndent(v) + "\n```"; }

// A value that is not an object adds nothing, not even the heading. Without a "context" object the
// section ends after its timestamp.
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

// Builds the whole markdown text in memory, so the file is written in one go. Empty or null fields
// leave out their line, and debug info that is not an object ends the text after the value.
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
    // The Type line is written even for an action without a type, with a null value in its place.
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

// Two ids can give the same name, as just the last path part is kept: "a/b" and "c/b" both become
// "b". Two dots become an underscore, so "a..b" gives "a_b" and ".." gives "_". Blank text, "."
// and text made of separators alone give the fallback.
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

// Makes the directory as well as naming it, so even a caller that just wants to read creates the
// run folder. The id is checked before it is joined to the path, and an empty config_dir is looked
// up anew on each call.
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

// Step "login" of run "r1" with number 7 gives login.r1.000007.md. The zeros make the order of
// names match the order of numbers up to 999999, which GetStepLogContent relies on when two files
// share a time. Longer and negative numbers are written unpadded.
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
// Uses the signal's log_file when it has one, else the plain name made of the step id, which is
// the name GetStepLogContent tries first.
utils::Result<void> WriteStepDetailInDir(const fs::path& dir, const std::string& step_id,
                                         const model::DebugSignal& signal) {
  std::string target = signal.log_file;
  if (target.empty()) target = (dir / (SanitizeLogComponent(step_id, "step") + ".md")).string();
  const std::string prefix = dir.string() + "/";
  // A target that does not begin with this directory keeps just its last part: /other/a.md is
  // written as a.md in here.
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
  std::string line = BoundedEventLine(signal);
  if (line.empty()) return utils::Fail("failed to serialize event: too long");
  line += '\n';
  // No step file was written just before to show that the folder is still there, hence kMaybeGone.
  if (auto r = events_files_.Get(path)->Append(line, EventsFile::Folder::kMaybeGone); !r)
    return utils::Fail(utils::Errorf("failed to write event: %w", r.error()));
  // Pollers are woken after the append, so the line is in the file by the time they read it.
  WakeSession(signal.task_id);
  return {};
}

// Looks for the plain step file first, whatever run was asked for, then for the newest numbered
// file of the step. An empty run id accepts the files of any run.
utils::Result<std::string> DebugCoordinator::GetStepLogContent(const std::string& id, const std::string& step_id,
                                                               const std::string& run_id) const {
  VELK_ASSIGN_OR_RETURN(fs::path dir, GetRunDataDir(id));
  std::string step = step_id;
  // The caller may pass a file name in place of an id: "login.md" is looked up as "login".
  if (step.ends_with(".md")) step.resize(step.size() - 3);
  step = SanitizeLogComponent(step, "");
  if (step.empty()) return utils::Fail("invalid stepID");
  if (auto plain = utils::ReadFile(dir / (step + ".md"))) return *plain;

  std::string run = SanitizeLogComponent(run_id, "");
  // The closing dot keeps step "s1" from matching the files of step "s10".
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
    // A file whose time cannot be read, such as one removed since the listing, is passed over and
    // does not fail the whole lookup.
    if (e) continue;
    // Files written within one tick of the clock share a time: the later
    // number of the same step and run is the newer.
    if (!best || t > best_time || (t == best_time && entry.path().filename() > best->filename())) {
      best = entry.path();
      best_time = t;
    }
  }
  // Carries ENOENT and the plain file's path, so the caller sees an ordinary missing-file error.
  if (!best) return utils::Fail(utils::Error::FromErrno("open " + (dir / (step + ".md")).string(), ENOENT));
  return utils::ReadFile(*best);
}

// A progress signal gives one short line, such as "Step 's1' Progress: 40% (2/5)", and skips all
// the rest. Other signals get a headline for the step, or for the task when the step id is empty,
// followed by the fields that are set.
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
      // An empty object or null would tell the agent nothing, so the dumped text is compared with
      // both.
      if (state != "{}" && state != "null") out += "\nState Variables: " + state;
    }
  }
  return out;
}

void EventBell::Ring(std::atomic<uint64_t>& marks) {
  {
    std::lock_guard lock(event_mu);
    // The mark changes under event_mu, so a waiter that tests it under the same lock cannot miss
    // the change between its test and its sleep. Bells that share the counter get different,
    // growing marks.
    event_mark = ++marks;
  }
  event_cv.notify_all();
}

namespace {
// Writers of one run's files at once, and the most signals one takes.
constexpr int kDrainJobs = 2;
constexpr size_t kDrainChunk = 256;
}  // namespace

// The counter of marks is held by reference and must outlive this object. No folder is made here;
// the first Prepare does that.
RunFiles::RunFiles(std::string id, fs::path config_dir, std::atomic<uint64_t>& marks, EventsFiles& events_files,
                   std::function<int64_t()> runs_kept)
    : id_(std::move(id)),
      config_dir_(std::move(config_dir)),
      marks_(marks),
      events_files_(events_files),
      runs_kept_(std::move(runs_kept)) {}

RunFiles::~RunFiles() = default;

// The caller holds state_mu_. A failure clears dir_, which makes the next Prepare try again;
// run_id_ changes on success alone.
bool RunFiles::MakeRunDirLocked(const std::string& run_id) {
  auto dir = RunDataDir(config_dir_, id_);
  if (!dir) {
    dir_.clear();
    return false;
  }
  dir_ = std::move(*dir);
  // The events file's owner is kept while the path stays the same and replaced when the
  // configuration folder has moved.
  if (std::string path = EventsFileIn(dir_).string(); !events_ || events_->path() != path)
    events_ = events_files_.Get(path);
  run_id_ = run_id;
  return true;
}

// Gives an empty path until a run directory has been made, and does not make one itself.
std::string RunFiles::StepPath(const std::string& step_id, const std::string& run_id, int64_t seq) {
  std::lock_guard lock(state_mu_);
  return dir_.empty() ? std::string() : StepLogPathIn(dir_, step_id, run_id, seq);
}

// Returns once the signal's own line has had its turn at the events file, even if another writer
// took it from the queue. A false from Prepare still leads to a drain, just one that holds no job
// slot.
void RunFiles::Write(model::DebugSignal& signal, int64_t step_seq, std::shared_ptr<EventBell> bell) {
  const bool job = Prepare(signal, step_seq, std::move(bell));
  Drain({.as_job = job, .wait_for_others = true});
}

// True means a job slot is already counted for the caller, who must then run Drain with as_job
// set, or the slot is lost. False means that enough jobs are running, or that no directory could
// be made and nothing was queued.
bool RunFiles::Prepare(model::DebugSignal& signal, int64_t step_seq, std::shared_ptr<EventBell> bell) {
  Work w;
  fs::path dir;
  {
    std::lock_guard lock(state_mu_);
    if ((dir_.empty() || run_id_ != signal.run_id) && !MakeRunDirLocked(signal.run_id)) return false;
    dir = dir_;
  }
  if (!signal.step_id.empty()) {
    // The path is set before the event line is built, since that line is made from the same
    // signal.
    signal.log_file = StepLogPathIn(dir, signal.step_id, signal.run_id, step_seq);
    w.step_path = signal.log_file;
    w.step_text = StepDetail(signal.step_id, signal);
  }
  size_t dropped = 0;
  w.event_line = BoundedEventLine(signal, &dropped);
  if (dropped > 0)
    utils::Logf("[DebugCoordinator] Event of task %s step %s left out of its events file: %d bytes, the limit is %d",
                id_, signal.step_id, dropped, model::kMaxEventLineBytes);
  if (!w.event_line.empty()) w.event_line += '\n';
  w.run_id = signal.run_id;
  w.step_id = signal.step_id;
  w.bell = std::move(bell);
  // Charged to the producer until written, as its other work is.
  w.charge = utils::FlowBudget::Current();
  // Queueing and the look at jobs_ share one lock. A job gives up its slot under this lock and
  // only on an empty queue, so either a running job finds this entry or the freed slot is seen
  // here.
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
        // The slot is given back under the lock that showed the queue empty, so no entry can slip
        // in between.
        if (options.as_job) --jobs_;
        // The caller's own signal may be in a chunk another writer holds.
        const uint64_t taken = next_take_;
        // If next_take_ is 5, the chunks up to number 4 are handed out, and the wait lasts until
        // next_append_ reaches 5. Chunks taken later are not waited for.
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
      // Numbered under the lock that took the entries, so the numbers follow the queue's order.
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
    // The line goes out even when its step file could not be written.
    lines += w.event_line;
  }
  // The setting is read before the turn is taken: nobody waits on it.
  std::optional<int64_t> keep;
  // The limit is looked up just for a chunk that brings a run not seen lately; otherwise keep
  // stays unset and the file is not cut.
  if (NewRuns(runs)) keep = runs_kept_ ? runs_kept_() : store::kDefaultRunsKeptPerTask;
  // The chunk's turn is passed on whatever happens, or the writers after it
  // would wait for ever.
  struct Turn {
    RunFiles& files;
    explicit Turn(RunFiles& f, uint64_t seq) : files(f) {
      std::unique_lock lock(files.pending_mu_);
      // Chunk 3 sleeps here until chunk 2 has moved next_append_ to 3. Step files can thus be
      // written side by side while the appends go one by one.
      files.appended_.wait(lock, [&] { return files.next_append_ == seq; });
    }
    ~Turn() {
      {
        std::lock_guard lock(files.pending_mu_);
        ++files.next_append_;
      }
      // All are woken because each waits for its own number; waking a single one might pick a
      // writer whose turn has not come.
      files.appended_.notify_all();
    }
  };
  bool appended;
  {
    Turn turn(*this, seq);
    using Folder = EventsFile::Folder;
    // A remade folder outranks the doubt of a line without a step file, because the events file
    // has to be started afresh.
    const Folder folder = remade ? Folder::kRemade : unproven ? Folder::kMaybeGone : Folder::kAsBefore;
    appended = !chunk.empty() && AppendLines(chunk.back(), lines, folder, keep);
  }
  // Without new lines in the file there is nothing for a poller to read, so no bell rings.
  if (!appended) return;
  const EventBell* rung = nullptr;
  for (auto& item : chunk) {
    // Skips a bell that equals the last one rung, so a chunk of one session rings once. With the
    // bells A, A, B, A it rings A, B, A, which costs a spare wake-up and no more.
    if (!item.bell || item.bell.get() == rung) continue;
    rung = item.bell.get();
    item.bell->Ring(marks_);
  }
}

// Called while the chunk's turn is held, so the writers of this object do not append or cut at the
// same time. The result tells whether the lines were written; a failed cut is logged and still
// returns true.
bool RunFiles::AppendLines(const Work& w, const std::string& lines, EventsFile::Folder folder,
                           std::optional<int64_t> cut_to) {
  std::shared_ptr<EventsFile> file;
  {
    std::lock_guard lock(state_mu_);
    // Taking a shared pointer under the lock lets the file work run without state_mu_ and keeps
    // the owner alive if events_ is replaced meanwhile.
    file = events_;
  }
  if (!file) return false;
  auto r = file->Append(lines, folder);
  // The folder went away with no step file to notice: made again.
  if (!r && r.error().Errno() == ENOENT) {
    {
      std::lock_guard lock(state_mu_);
      if (!MakeRunDirLocked(w.run_id)) return false;
      // Read again because making the folder may have switched to another events file.
      file = events_;
    }
    r = file->Append(lines, EventsFile::Folder::kRemade);
  }
  if (!r) {
    if (!utils::TellDiskFull("step files of runs", r.error()))
      utils::Logf("[DebugCoordinator] Failed to write event to file for task %s: %v", id_,
                  utils::Errorf("failed to write event: %w", r.error()));
    return false;
  }
  if (!cut_to) return true;
  // The cut follows the append, so the lines just written are already there when the runs are cut.
  if (auto cut = file->CutTo(*cut_to); !cut && !utils::TellDiskFull("step files of runs", cut.error()))
    utils::Logf("[DebugCoordinator] Failed to cut the events file of task %s to the runs kept: %v", id_, cut.error());
  return true;
}

// Says whether at least one of the runs is missing from the short memory, and remembers those that
// were. The oldest entry goes first, even if seen again since: after r1 to r5, r1 counts as new
// once more, which leads to one more cut.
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

}  // namespace mcp
