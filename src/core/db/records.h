// The records of rpa.db, one plain struct per table (tables are the plural
// snake case of the record names). Members are the columns; NULL and empty
// text read alike as empty, nullable times are optional. TableOf<R>() gives
// each one's table description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/table.h"
#include "core/model/run_status.h"
#include "core/model/workflow_graph.h"
#include "utils/json.h"
#include "utils/time.h"

namespace db {

struct Category {
  int64_t id = 0;
  std::string name;
  int64_t sort_order = 0;
  utils::Time created_at, updated_at;
  std::optional<utils::Time> deleted_at;
};

struct Task {
  int64_t id = 0;
  std::string task_id;
  std::string title;
  std::string remote_task_id;
  std::string share_link;
  std::optional<int64_t> category_id;
  std::string schema_version;
  std::string description;
  std::string plugin_name;
  std::string cron_expression;
  std::string config_schema;
  std::string encrypted_data;
  utils::Time created_at, updated_at;
  std::optional<utils::Time> deleted_at;
  std::optional<Category> category;  // the live category, when loaded
};

// A key/value settings row.
struct Config {
  std::string key;
  std::string value;
  std::string description;
  utils::Time updated_at;
};

struct Article {
  int64_t id = 0;
  std::string title;
  std::string summary;
  std::string content;
  int64_t sort_order = 0;
  utils::Time created_at, updated_at;
  std::optional<utils::Time> deleted_at;
};
// {"id", "title", "summary", "content", "sort_order", "created_at",
// "updated_at", "deleted_at" (left out when unset)}.
utils::Json ToJson(const Article& a);
utils::Result<void> ReadJson(const utils::Json& v, Article& out);

struct TaskExecution {
  int64_t id = 0;
  std::string run_id;
  std::string type = "task";
  std::string task_id;
  std::string client_id;
  std::string config_schema;
  model::RecordedStatus status;
  utils::Time start_time;
  std::optional<utils::Time> end_time;
  utils::Time created_at, updated_at;
  std::optional<utils::Time> deleted_at;
  // Why a failed run failed, and the step that failed, when one did.
  std::string error;
  std::string error_step_id;
  std::string error_sentences;  // the reason as sentences (model::EncodeSentences), when the program gave it
};

struct TaskLog {
  int64_t id = 0;
  int64_t task_execution_id = 0;
  std::string run_id;
  std::string task_id;
  std::string client_id;
  std::string parent_step_id;
  std::string step_id;
  std::string level = "info";
  std::string content;
  std::string details;
  utils::Time timestamp;
  utils::Time created_at;
};

struct MCPServer {
  int64_t id = 0;
  std::string key;
  std::string name;
  std::string type;
  std::string command;
  std::string url;
  std::string args;   // JSON list of strings
  std::string env;    // JSON object of strings
  std::string tools;  // JSON list of tools
  bool enabled = true;
  utils::Time created_at, updated_at;
};

struct Workflow {
  int64_t id = 0;
  std::string workflow_id;
  std::string name;
  std::string description;
  std::string remote_workflow_id;
  std::string share_link;
  std::optional<int64_t> category_id;
  std::string cron_expression;
  model::WorkflowNodes nodes;
  model::WorkflowEdges edges;
  std::string entry_task_id;
  utils::Time created_at, updated_at;
  std::optional<utils::Time> deleted_at;
  std::optional<Category> category;  // the live category, when loaded
};

struct WorkflowExecution {
  int64_t id = 0;
  std::string run_id;
  std::string workflow_id;
  model::RecordedStatus status;
  utils::Time start_time;
  std::optional<utils::Time> end_time;
  std::string error;
  std::string last_node_id;
  std::string output_data;
  utils::Time created_at, updated_at;
  std::string error_sentences;  // the error as sentences (model::EncodeSentences)
  std::string client_name;      // the browser clients its tasks went to, ", " between them
};

struct WorkflowNodeExecution {
  int64_t id = 0;
  std::string run_id;
  std::string workflow_run_id;
  std::string node_id;
  std::string task_id;
  model::RecordedStatus status;
  utils::Time start_time;
  std::optional<utils::Time> end_time;
  std::string input_data;
  std::string output_data;
  std::string error;
  utils::Time created_at;
  std::string error_sentences;  // the error as sentences (model::EncodeSentences)
};

// A browser profile.
struct BrowserConfiguration {
  int64_t id = 0;
  std::string name;
  std::string exe_path;
  utils::Time created_at, updated_at;
  std::optional<utils::Time> deleted_at;
};

struct LocalResourceApprovalRule {
  int64_t id = 0;
  std::string operation;
  std::string scope_type;
  std::string scope_value;
  utils::Time created_at, updated_at;
};

// A saved run configuration of a task (task_runs) or of a workflow
// (workflow_runs): the two tables hold the same row but for the column
// naming what the saved run starts.
struct SavedRun {
  int64_t id = 0;
  std::string title;
  std::string owner_id;  // task_id, workflow_id
  std::string client_name;
  std::string cron;  // empty: not scheduled
  std::string run_config;
  utils::Time created_at, updated_at;
};

// A start of a saved run (task_run_logs, workflow_run_logs).
struct SavedRunLog {
  int64_t id = 0;
  int64_t saved_run_id = 0;  // task_run_id, workflow_run_id
  std::string run_id;
  std::string client_name;
  utils::Time run_time;
  model::RecordedStatus status;  // workflow_run_logs only
  std::string error;             // workflow_run_logs only: why the run failed
  std::string error_sentences;   // workflow_run_logs only: the same as sentences
  utils::Time created_at;
};

// One type per table.
struct TaskRun : SavedRun {};
struct TaskRunLog : SavedRunLog {};
struct WorkflowRun : SavedRun {};
struct WorkflowRunLog : SavedRunLog {};

// One item of a market test batch.
struct MarketTestLog {
  int64_t id = 0;
  std::string batch_id;
  std::string remote_id;
  std::string local_id;
  std::string type;
  std::string title;
  std::string status;
  std::string run_id;
  std::string error_message;
  std::optional<utils::Time> start_time, end_time;
  utils::Time created_at, updated_at;
};

template <>
const Table<Task>& TableOf<Task>();
template <>
const Table<Category>& TableOf<Category>();
template <>
const Table<Config>& TableOf<Config>();
template <>
const Table<Article>& TableOf<Article>();
template <>
const Table<TaskExecution>& TableOf<TaskExecution>();
template <>
const Table<TaskLog>& TableOf<TaskLog>();
template <>
const Table<MCPServer>& TableOf<MCPServer>();
template <>
const Table<Workflow>& TableOf<Workflow>();
template <>
const Table<WorkflowExecution>& TableOf<WorkflowExecution>();
template <>
const Table<WorkflowNodeExecution>& TableOf<WorkflowNodeExecution>();
template <>
const Table<BrowserConfiguration>& TableOf<BrowserConfiguration>();
template <>
const Table<LocalResourceApprovalRule>& TableOf<LocalResourceApprovalRule>();
template <>
const Table<TaskRun>& TableOf<TaskRun>();
template <>
const Table<TaskRunLog>& TableOf<TaskRunLog>();
template <>
const Table<WorkflowRun>& TableOf<WorkflowRun>();
template <>
const Table<WorkflowRunLog>& TableOf<WorkflowRunLog>();
template <>
const Table<MarketTestLog>& TableOf<MarketTestLog>();

// The 17 tables in the order the schema is brought up to date.
std::vector<const TableSchema*> AllTables();

}  // namespace db
