// What the task service, the task dispatch and the finisher hold of the task
// logger: run records, step logs and the live figures of extension clients.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/db/records.h"
#include "core/logger/task_records.h"
#include "utils/error.h"
#include "utils/json.h"

namespace logger {

class TaskLoggerInterface {
 public:
  virtual ~TaskLoggerInterface() = default;

  // Closes a run with a final status and the end time now.
  virtual utils::Result<void> EndExecution(const std::string& run_id, model::RunStatus status) = 0;
  // A random (version 4) UUID.
  virtual std::string GenerateRunID() = 0;
  // A copy of every client's latest queue snapshot.
  virtual std::map<std::string, ClientQueueData> GetClientQueues() = 0;
  // Empty filters match everything; newest first; page counts from 1.
  virtual utils::Result<Page<db::TaskExecution>> GetTaskExecutions(const std::string& task_id, const std::string& type,
                                                                   const std::string& status, int page,
                                                                   int page_size) = 0;
  // The run's log rows in time order.
  virtual utils::Result<Page<db::TaskLog>> GetTaskLogs(const std::string& run_id, int page, int page_size) = 0;
  // Rows after last_log_id (at most 1000) and the run's total row count.
  virtual utils::Result<Page<db::TaskLog>> GetTaskLogsSince(const std::string& run_id, int64_t last_log_id) = 0;
  // Never fails: a failed query leaves its figure at zero.
  virtual utils::Result<TaskStats> GetTodayStatistics() = 0;
  // Appends one log row to a run. Details: null is stored as empty text, a
  // string unchanged, anything else as JSON in its own key order.
  virtual utils::Result<void> Log(const std::string& run_id, const std::string& level, const std::string& step_id,
                                  const std::string& parent_step_id, const std::string& content,
                                  const utils::Json& details) = 0;
  // Opens a run as "pending" before it is dispatched; an existing run is
  // left as it is.
  virtual utils::Result<void> LogTaskStartParams(const std::string& run_id, const std::string& task_id,
                                                 const std::string& config_schema) = 0;
  // One raw report of the extension connected as client_id. ProcessLog also
  // republishes it on "step-update".
  virtual void ProcessLog(const std::string& client_id, std::string_view message) = 0;
  virtual void ProcessLogNoEmit(const std::string& client_id, std::string_view message) = 0;
  // ProcessLogNoEmit of a report its caller has parsed already, which a
  // logger may use to spare a second parse.
  virtual void ProcessReport(const std::string& client_id, std::string_view message, const utils::Json& parsed) {
    (void)parsed;
    ProcessLogNoEmit(client_id, message);
  }
  // The extension connected as client_id went away: its last queue
  // snapshot stops counting in the figures. A no-op for loggers that keep
  // no snapshots.
  virtual void ForgetClientQueue(const std::string& client_id) { (void)client_id; }
  // Marks a run as running (creating it when needed); returns its run id.
  virtual utils::Result<std::string> StartExecution(const std::string& run_id, const std::string& task_id,
                                                    const std::string& client_id, const std::string& type,
                                                    const std::string& config_schema) = 0;
};

}  // namespace logger
