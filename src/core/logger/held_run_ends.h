// Run ends a full disk refused. Each reads as ended at once (the readers of
// runs lay it over the stored row) and is stored as soon as a write goes
// through again. They are kept in room set aside while the disk had some,
// so a quit loses none: the next start stores them before anything judges
// the runs a quit left open. The task logger holds task runs' ends here,
// the workflow log its workflow runs' and node runs' ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "core/model/run_status.h"
#include "core/model/sentence.h"
#include "utils/reserved_file.h"
#include "utils/time.h"

namespace logger {

// The kinds of run whose end is held.
inline constexpr std::string_view kTaskEnd = "task";
inline constexpr std::string_view kWorkflowEnd = "workflow";
inline constexpr std::string_view kNodeEnd = "node";

// One held end, as the held-ends file keeps it (one table of keys reads and
// writes it).
struct HeldEnd {
  std::string kind;  // one of the kinds above; none (files of older versions) is a task's
  std::string run_id;
  model::RecordedStatus status;
  std::string error;
  std::vector<model::Sentence> sentences;
  utils::Time at;            // when it ended; zero for a node run whose start alone is held
  std::string last_node_id;  // a workflow run's
  std::string output;        // compact JSON; empty when none is held (the stored one stays)
  // A node run whose start was refused as well, so that its row is made
  // whole: which run and node it belongs to and when it started.
  std::string root_run_id;
  std::string node_id;
  std::string task_id;
  utils::Time started;  // zero: its row was stored at its start

  bool operator==(const HeldEnd&) const = default;
};

// The file's text for `ends`, those first in the list first; what does not
// fit `capacity` bytes is left out and counted in `left_out`. Errors are cut
// to kHeldErrorBytes each.
std::string FormatHeldEnds(const std::vector<HeldEnd>& ends, size_t capacity, size_t* left_out = nullptr);
// The ends a file's text holds; entries it can't read are skipped. Fails
// only when the text is not a list.
utils::Result<std::vector<HeldEnd>> ParseHeldEnds(std::string_view text);

// The row a held node end makes when its start was refused too (`started`
// set): what its node-runs list shows and what is stored.
db::WorkflowNodeExecution HeldNodeRow(const HeldEnd& end);

inline constexpr size_t kHeldEndsBytes = 64 * 1024;  // room for a few hundred ends
inline constexpr size_t kHeldErrorBytes = 512;

class HeldRunEnds {
 public:
  struct Options {
    // While ends are held: how often they are tried again.
    std::chrono::milliseconds retry_every{2'000};
  };

  // `file` empty: ends are held in memory only. Ends a previous process
  // left in the file are stored here, before the constructor returns. Without
  // a database nothing is ever stored.
  HeldRunEnds(std::shared_ptr<db::Database> db, std::filesystem::path file)
      : HeldRunEnds(std::move(db), std::move(file), Options{}) {}
  HeldRunEnds(std::shared_ptr<db::Database> db, std::filesystem::path file, Options options);
  // Tries once more, then stops trying.
  ~HeldRunEnds();
  HeldRunEnds(const HeldRunEnds&) = delete;
  HeldRunEnds& operator=(const HeldRunEnds&) = delete;

  // Why no room could be set aside at start, so that held ends would not
  // outlive a quit; empty when it was, or when no file was asked for.
  const std::string& ReserveProblem() const { return reserve_problem_; }
  const std::filesystem::path& file() const { return file_; }

  // Holds `end` in place of an earlier one of the same run, and tries to
  // store it every retry_every until it is stored.
  void Hold(HeldEnd end);
  // Asks for a try now (a write went through, so space may be back).
  void StoreSoon();
  // The held end of one run, if any.
  std::optional<HeldEnd> Find(std::string_view kind, const std::string& run_id) const;
  // The held ends of one kind by run id, for readers to lay over rows.
  std::map<std::string, HeldEnd> Held(std::string_view kind) const;
  bool Empty() const { return count_.load() == 0; }

 private:
  struct Slot {
    HeldEnd end;
    uint64_t seq = 0;   // tells a newer end of the same run from this one
    bool told = false;  // that a try to store it failed
  };
  using Key = std::pair<std::string, std::string>;  // kind, run id

  // One pass over every held end; those stored are let go.
  void StoreHeld();
  utils::Result<void> Store(db::Conn& c, const HeldEnd& end);
  // The held ends into the file, serialised and written outside mu_ by
  // one thread at a time.
  void Keep();
  void RetryLoop();

  std::shared_ptr<db::Database> db_;
  const std::filesystem::path file_;
  const Options options_;
  std::string reserve_problem_;

  // Never held while the database or the file is used, nor with another
  // lock.
  mutable std::mutex mu_;  // over held_, next_seq_, version_, written_version_, writing_
  std::map<Key, Slot> held_;
  uint64_t next_seq_ = 0;
  uint64_t version_ = 0;  // of held_, bumped at each change
  uint64_t written_version_ = 0;
  bool writing_ = false;  // a thread is writing the file: only it uses reserve_
  std::atomic<size_t> count_{0};

  std::optional<utils::ReservedFile> reserve_;
  bool told_overflow_ = false;  // by the writing thread

  std::mutex store_mu_;  // one store pass at a time; taken before mu_

  std::mutex worker_mu_;
  std::condition_variable worker_cv_;
  bool poked_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace logger
