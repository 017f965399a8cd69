/*
 * Describes every database table of the program: the column names, their declared SQL types,
 * flags, defaults and indexes, with each column tied to the struct member that holds its value.
 * Each TableOf specialization builds its description once, on first use, and from then on returns
 * a reference to that same object. AllTables collects pointers to the schema part of those
 * objects, so reading rows and bringing the schema up to date work from one definition. The last
 * part gives Article its JSON form from a single field list that serves both writing and reading.
 */
#include "core/db/records.h"

#include "utils/json_fields.h"

namespace db {

namespace {

// Declared column types.
std::string VarChar(int n) { return "varchar(" + std::to_string(n) + ")"; }
// SQLite turns a declared type into an affinity and does not enforce lengths: varchar(250) is
// stored as text of whatever length it is given. A limit that matters has to be checked by the
// code that writes the value.
const char* const kInt = "integer";
const char* const kText = "text";
// SQLite has no boolean type of its own; under numeric affinity a flag is kept as the integer 0 or
// 1.
const char* const kBool = "numeric";
// Also numeric affinity in SQLite, but a time text that does not look like a number stays text.
// Plain comparison of such columns therefore goes by characters, which is why the indexes below
// use julianday().
const char* const kDateTime = "datetime";
const char* const kBlobType = "blob";

// Starts a description that has only its table name. It is returned by value, and the caller
// chains the columns onto its own copy before that becomes the shared constant.
template <class R>
Table<R> Named(const char* name) {
  Table<R> t;
  t.schema.name = name;
  return t;
}

}  // namespace

// The row's own id is the integer key, while task_id is the unique text name by which runs and
// logs refer to a task.
template <>
const Table<Task>& TableOf<Task>() {
  // The lambda runs on the first call only, and C++ makes other threads wait until it is done. The
  // t inside it is the table being built and hides the static of the same name. The other tables
  // built by a lambda follow the same pattern.
  static const Table<Task> t = [] {
    auto t = Named<Task>("tasks");
    // Each Col pairs a member pointer with a column name, so the two must be changed together. For
    // category_id the fourth argument, where other tables give a default, is left empty so that
    // the fifth can name the referenced column. The member is optional because 0 would point at a
    // category, whereas an unset one points at none.
    t.Col<&Task::id>("id", kInt, kPrimaryKey)
        .Col<&Task::task_id>("task_id", kText, kNotNull | kUnique)
        .Col<&Task::title>("title", VarChar(250), kNullIfEmpty)
        .Col<&Task::remote_task_id>("remote_task_id", VarChar(100), kNullIfEmpty)
        .Col<&Task::share_link>("share_link", VarChar(500), kNullIfEmpty)
        .Col<&Task::category_id>("category_id", kInt, kIndex, {}, "categories(id)")
        .Col<&Task::schema_version>("schema_version", VarChar(10))
        .Col<&Task::description>("description", kText)
        .Col<&Task::plugin_name>("plugin_name", VarChar(100), kNullIfEmpty)
        .Col<&Task::cron_expression>("cron_expression", VarChar(100), kNullIfEmpty)
        .Col<&Task::config_schema>("config_schema", kText, kNullIfEmpty)
        .Col<&Task::encrypted_data>("encrypted_data", kBlobType, kBlob)
        .Col<&Task::created_at>("created_at", kDateTime)
        .Col<&Task::updated_at>("updated_at", kDateTime)
        .Col<&Task::deleted_at>("deleted_at", kDateTime, kIndex);
    // The task list, newest first, read from this index alone: the rows
    // themselves hold each task's sealed document, several times the
    // listed columns, and reading past it made the list cost the whole
    // table.
    std::vector<std::string> listed = {"deleted_at", "julianday(updated_at) DESC", "id DESC"};
    // Has to run after the columns are declared, since it walks them. Of the 15 columns, id and
    // deleted_at already lead the index and encrypted_data is the bulky one, so 12 are added to
    // the first 3. The plain updated_at is among them, as the index otherwise holds only its
    // julianday() value. A column added above joins the index by itself; another large one would
    // need to be excluded here.
    for (const auto& c : t.schema.columns)
      if (c.name != "id" && c.name != "deleted_at" && c.name != "encrypted_data") listed.push_back(c.name);
    // SQLite can answer a query from an index alone only if the index holds every column the query
    // reads, so a list query that also asks for encrypted_data goes back to the rows.
    t.SpeedIndex("idx_tasks_list", std::move(listed));
    return t;
  }();
  return t;
}

// Both tasks and workflows refer to these rows through their category_id. The default "0" for
// sort_order agrees with the member's initial value in the struct, and GetCategories settles equal
// positions by id.
template <>
const Table<Category>& TableOf<Category>() {
  static const Table<Category> t = [] {
    auto t = Named<Category>("categories");
    t.Col<&Category::id>("id", kInt, kPrimaryKey)
        .Col<&Category::name>("name", VarChar(255), kNotNull | kUniqueColumn)
        .Col<&Category::sort_order>("sort_order", kInt, 0, "0")
        .Col<&Category::created_at>("created_at", kDateTime)
        .Col<&Category::updated_at>("updated_at", kDateTime)
        .Col<&Category::deleted_at>("deleted_at", kDateTime, kIndex);
    return t;
  }();
  return t;
}

// The only table keyed by text instead of an integer id. SetConfig's ON CONFLICT clause names this
// column and works only while it stays a primary key or otherwise unique.
template <>
const Table<Config>& TableOf<Config>() {
  static const Table<Config> t = [] {
    auto t = Named<Config>("configs");
    t.Col<&Config::key>("key", VarChar(100), kPrimaryKey)
        .Col<&Config::value>("value", kText)
        .Col<&Config::description>("description", VarChar(255))
        .Col<&Config::updated_at>("updated_at", kDateTime);
    return t;
  }();
  return t;
}

// The column names here and the JSON names in kArticleFields are two separate lists; a new Article
// member that should be both stored and exchanged has to be added to each.
template <>
const Table<Article>& TableOf<Article>() {
  static const Table<Article> t = [] {
    auto t = Named<Article>("articles");
    t.Col<&Article::id>("id", kInt, kPrimaryKey)
        .Col<&Article::title>("title", VarChar(200), kNotNull)
        .Col<&Article::summary>("summary", VarChar(500))
        .Col<&Article::content>("content", kText)
        .Col<&Article::sort_order>("sort_order", kInt, 0, "0")
        .Col<&Article::created_at>("created_at", kDateTime)
        .Col<&Article::updated_at>("updated_at", kDateTime)
        .Col<&Article::deleted_at>("deleted_at", kDateTime, kIndex);
    return t;
  }();
  return t;
}

// A run names its task by the text task_id, with no reference declared to the tasks table, so the
// schema itself does not tie a run to an existing task.
template <>
const Table<TaskExecution>& TableOf<TaskExecution>() {
  static const Table<TaskExecution> t = [] {
    auto t = Named<TaskExecution>("task_executions");
    // The default for type is SQL text, hence the single quotes inside the C++ string. It matches
    // the struct's initial value "task", and the two should be kept in step.
    t.Col<&TaskExecution::id>("id", kInt, kPrimaryKey)
        .Col<&TaskExecution::run_id>("run_id", VarChar(36), kNotNull | kUnique)
        .Col<&TaskExecution::type>("type", VarChar(20), kNotNull, "'task'")
        .Col<&TaskExecution::task_id>("task_id", VarChar(100), kIndex)
        .Col<&TaskExecution::client_id>("client_id", VarChar(100), kIndex)
        .Col<&TaskExecution::config_schema>("config_schema", kText)
        .Col<&TaskExecution::status>("status", VarChar(50), kIndex)
        .Col<&TaskExecution::start_time>("start_time", kDateTime, kIndex)
        .Col<&TaskExecution::end_time>("end_time", kDateTime)
        .Col<&TaskExecution::created_at>("created_at", kDateTime)
        .Col<&TaskExecution::updated_at>("updated_at", kDateTime)
        .Col<&TaskExecution::deleted_at>("deleted_at", kDateTime, kIndex)
        .Col<&TaskExecution::error>("error", kText)
        .Col<&TaskExecution::error_step_id>("error_step_id", VarChar(100))
        .Col<&TaskExecution::error_sentences>("error_sentences", kText)
        // Times carry their own offsets, so recent runs are ordered and
        // counted by instant; these let that be read from an index.
        .Index("idx_task_executions_started", {"deleted_at", "julianday(start_time) DESC", "id DESC"}, false)
        .Index("idx_task_executions_status_started", {"status", "deleted_at", "julianday(start_time)"}, false)
        .Index("idx_task_executions_created", {"deleted_at", "julianday(created_at) DESC", "id DESC"}, false);
    return t;
  }();
  return t;
}

// Every log line belongs to one task_executions row through task_execution_id, so logs have to be
// deleted before the run they point to. The run_id and task_id are repeated here, which lets
// NewestLog search the logs without joining the runs.
template <>
const Table<TaskLog>& TableOf<TaskLog>() {
  static const Table<TaskLog> t = [] {
    auto t = Named<TaskLog>("task_logs");
    t.Col<&TaskLog::id>("id", kInt, kPrimaryKey)
        .Col<&TaskLog::task_execution_id>("task_execution_id", kInt, kNotNull | kIndex, {}, "task_executions(id)")
        .Col<&TaskLog::run_id>("run_id", VarChar(36), kNotNull | kIndex)
        .Col<&TaskLog::task_id>("task_id", VarChar(100), kIndex)
        .Col<&TaskLog::client_id>("client_id", VarChar(100), kIndex)
        .Col<&TaskLog::parent_step_id>("parent_step_id", VarChar(100))
        .Col<&TaskLog::step_id>("step_id", VarChar(100))
        .Col<&TaskLog::level>("level", VarChar(20), 0, "'info'")
        .Col<&TaskLog::content>("content", kText)
        .Col<&TaskLog::details>("details", kText)
        .Col<&TaskLog::timestamp>("timestamp", kDateTime, kIndex)
        .Col<&TaskLog::created_at>("created_at", kDateTime);
    return t;
  }();
  return t;
}

// SaveMCPServer finds an existing server by key, which is why the key is unique while the name
// need not be. There is no deleted_at column: deleting a server removes its row.
template <>
const Table<MCPServer>& TableOf<MCPServer>() {
  static const Table<MCPServer> t = [] {
    auto t = Named<MCPServer>("mcp_servers");
    t.Col<&MCPServer::id>("id", kInt, kPrimaryKey)
        .Col<&MCPServer::key>("key", VarChar(100), kNotNull | kUnique)
        .Col<&MCPServer::name>("name", VarChar(255), kNotNull)
        .Col<&MCPServer::type>("type", VarChar(50), kNotNull)
        .Col<&MCPServer::command>("command", kText)
        .Col<&MCPServer::url>("url", kText)
        .Col<&MCPServer::args>("args", kText)
        .Col<&MCPServer::env>("env", kText)
        .Col<&MCPServer::tools>("tools", kText)
        .Col<&MCPServer::enabled>("enabled", kBool, 0, "1")
        .Col<&MCPServer::created_at>("created_at", kDateTime)
        .Col<&MCPServer::updated_at>("updated_at", kDateTime);
    return t;
  }();
  return t;
}

// The nodes and edges members are structured model types, not strings, yet are declared as text
// columns, so the whole graph of a workflow is kept in its one row.
template <>
const Table<Workflow>& TableOf<Workflow>() {
  static const Table<Workflow> t = [] {
    auto t = Named<Workflow>("workflows");
    t.Col<&Workflow::id>("id", kInt, kPrimaryKey)
        .Col<&Workflow::workflow_id>("workflow_id", VarChar(100), kNotNull | kUnique)
        .Col<&Workflow::name>("name", VarChar(255), kNotNull)
        .Col<&Workflow::description>("description", kText)
        .Col<&Workflow::remote_workflow_id>("remote_workflow_id", VarChar(100), kNullIfEmpty)
        .Col<&Workflow::share_link>("share_link", VarChar(500), kNullIfEmpty)
        .Col<&Workflow::category_id>("category_id", kInt, kIndex, {}, "categories(id)")
        .Col<&Workflow::cron_expression>("cron_expression", VarChar(100), kNullIfEmpty)
        .Col<&Workflow::nodes>("nodes", kText)
        .Col<&Workflow::edges>("edges", kText)
        .Col<&Workflow::entry_task_id>("entry_task_id", VarChar(100))
        .Col<&Workflow::created_at>("created_at", kDateTime)
        .Col<&Workflow::updated_at>("updated_at", kDateTime)
        .Col<&Workflow::deleted_at>("deleted_at", kDateTime, kIndex);
    return t;
  }();
  return t;
}

// Unlike task_executions this table has no deleted_at column, so queries on it must not filter by
// one, and its time index starts directly with the start time.
template <>
const Table<WorkflowExecution>& TableOf<WorkflowExecution>() {
  static const Table<WorkflowExecution> t = [] {
    // The index orders by instant because the texts carry offsets: 09:00+02:00 is 07:00 UTC and so
    // comes before 08:00+00:00 of the same day, though as text it sorts after it. SQLite uses an
    // expression index only for a query that writes the same expression. The id settles runs that
    // started at the same instant.
    auto t = Named<WorkflowExecution>("workflow_executions");
    t.Col<&WorkflowExecution::id>("id", kInt, kPrimaryKey)
        .Col<&WorkflowExecution::run_id>("run_id", VarChar(36), kNotNull | kUnique)
        .Col<&WorkflowExecution::workflow_id>("workflow_id", VarChar(100), kNotNull | kIndex)
        .Col<&WorkflowExecution::status>("status", VarChar(50), kIndex)
        .Col<&WorkflowExecution::start_time>("start_time", kDateTime, kIndex)
        .Col<&WorkflowExecution::end_time>("end_time", kDateTime)
        .Col<&WorkflowExecution::error>("error", kText)
        .Col<&WorkflowExecution::last_node_id>("last_node_id", VarChar(100))
        .Col<&WorkflowExecution::output_data>("output_data", kText)
        .Col<&WorkflowExecution::created_at>("created_at", kDateTime)
        .Col<&WorkflowExecution::updated_at>("updated_at", kDateTime)
        .Col<&WorkflowExecution::error_sentences>("error_sentences", kText)
        .Col<&WorkflowExecution::client_name>("client_name", kText)
        .Index("idx_workflow_executions_started", {"julianday(start_time) DESC", "id DESC"}, false);
    return t;
  }();
  return t;
}

// Each node execution has its own unique run_id, while workflow_run_id is shared by the nodes of
// one workflow run and is therefore indexed without being unique. The table keeps created_at but
// no updated_at.
template <>
const Table<WorkflowNodeExecution>& TableOf<WorkflowNodeExecution>() {
  static const Table<WorkflowNodeExecution> t = [] {
    auto t = Named<WorkflowNodeExecution>("workflow_node_executions");
    t.Col<&WorkflowNodeExecution::id>("id", kInt, kPrimaryKey)
        .Col<&WorkflowNodeExecution::run_id>("run_id", VarChar(36), kNotNull | kUnique)
        .Col<&WorkflowNodeExecution::workflow_run_id>("workflow_run_id", VarChar(36), kNotNull | kIndex)
        .Col<&WorkflowNodeExecution::node_id>("node_id", VarChar(100), kNotNull | kIndex)
        .Col<&WorkflowNodeExecution::task_id>("task_id", VarChar(100))
        .Col<&WorkflowNodeExecution::status>("status", VarChar(50), kIndex)
        .Col<&WorkflowNodeExecution::start_time>("start_time", kDateTime, kIndex)
        .Col<&WorkflowNodeExecution::end_time>("end_time", kDateTime)
        .Col<&WorkflowNodeExecution::input_data>("input_data", kText)
        .Col<&WorkflowNodeExecution::output_data>("output_data", kText)
        .Col<&WorkflowNodeExecution::error>("error", kText)
        .Col<&WorkflowNodeExecution::created_at>("created_at", kDateTime)
        .Col<&WorkflowNodeExecution::error_sentences>("error_sentences", kText);
    return t;
  }();
  return t;
}

// Names are required but not unique, so two profiles may share one and only the id tells them
// apart.
template <>
const Table<BrowserConfiguration>& TableOf<BrowserConfiguration>() {
  static const Table<BrowserConfiguration> t = [] {
    auto t = Named<BrowserConfiguration>("browser_configurations");
    t.Col<&BrowserConfiguration::id>("id", kInt, kPrimaryKey)
        .Col<&BrowserConfiguration::name>("name", VarChar(255), kNotNull)
        .Col<&BrowserConfiguration::exe_path>("exe_path", VarChar(255))
        .Col<&BrowserConfiguration::created_at>("created_at", kDateTime)
        .Col<&BrowserConfiguration::updated_at>("updated_at", kDateTime)
        .Col<&BrowserConfiguration::deleted_at>("deleted_at", kDateTime, kIndex);
    return t;
  }();
  return t;
}

// The index begins with operation, so it helps a search by operation alone, or by operation and
// scope_type, as well as one by all three columns. A search by scope_value alone gains nothing
// from its order.
template <>
const Table<LocalResourceApprovalRule>& TableOf<LocalResourceApprovalRule>() {
  static const Table<LocalResourceApprovalRule> t = [] {
    auto t = Named<LocalResourceApprovalRule>("local_resource_approval_rules");
    t.Col<&LocalResourceApprovalRule::id>("id", kInt, kPrimaryKey)
        .Col<&LocalResourceApprovalRule::operation>("operation", VarChar(64), kNotNull)
        .Col<&LocalResourceApprovalRule::scope_type>("scope_type", VarChar(32), kNotNull)
        .Col<&LocalResourceApprovalRule::scope_value>("scope_value", VarChar(2048), kNotNull)
        .Col<&LocalResourceApprovalRule::created_at>("created_at", kDateTime)
        .Col<&LocalResourceApprovalRule::updated_at>("updated_at", kDateTime)
        .Index("idx_local_resource_approval_rules", {"operation", "scope_type", "scope_value"}, true);
    return t;
  }();
  return t;
}

namespace {

// The two kinds of saved run share their columns but for the one naming
// what a saved run starts, and only workflow starts keep a status.
template <class R>
Table<R> SavedRunTable(const char* name, const char* owner_column) {
  auto t = Named<R>(name);
  // The type of t depends on R, so each call needs the template keyword; without it the compiler
  // would read the < as a comparison. The members come from the SavedRun base, so &R::id is a
  // pointer to a member of SavedRun even when R is TaskRun.
  t.template Col<&R::id>("id", kInt, kPrimaryKey)
      .template Col<&R::title>("title", VarChar(255))
      .template Col<&R::owner_id>(owner_column, VarChar(100), kNotNull)
      .template Col<&R::client_name>("client_name", VarChar(100))
      .template Col<&R::cron>("cron", VarChar(100))
      .template Col<&R::run_config>("run_config", kText)
      .template Col<&R::created_at>("created_at", kDateTime)
      .template Col<&R::updated_at>("updated_at", kDateTime);
  return t;
}

template <class R>
Table<R> SavedRunLogTable(const char* name, const char* key, bool with_status) {
  auto t = Named<R>(name);
  // The key argument names the column that points back to the saved run, task_run_id or
  // workflow_run_id. Here run_id is neither required nor unique, unlike in the execution tables.
  t.template Col<&R::id>("id", kInt, kPrimaryKey)
      .template Col<&R::saved_run_id>(key, kInt, kNotNull | kIndex)
      .template Col<&R::run_id>("run_id", VarChar(36), kIndex)
      .template Col<&R::client_name>("client_name", VarChar(100))
      .template Col<&R::run_time>("run_time", kDateTime, kIndex);
  // Without status the three members exist in the struct but have no column, so they keep their
  // initial values. For task starts, TaskRunLogStatuses takes the status from the matching
  // task_executions row instead.
  if (with_status)
    t.template Col<&R::status>("status", VarChar(50))
        .template Col<&R::error>("error", kText)
        .template Col<&R::error_sentences>("error_sentences", kText);
  // Added after the optional columns, so created_at is the last column in both variants.
  t.template Col<&R::created_at>("created_at", kDateTime);
  return t;
}

}  // namespace

template <>
const Table<TaskRun>& TableOf<TaskRun>() {
  static const Table<TaskRun> t = SavedRunTable<TaskRun>("task_runs", "task_id");
  return t;
}

// Passes false because task_run_logs has no status or error columns; a query naming them on this
// table would fail.
template <>
const Table<TaskRunLog>& TableOf<TaskRunLog>() {
  static const Table<TaskRunLog> t = SavedRunLogTable<TaskRunLog>("task_run_logs", "task_run_id", false);
  return t;
}

template <>
const Table<WorkflowRun>& TableOf<WorkflowRun>() {
  static const Table<WorkflowRun> t = SavedRunTable<WorkflowRun>("workflow_runs", "workflow_id");
  return t;
}

// Passes true, so the outcome of a workflow start is kept in the log row itself.
template <>
const Table<WorkflowRunLog>& TableOf<WorkflowRunLog>() {
  static const Table<WorkflowRunLog> t = SavedRunLogTable<WorkflowRunLog>("workflow_run_logs", "workflow_run_id", true);
  return t;
}

// One batch_id covers many rows, so it is indexed but not unique. The local_id and run_id may be
// missing, and both times are optional in the struct, so an item can be recorded before it has
// started.
template <>
const Table<MarketTestLog>& TableOf<MarketTestLog>() {
  static const Table<MarketTestLog> t = [] {
    auto t = Named<MarketTestLog>("market_test_logs");
    t.Col<&MarketTestLog::id>("id", kInt, kPrimaryKey)
        .Col<&MarketTestLog::batch_id>("batch_id", VarChar(36), kNotNull | kIndex)
        .Col<&MarketTestLog::remote_id>("remote_id", VarChar(100), kNotNull)
        .Col<&MarketTestLog::local_id>("local_id", VarChar(100))
        .Col<&MarketTestLog::type>("type", VarChar(20), kNotNull)
        .Col<&MarketTestLog::title>("title", VarChar(255))
        .Col<&MarketTestLog::status>("status", VarChar(20), kNotNull)
        .Col<&MarketTestLog::run_id>("run_id", VarChar(36))
        .Col<&MarketTestLog::error_message>("error_message", kText)
        .Col<&MarketTestLog::start_time>("start_time", kDateTime)
        .Col<&MarketTestLog::end_time>("end_time", kDateTime)
        .Col<&MarketTestLog::created_at>("created_at", kDateTime)
        .Col<&MarketTestLog::updated_at>("updated_at", kDateTime);
    return t;
  }();
  return t;
}

// The pointers lead into the function-local statics, so they stay valid after the vector is gone,
// and the first call builds whichever tables were not yet in use. A new table needs an entry here
// as well as its own specialization, or the schema update will not see it.
std::vector<const TableSchema*> AllTables() {
  return {&TableOf<Task>().schema,
          &TableOf<Category>().schema,
          &TableOf<Config>().schema,
          &TableOf<Article>().schema,
          &TableOf<TaskExecution>().schema,
          &TableOf<TaskLog>().schema,
          &TableOf<MCPServer>().schema,
          &TableOf<Workflow>().schema,
          &TableOf<WorkflowExecution>().schema,
          &TableOf<WorkflowNodeExecution>().schema,
          &TableOf<BrowserConfiguration>().schema,
          &TableOf<LocalResourceApprovalRule>().schema,
          &TableOf<TaskRun>().schema,
          &TableOf<TaskRunLog>().schema,
          &TableOf<WorkflowRun>().schema,
          &TableOf<WorkflowRunLog>().schema,
          &TableOf<MarketTestLog>().schema};
}

namespace {

using namespace utils::field;

// Because one list drives both directions, the names written and the names read cannot drift
// apart. Renaming an entry changes the JSON itself, so text written under the old name no longer
// matches.
constexpr utils::JsonFields kArticleFields{
    "Article",
    Put("id", &Article::id),
    Put("title", &Article::title),
    Put("summary", &Article::summary),
    Put("content", &Article::content),
    Put("sort_order", &Article::sort_order),
    Put("created_at", &Article::created_at),
    Put("updated_at", &Article::updated_at),
    Omit("deleted_at", &Article::deleted_at),
};

}  // namespace

utils::Json ToJson(const Article& a) { return kArticleFields.Write(a); }
// Fills the caller's object and reports failure through the Result, so check that before using
// out.
utils::Result<void> ReadJson(const utils::Json& v, Article& out) { return kArticleFields.Read(v, out); }

}  // namespace db
