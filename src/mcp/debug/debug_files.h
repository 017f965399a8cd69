// The files of a debugged id's runs: the run folder, the step detail files
// and the events file, written in the order the signals came.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/debug/events_file.h"
#include "mcp/debug/signal_json.h"
#include "utils/error.h"
#include "utils/flow_budget.h"

namespace mcp {

// Pollers of an id's events wait here for a mark past the one they saw
// before reading, so an event that lands between their read and their wait
// still wakes them.
struct EventBell {
  std::mutex event_mu;
  std::condition_variable_any event_cv;
  uint64_t event_mark = 0;
  bool ended = false;

  // Marks come from one counter for all bells, so a bell that replaced the
  // one a poller saw still counts as newer.
  void Ring(std::atomic<uint64_t>& marks);
};

// <config>/work/data/<id>/run, made when missing; an empty config folder is
// the configuration folder, looked up at each call.
utils::Result<std::filesystem::path> RunDataDir(const std::filesystem::path& config_dir, const std::string& id);
// <dir>/<step>.<run>.<seq, six digits>.md, both names made safe.
std::string StepLogPathIn(const std::filesystem::path& dir, const std::string& step_id, const std::string& run_id,
                          int64_t seq);

// One id's run folder, made once per run, and its events file, kept open for
// appending by its owner until the last holder lets go, and cut to the runs
// kept when a run it has not seen before comes. Signals are rendered in their
// order by whoever delivers them and queued here; the files are written from
// the queue by the deliverer itself or by later jobs, so the rendering and
// the disk work of a busy run overlap. Writers take the queue in chunks and
// write their step files side by side, but append their chunks' lines in
// the order taken.
class RunFiles {
 public:
  RunFiles(std::string id, std::filesystem::path config_dir, std::atomic<uint64_t>& marks, EventsFiles& events_files,
           std::function<int64_t()> runs_kept);
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  // Renders the signal's files (setting its LogFile) and queues them; true
  // when the caller must see to a Drain as a job. `bell` rings once the
  // line is in.
  bool Prepare(model::DebugSignal& signal, int64_t step_seq, std::shared_ptr<EventBell> bell);
  struct DrainOptions {
    bool as_job = false;           // gives the job's place (Prepare's true) back
    bool wait_for_others = false;  // also waits for the chunks other writers hold
  };
  // Writes what is queued until the queue is empty. A deliverer's own
  // signal may be in another writer's chunk: waiting for those tells it
  // the line is in.
  void Drain(DrainOptions options);
  // Prepare and the Drain that follows, on the caller's thread.
  void Write(model::DebugSignal& signal, int64_t step_seq, std::shared_ptr<EventBell> bell);
  // The step file's path in the folder made for the run; empty before.
  std::string StepPath(const std::string& step_id, const std::string& run_id, int64_t seq);

  uint64_t last_use_ = 0;  // the coordinator's, under its lock

 private:
  struct Work {
    std::string run_id, step_id;
    std::string step_path, step_text;  // no path: no step file
    std::string event_line;
    std::shared_ptr<EventBell> bell;
    utils::FlowBudget::Ticket charge;
  };

  bool MakeRunDirLocked(const std::string& run_id);
  void WriteChunk(std::vector<Work>& chunk, uint64_t seq);
  // `folder`: what the chunk's writing learned of the run folder (a step
  // file written proves it is there). `cut_to`: after the append, the file
  // is cut to that many runs.
  bool AppendLines(const Work& last, const std::string& lines, EventsFile::Folder folder,
                   std::optional<int64_t> cut_to);
  // Whether `runs` holds one not seen before; all are seen afterwards.
  bool NewRuns(const std::vector<std::string>& runs);

  const std::string id_;
  const std::filesystem::path config_dir_;
  std::atomic<uint64_t>& marks_;
  EventsFiles& events_files_;
  const std::function<int64_t()> runs_kept_;

  std::mutex state_mu_;  // over the three below
  std::string run_id_;
  std::filesystem::path dir_;  // empty until made for runId_
  std::shared_ptr<EventsFile> events_;
  std::mutex pending_mu_;             // over the members below
  std::condition_variable appended_;  // nextAppend_ moved on
  std::deque<Work> pending_;
  uint64_t next_take_ = 0, next_append_ = 0;  // chunks taken, chunks appended
  int jobs_ = 0;                              // drain jobs on their way or running
  std::deque<std::string> runs_seen_;         // the last few runs the file was cut for
};

}  // namespace mcp
