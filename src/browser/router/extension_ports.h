// The smaller services the router hands extension requests to: the
// recorder, the task files, the clipboard, the cloud's REST client and the
// recording control of the task dispatch. Each may be missing; the router
// then answers with a fixed "not initialized" text.
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace browser {

class RecordedActionHandler {
 public:
  virtual ~RecordedActionHandler() = default;
  // Queues one recorded message (JSON text) without waiting; fails when the
  // queue is full.
  virtual utils::Result<void> HandleRecordedAction(std::string message) = 0;
};

// Files a task produces in the browser. The first two return the reply's
// data ({"path": ...}) or the error text to reply with.
class ExtensionFiles {
 public:
  virtual ~ExtensionFiles() = default;
  virtual utils::Result<utils::Json> SaveFile(const utils::Json& message) = 0;
  virtual utils::Result<utils::Json> MigrateDownloadedFile(const utils::Json& message) = 0;
  // The step's output variable as a file; failures are only logged.
  virtual void WriteOutputVarFile(const utils::Json& message) = 0;
  // Run `run_id` of the task ended: the step files of its runs past the
  // user's limit go, oldest first, that run counted as the newest. May take
  // a while on a large folder.
  virtual void PruneRunFiles(const std::string& task_id, const std::string& run_id) {
    (void)task_id;
    (void)run_id;
  }
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // ErrorKind::kNotExist when the clipboard holds no text.
  virtual utils::Result<std::string> GetClipboard() = 0;
  virtual utils::Result<void> SetClipboard(const std::string& text) = 0;
  virtual utils::Result<void> SetClipboardFiles(const std::vector<std::string>& paths) = 0;
};

class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // GET on the cloud service; the envelope's `data` on success.
  virtual utils::Result<utils::Json> Get(const std::string& path) = 0;
};

class RecordingControl {
 public:
  virtual ~RecordingControl() = default;
  // Sends "stop_recording" to the extension recording the task.
  virtual utils::Result<void> StopRecording(const std::string& task_id, const std::string& plugin_name) = 0;
};

}  // namespace browser
