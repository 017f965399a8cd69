/*
 * Stores recording messages as files, one per message, and publishes how many a task has.
 * HandleRecordedAction puts the raw text in a bounded queue, from which a single thread in Worker
 * takes it in order of arrival. Process decodes it only to check that it has actions and a usable
 * task id; SaveMessage then writes the text as it came, not the decoded form. queue_mu_ guards the
 * queue and the start and stop flags, while a mutex per task serializes saves into one folder.
 */
#include "browser/recorder/recorder_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/config/config.h"
#include "core/eventbus/bus.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_fields.h"
#include "utils/log.h"
#include "utils/thread_start.h"
#include "utils/time.h"

namespace browser {

using utils::Errorf;
using utils::Fail;
using utils::Json;
using utils::Result;
namespace fs = std::filesystem;

namespace {

constexpr const char* kQueueFull = "Recording service task queue is full, discarding task";

// Task ids name a folder: one plain element, and no colon either.
bool UsableTaskID(std::string_view id) {
  // The id becomes part of a path in SaveMessage, which checks it again because it can be called
  // without going through Process.
  return utils::IsPlainPathElement(id) && id.find(':') == std::string_view::npos;
}

void Warn(std::string_view text) { utils::Logf("[RecorderService] ⚠️ %s", text); }

}  // namespace

namespace {

using namespace utils::field;

// These tables pair each JSON key with the member it fills, and the ReadJson overloads below read
// through them. The keys are the message format: renaming a member is harmless, changing a key is
// not.
constexpr utils::JsonFields kSignatureFields{"TargetSignature",
                                             Put("tagName", &TargetSignature::tag_name),
                                             Put("id", &TargetSignature::id),
                                             Put("className", &TargetSignature::class_name),
                                             Put("name", &TargetSignature::name),
                                             Put("innerText", &TargetSignature::inner_text)};
constexpr utils::JsonFields kContextFields{"RecordedActionContext", Put("pageUrl", &RecordedActionContext::page_url),
                                           Put("pageTitle", &RecordedActionContext::page_title),
                                           Put("targetSignature", &RecordedActionContext::target_signature)};
constexpr utils::JsonFields kActionFields{"RecordedAction",
                                          Put("type", &RecordedAction::type),
                                          Object("payload", &RecordedAction::payload),
                                          Put("comment", &RecordedAction::comment),
                                          Put("label", &RecordedAction::label),
                                          Put("description", &RecordedAction::description)};
constexpr utils::JsonFields kDetailFields{"RecordedActionDetail",
                                          Put("stepId", &RecordedActionDetail::step_id),
                                          Put("sequence", &RecordedActionDetail::sequence),
                                          Put("timestamp", &RecordedActionDetail::timestamp),
                                          Put("type", &RecordedActionDetail::type),
                                          Put("action", &RecordedActionDetail::action),
                                          Put("context", &RecordedActionDetail::context)};
constexpr utils::JsonFields kBatchFields{
    "BatchRecordedAction", Put("type", &BatchRecordedAction::type), Put("taskId", &BatchRecordedAction::task_id),
    Put("sessionId", &BatchRecordedAction::session_id), Put("actions", &BatchRecordedAction::actions)};

}  // namespace

Result<void> ReadJson(const Json& v, TargetSignature& out) { return kSignatureFields.Read(v, out); }
Result<void> ReadJson(const Json& v, RecordedActionContext& out) { return kContextFields.Read(v, out); }
Result<void> ReadJson(const Json& v, RecordedAction& out) { return kActionFields.Read(v, out); }
Result<void> ReadJson(const Json& v, RecordedActionDetail& out) { return kDetailFields.Read(v, out); }
Result<void> ReadJson(const Json& v, BatchRecordedAction& out) { return kBatchFields.Read(v, out); }

// A message that reads as a batch is never tried as a single action. Otherwise an action with the
// step id "7" becomes a batch for task "generated-7" and session "session-7".
Result<BatchRecordedAction> DecodeRecording(std::string_view message) {
  auto parsed = utils::ParseJson(message);
  if (!parsed) return std::unexpected(parsed.error());
  BatchRecordedAction batch;
  auto first = ReadJson(*parsed, batch);
  if (first) return batch;

  RecordedActionDetail single;
  // When both readings fail, the batch's error is returned, not the single action's.
  if (!ReadJson(*parsed, single)) return std::unexpected(first.error());
  BatchRecordedAction wrapped;
  wrapped.type = "batch_record";
  // Both ids are built before single is moved into the list, which may leave its step_id empty.
  wrapped.task_id = "generated-" + single.step_id;
  wrapped.session_id = "session-" + single.step_id;
  wrapped.actions.push_back(std::move(single));
  return wrapped;
}

// The worker may start here because all the members it uses have been constructed by the time the
// body runs.
RecorderService::RecorderService(RecorderOptions options) : options_(std::move(options)) {
  if (options_.start_worker) Start();
}

RecorderService::~RecorderService() {
  {
    // The flag is set under the lock so that the worker cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Further calls do nothing once the worker runs or shutdown has begun. If the thread cannot be
// started, started_ stays false and a later call tries again; until then messages gather up to the
// capacity.
void RecorderService::Start() {
  std::lock_guard lock(queue_mu_);
  if (started_ || stopping_) return;
  auto worker = utils::StartThread("recorder", [this] { Worker(); });
  if (!worker) {
    utils::Logf("[RecorderService] recorded steps will not be processed: %v", worker.error());
    return;
  }
  started_ = true;
  worker_ = std::move(*worker);
}

Result<void> RecorderService::HandleRecordedAction(std::string message) {
  utils::Log("[RecorderService] Recording message received, adding to queue...");
  {
    std::lock_guard lock(queue_mu_);
    // Only waiting messages count, as the one in hand has left the queue. With the default
    // capacity of 100, a message arriving while 100 wait is refused and its caller gets the error.
    if (task_queue_.size() >= options_.queue_capacity) {
      Warn(kQueueFull);
      return Fail(kQueueFull);
    }
    task_queue_.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken worker does not run straight into it.
  queue_cv_.notify_one();
  return {};
}

void RecorderService::Worker() {
  for (;;) {
    std::string message;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !task_queue_.empty(); });
      // Tested before the queue is touched: stopping wins over waiting messages, and past this
      // point the queue is known to hold one.
      if (stopping_) return;
      // Moved out so that the lock is free during the slow file work and callers can go on
      // queueing.
      message = std::move(task_queue_.front());
      task_queue_.pop_front();
    }
    // An exception leaving a thread's function would end the whole program; caught here, it costs
    // one message and the loop goes on.
    try {
      Process(message);
    } catch (const std::exception& e) {
      Warn(utils::Format("recording message dropped: %v", e.what()));
    }
  }
}

void RecorderService::Process(const std::string& message) {
  auto batch = DecodeRecording(message);
  if (!batch) {
    Warn(utils::Format("failed to parse recording task: %v", batch.error()));
    return;
  }
  if (batch->actions.empty()) {
    Warn("no actions in task");
    return;
  }
  if (!UsableTaskID(batch->task_id)) {
    Warn(utils::Format("invalid task id %q, recording message dropped", batch->task_id));
    return;
  }
  // A failed save is only logged, since the caller of HandleRecordedAction got its answer when the
  // message was queued.
  if (auto r = SaveMessage(batch->task_id, message); !r)
    Warn(utils::Format("failed to save recording message to file: %v", r.error()));
}

// locks_guard_ is held just for the lookup, so a save for one task does not hold up another. The
// first call for a task finds a null pointer and creates the mutex.
std::shared_ptr<std::mutex> RecorderService::TaskLock(const std::string& task_id) {
  std::lock_guard lock(locks_guard_);
  auto& m = file_locks_[task_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<fs::path> RecorderService::SaveMessage(const std::string& task_id, std::string_view message) {
  if (!UsableTaskID(task_id)) return Fail(utils::Format("invalid task id: %s", task_id), utils::ErrorKind::kInvalid);
  fs::path base = options_.config_dir;
  if (base.empty()) {
    auto dir = config::GetAppConfigDir();
    if (!dir) return Fail(Errorf("failed to get config directory: %w", dir.error()));
    base = *dir;
  }
  const fs::path dir = base / "work" / "data" / task_id / "record";
  if (auto r = utils::MakeDirs(dir, 0755); !r) return Fail(Errorf("failed to create data directory: %w", r.error()));

  // Held until the function returns, across writing, counting and publishing, so saves of one task
  // through this object publish their counts in the order they were made.
  auto task_lock = TaskLock(task_id);
  std::lock_guard lock(*task_lock);

  // Names are the time in milliseconds; a name already taken (two messages
  // in one millisecond, or a clock set back) moves on to the next one
  // instead of overwriting a recording.
  int64_t ms = utils::NowMillis();
  fs::path file;
  int fd = -1;
  // For example, if the clock gives 1000 while 1000.json and 1001.json exist, the message goes to
  // 1002.json. Any error other than a taken name ends the search.
  for (;; ++ms) {
    file = dir / utils::Format("%d.json", ms);
    // O_EXCL makes the test for a free name and its creation one step, and a symbolic link of that
    // name counts as taken too.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno != EEXIST)
      return Fail(
          Errorf("failed to write recording message: %w", utils::Error::FromErrno("open " + file.string(), errno)));
  }
  // write may accept only part of the data: if it takes 6 of 10 bytes, off becomes 6 and the next
  // call sends the other 4.
  size_t off = 0;
  while (off < message.size()) {
    ssize_t n = ::write(fd, message.data() + off, message.size() - off);
    // A signal interrupted the call before anything was written, so the same piece is sent again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno. The partial file is removed so
      // that it is not counted as a recording.
      int err = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return Fail(
          Errorf("failed to write recording message: %w", utils::Error::FromErrno("write " + file.string(), err)));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also discards the
  // file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(file.c_str());
    return Fail(
        Errorf("failed to write recording message: %w", utils::Error::FromErrno("close " + file.string(), err)));
  }
  utils::Logf("[RecorderService] Recording message written to: %s", file.string());

  // The folder is counted afresh each time, so the number includes recordings from earlier runs of
  // the program and follows deletions. The error_code forms keep a failing listing from throwing.
  std::error_code ec;
  int64_t count = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    if (it->path().filename().string().ends_with(".json")) ++count;
  }
  // The message is already stored, so a failed count does not fail the save; the file is returned
  // and only the event is left out.
  if (ec) {
    Warn(utils::Format("failed to count recording files: %v", utils::Error(ec.message())));
    return file;
  }
  (options_.bus ? *options_.bus : eventbus::GetInstance())
      .Publish("record-count-update", Json{{"taskId", task_id}, {"count", count}});
  utils::Logf("[RecorderService] record-count-update event sent: %d", count);
  return file;
}

}  // namespace browser
