// RecorderService: keeps what the user records in the browser. The router
// hands over each "record" and "batch_record" message; a bounded queue
// decouples the WebSocket readers from one worker that stores each message
// as a file in the task's record folder of the work folder (material for
// generating steps) and tells the UI how many recordings the task has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/router/extension_ports.h"
#include "utils/error.h"
#include "utils/json.h"

namespace eventbus {
class EventBus;
}  // namespace eventbus

namespace browser {

struct TargetSignature {
  std::string tag_name, id, class_name, name, inner_text;
};

struct RecordedActionContext {
  std::string page_url, page_title;
  TargetSignature target_signature;
};

struct RecordedAction {
  std::string type;
  utils::Json payload;  // an object, or null
  std::string comment, label, description;
};

struct RecordedActionDetail {
  std::string step_id;
  int64_t sequence = 0;
  int64_t timestamp = 0;  // milliseconds
  std::string type;
  RecordedAction action;
  RecordedActionContext context;
};

struct BatchRecordedAction {
  std::string type;
  std::string task_id;
  std::string session_id;
  std::vector<RecordedActionDetail> actions;
};

utils::Result<void> ReadJson(const utils::Json& v, TargetSignature& out);
utils::Result<void> ReadJson(const utils::Json& v, RecordedActionContext& out);
utils::Result<void> ReadJson(const utils::Json& v, RecordedAction& out);
utils::Result<void> ReadJson(const utils::Json& v, RecordedActionDetail& out);
utils::Result<void> ReadJson(const utils::Json& v, BatchRecordedAction& out);

// The batch a message stands for: the message itself, or a single action
// wrapped as a batch of its own ("generated-" and "session-" plus its step
// id). Fails with the batch decoding's error when neither reads.
utils::Result<BatchRecordedAction> DecodeRecording(std::string_view message);

struct RecorderOptions {
  // Holds work/data/<task>/record; empty means the configuration folder,
  // looked up at each save.
  std::filesystem::path config_dir;
  eventbus::EventBus* bus = nullptr;  // null: the process-wide bus
  size_t queue_capacity = 100;
  // False holds the worker back until Start (tests fill the queue so).
  bool start_worker = true;
};

class RecorderService : public RecordedActionHandler {
 public:
  explicit RecorderService(RecorderOptions options = {});
  // Ends the worker after the message in hand; queued messages are lost.
  ~RecorderService() override;
  RecorderService(const RecorderService&) = delete;
  RecorderService& operator=(const RecorderService&) = delete;

  void Start();

  // Never waits: a full queue refuses the message with "Recording service
  // task queue is full, discarding task".
  utils::Result<void> HandleRecordedAction(std::string message) override;

  // Stores one message of the task as <ms>.json (a later free millisecond
  // when that name is taken) and returns the file.
  utils::Result<std::filesystem::path> SaveMessage(const std::string& task_id, std::string_view message);

 private:
  void Worker();
  void Process(const std::string& message);
  std::shared_ptr<std::mutex> TaskLock(const std::string& task_id);

  const RecorderOptions options_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> task_queue_;
  bool stopping_ = false;
  bool started_ = false;

  std::mutex locks_guard_;
  std::map<std::string, std::shared_ptr<std::mutex>> file_locks_;

  std::thread worker_;  // last: started once the members above exist
};

}  // namespace browser
