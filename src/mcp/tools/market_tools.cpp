/*
 * Answers tool calls that search, download, run and share market tasks and workflows, and deletes
 * the temporary workflow copies that such runs leave behind. The handlers read their arguments
 * first, then test the service pointers that may be null, then make the call and turn its outcome
 * into text or an error. Running a market workflow takes a longer path: the package is downloaded,
 * stored as a local workflow, started, and handed to MarketRunCleaner. That class keeps its
 * watched runs behind one mutex, and its own thread polls them until each is dealt with or times
 * out.
 */
#include "mcp/tools/market_tools.h"

#include <algorithm>
#include <cctype>

#include "core/db/database.h"
#include "core/db/repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"
#include "utils/full_disk.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace mcp {

using utils::Json;
using utils::Result;

namespace {

struct SearchArgs {
  std::string keyword;
  int64_t category_id = 0, page = 1, page_size = 20;
};

// Reads the search arguments leniently: bad or missing values fall back to defaults and are not
// reported. Arguments that are not an object count as an empty one, which gives page 1, page size
// 20 and category 0.
SearchArgs ReadSearchArgs(const Json& raw) {
  const Json args = raw.is_object() ? raw : Json::object();
  SearchArgs s;
  s.keyword = StringArg(args, "keyword").value_or("");
  // The category does not go through the above-zero check below, because 0 is its own default
  // here.
  s.category_id = NumberArg(args, "category_id").value_or(0);
  // Only a number above zero counts; "3" as text does not.
  auto positive = [&](const char* key, int64_t fallback) {
    auto it = args.find(key);
    // The sign is tested on the raw number, so a page of 0 or -2 becomes 1 and a page_size of 0
    // becomes 20. The type test must come before get<double>, which fails on a value that is not a
    // number.
    if (it == args.end() || !it->is_number() || it->get<double>() <= 0) return fallback;
    return NumberArg(args, key).value_or(fallback);
  };
  s.page = positive("page", 1);
  s.page_size = positive("page_size", 20);
  return s;
}

Result<CallToolResult> Indented(const Json& value) { return Ok(utils::DumpJsonIndent(value)); }

// "public" goes to the market after review ("draft"); "private" is a
// share link ("share").
Result<std::string> ShareStatus(const Json& args, std::string* status) {
  // Two words come out of one argument. The caller's own word goes to *status for logs and
  // replies, and the cloud's word is returned: "public" yields "public" and "draft", "private"
  // yields "private" and "share". On failure *status is left untouched.
  auto s = StringArg(args, "status");
  if (!s || s->empty()) return utils::Fail("status is required");
  if (*s != "public" && *s != "private") return utils::Fail("status must be one of: public, private");
  *status = *s;
  return std::string(*s == "public" ? "draft" : "share");
}

// A status that maps to no known RunStatus counts as not final, so the cleaner keeps waiting on
// such a run and does not delete a workflow that may still be in use.
bool IsFinal(const model::RecordedStatus& status) {
  const std::optional<model::RunStatus> s = status.KnownAnyCase();
  return s && model::IsFinished(*s);
}

// Stores the downloaded workflow as a new local workflow; returns its id.
Result<std::string> MakeLocalCopy(store::DBService& db, const cloud::WorkflowShareService& share,
                                  const std::string& market_id, const std::string& share_key) {
  // The download and the shape check come before any write, so a failed download or a malformed
  // package leaves nothing in the database.
  VELK_ASSIGN_OR_RETURN(Json package, share.GetSharedWorkflow(market_id, share_key));
  // The order of these tests matters: the lookup of "workflow" is reached only when package is an
  // object that has that key.
  if (!package.is_object() || !package.contains("workflow") || !package["workflow"].is_object())
    return utils::Fail("invalid workflow data format");
  // wf refers into package, so package has to stay alive and unchanged until the document below
  // has been built.
  const Json& wf = package["workflow"];
  const std::string name = cloud::SharedWorkflowName(wf, "market-workflow-" + market_id);

  // The row is created before the document because the document needs the new local id. From here
  // on, each failure has to delete the row again, or a half-made workflow would stay in the store.
  auto created = db.CreateWorkflow(name);
  if (!created) return utils::Fail(utils::Format("failed to create local workflow: %v", created.error()));
  const std::string local_id = *created;

  auto doc = cloud::LocalWorkflowDocument(wf, local_id, market_id, name);
  if (!doc) {
    (void)db.DeleteWorkflow(local_id);
    // The result of the deletion is dropped on purpose, so the caller gets the error that stopped
    // the copy and not one from the clean-up.
    return utils::Fail(doc.error());
  }
  if (auto r = db.SaveWorkflow(utils::DumpJson(*doc)); !r) {
    (void)db.DeleteWorkflow(local_id);
    return utils::Fail(utils::Format("failed to save local workflow: %v", r.error()));
  }
  return local_id;
}

}  // namespace

// ---- clean-up of market runs ----

MarketRunCleaner::MarketRunCleaner(store::DBService* db, const logger::HeldRunEnds* held_ends)
    : MarketRunCleaner(db, held_ends, Options{}) {}

MarketRunCleaner::MarketRunCleaner(store::DBService* db, const logger::HeldRunEnds* held_ends, Options options)
    : db_service_(db), held_ends_(held_ends), options_(options) {
  // The thread starts in the constructor body, when all members are already initialized, so Loop
  // can use the mutex, the list and the options at once. If it cannot start, thread_ stays
  // non-joinable and construction still succeeds with a log line.
  if (auto t = utils::StartThread("market-cleanup", [this] { Loop(); }))
    thread_ = std::move(*t);
  else
    utils::Logf("[MarketRuns] finished market runs will not be cleaned up: %v", t.error());
}

// The thread works on this object's members, so it has to be joined before they are destroyed.
// Destroying a joinable std::thread would also end the process.
MarketRunCleaner::~MarketRunCleaner() { Stop(); }

void MarketRunCleaner::Stop() {
  {
    // The flag is set under the mutex so that Loop cannot test it, miss the change, and then go to
    // sleep after the notification has passed.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The join waits for a round of checks that is already running. The joinable test lets the
  // destructor call Stop again after an explicit Stop, and covers a thread that never started.
  if (thread_.joinable()) thread_.join();
}

// Runs that Loop has taken out for checking are not in the list at that moment, so the count can
// dip briefly while a round is under way.
size_t MarketRunCleaner::Watching() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void MarketRunCleaner::Watch(const std::string& workflow_id, const std::string& run_id, std::shared_ptr<MCPLog> log) {
  if (workflow_id.empty() || run_id.empty() || !db_service_) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The first check comes one interval after this call, and the deadline is fixed here and not
    // extended by later checks. With the default options that means 5 seconds and 30 minutes, so
    // roughly 360 checks at most.
    entries_.push_back({workflow_id, run_id, now + options_.interval, now + options_.give_up, std::move(log)});
  }
  // Wakes Loop when it sleeps on an empty list. When it is already waiting for a due time, its
  // predicate looks at stopping_ alone and it goes back to waiting.
  cv_.notify_all();
}

// Looks at one run without holding mu_. A false result puts the entry back for another interval;
// true drops it, whether or not its copy was deleted.
bool MarketRunCleaner::Check(const Entry& e) {
  // The deadline is tested before the run is read, so an entry past its limit is dropped even if
  // the run has just ended, and its copy stays.
  if (std::chrono::steady_clock::now() >= e.give_up) {
    if (e.log) e.log->Logf("[WorkflowTools] cleanup timeout for temp workflow %s run %s", e.workflow_id, e.run_id);
    return true;
  }
  // With no database handle the entry is dropped without a log line and its workflow is not
  // touched.
  if (!db::Handle()) return true;
  auto execution = logger::ReadWorkflowRun(held_ends_, e.run_id);
  // A failed read may pass, so the entry is kept and tried again until the deadline.
  if (!execution) {
    if (e.log)
      e.log->Logf("[WorkflowTools] cleanup query failed for workflow %s run %s: %v", e.workflow_id, e.run_id,
                  execution.error());
    return false;
  }
  // Deletion needs three things: the run is recorded, it belongs to this workflow, and its status
  // is final. A run that is not recorded yet is simply looked up again later.
  if (!*execution || (*execution)->workflow_id != e.workflow_id || !IsFinal((*execution)->status)) return false;
  if (auto r = db_service_->DeleteWorkflow(e.workflow_id); !r) {
    // A run that ended while the disk was full reads as ended at once; its
    // copy goes once space is back.
    if (utils::TellDiskFull("the removal of temporary market workflow " + e.workflow_id, r.error())) return false;
    // Errors other than a full disk are not retried: the failure is logged and the entry is
    // dropped by the return below.
    if (e.log) e.log->Logf("[WorkflowTools] cleanup temp workflow failed %s: %v", e.workflow_id, r.error());
  } else if (e.log) {
    e.log->Logf("[WorkflowTools] cleaned up temp market workflow %s for run %s", e.workflow_id, e.run_id);
  }
  return true;
}

// Each round sleeps until the earliest due time, takes the due entries out of the list, checks
// them unlocked, and puts the unfinished ones back. mu_ is held everywhere except during the waits
// and the checks.
void MarketRunCleaner::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      // With nothing to watch there is no due time to wait for, so the thread sleeps until Watch
      // adds an entry or Stop is called. The continue then tests stopping_ again.
      cv_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
      continue;
    }
    // The time is copied out of the entry, since the wait releases the mutex and a Watch call
    // could reallocate the vector meanwhile.
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                  return a.next < b.next;
                })->next;
    // New entries need not cut this wait short: all use the same interval, so one added now is due
    // after those already waiting. The wait returns true for a stop and false when the time is
    // reached.
    if (cv_.wait_until(lock, next, [&] { return stopping_; })) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Entry> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Runs watched at second 0 and second 2 with a 5 second interval are due at 5 and 7. The
      // wake-up at 5 takes the first and leaves the second in place.
      if (it->next <= now) {
        due.push_back(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // The database is never read under the lock.
    lock.unlock();
    // Retries are gathered in a local list because entries_ may not be touched while the mutex is
    // released. Watch, Watching and Stop can take the mutex during the checks.
    std::vector<Entry> again;
    for (auto& e : due)
      if (!Check(e)) {
        // The next check is counted from the end of this one, so slow database reads do not make
        // checks pile up.
        e.next = std::chrono::steady_clock::now() + options_.interval;
        again.push_back(e);
      }
    lock.lock();
    for (auto& e : again) entries_.push_back(std::move(e));
  }
}

// ---- task market tools ----

namespace {

// The task group's cloud tools over the services they reach.
struct TaskMarket {
  cloud::TaskRemoteService* remote;
  engine::TaskRunner* tasks;
  std::shared_ptr<MCPLog> log;

  Result<CallToolResult> Search(const CallContext&, const CallToolRequest& req) const;
  Result<CallToolResult> Get(const CallContext&, const CallToolRequest& req) const;
  Result<CallToolResult> Run(const CallContext&, const CallToolRequest& req) const;
  Result<CallToolResult> Share(const CallContext&, const CallToolRequest& req) const;
};

Result<CallToolResult> TaskMarket::Search(const CallContext&, const CallToolRequest& req) const {
  SearchArgs a = ReadSearchArgs(req.arguments);
  log->Logf("[TaskTools] task_market_search: keyword=%s, categoryId=%d, page=%d, pageSize=%d", a.keyword, a.category_id,
            a.page, a.page_size);
  if (!remote) return Err("TaskRemoteService is not initialized");
  // The "task" argument is what sets this search apart from the workflow group's, which passes
  // "workflow" to the same service call.
  return Indented(ToJson(remote->SearchMarket(a.keyword, a.category_id, a.page, a.page_size, "task", "")));
}

Result<CallToolResult> TaskMarket::Get(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required");
  std::string share_key = StringArg(req.arguments, "share_key").value_or("");
  // The log tells only whether a share key was given, so the key itself stays out of it.
  log->Logf("[TaskTools] task_market_get: taskID=%s, shareKey=%s", task_id, share_key.empty() ? "none" : "given");
  if (!remote) return Err("TaskRemoteService is not initialized");
  auto detail = remote->DownloadTask(task_id, share_key);
  if (!detail) {
    log->Logf("[TaskTools] task_market_get failed: %v", detail.error());
    return Err(utils::Format("Failed to download task: %v", detail.error()));
  }
  return Indented(ToJson(*detail));
}

Result<CallToolResult> TaskMarket::Run(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  auto input = ParseOptionalJSONObject(req.arguments, "input_data");
  if (!input) return Err(utils::Format("Invalid input_data JSON: %v", input.error()));
  if (!tasks) return Err("TaskService is not initialized");
  log->Logf("[TaskTools] task_market_run: running market task %s", task_id);
  auto run_id = tasks->RunTaskWithState(task_id, *input, {.market = true});
  if (!run_id) {
    log->Logf("[TaskTools] task_market_run failed: %v", run_id.error());
    return Err(utils::Format("Failed to run market task: %v", run_id.error()));
  }
  // Without a run id there is nothing to poll, so the reply is a plain sentence. Otherwise it is
  // JSON that carries the run id and tells the caller how to fetch the result.
  if (run_id->empty()) return Ok(utils::Format("Market task %s triggered successfully", task_id));
  return Indented(Json{{"message", utils::Format("Market task triggered successfully. task_id=%s, run_id=%s. Please "
                                                 "call task_run_result with task_id and run_id to poll for final "
                                                 "result.",
                                                 task_id, *run_id)},
                       {"run_id", *run_id},
                       {"success", true},
                       {"task_id", task_id}});
}

// task_share's "config": the input variables' schema, a JSON array as text.
Result<std::vector<model::VariableConfig>> ShareSchema(const Json& args) {
  std::vector<model::VariableConfig> schema;
  std::string text = StringArg(args, "config").value_or("");
  // A missing or empty config means a task shared without input variables, and is not an error.
  if (text.empty()) return schema;
  auto parsed = utils::ParseJson(text);
  Result<void> read = parsed ? utils::ReadJson(*parsed, schema) : Result<void>(std::unexpected(parsed.error()));
  // The array check follows a successful read, so a text such as {} is refused whatever ReadJson
  // makes of it. A good read implies a good parse, which makes it valid to dereference parsed
  // here.
  if (read && !parsed->is_array()) read = std::unexpected(utils::TypeMismatch(*parsed, "an array of variables"));
  if (!read) return utils::Fail(utils::Format("Invalid config_schema JSON: %v", read.error()));
  return schema;
}

Result<CallToolResult> TaskMarket::Share(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  std::string status;
  auto cloud_status = ShareStatus(req.arguments, &status);
  if (!cloud_status) return Err(cloud_status.error().What());
  auto schema = ShareSchema(req.arguments);
  if (!schema) return Err(schema.error().What());
  log->Logf("[TaskTools] task_share: sharing task %s with status=%s", task_id, status);
  if (!remote) return Err("TaskRemoteService is not initialized");
  auto key = remote->ShareTask(task_id, *schema, *cloud_status);
  if (!key) {
    log->Logf("[TaskTools] task_share failed: %v", key.error());
    return Err(utils::Format("Failed to share task: %v", key.error()));
  }
  Json out = Json::object();
  // An empty key is still a success: the message then names the status, and share_key is left out
  // of the reply.
  out["message"] = key->empty() ? utils::Format("Task shared successfully with status: %s", status)
                                : utils::Format("Task shared successfully with share key: %s", *key);
  if (!key->empty()) out["share_key"] = *key;
  out["status"] = status;
  out["success"] = true;
  out["task_id"] = task_id;
  return Indented(out);
}

// ---- workflow market tools ----

// The workflow group's cloud tools; `share` is the group's own client.
struct WorkflowMarket {
  cloud::TaskRemoteService* remote;
  store::DBService* db;
  workflow::WorkflowDebugService* debug;
  MarketRunCleaner* cleaner;
  // Needs no null test in the handlers, because NewWorkflowMarketHandlers creates the client for
  // every instance.
  std::shared_ptr<cloud::WorkflowShareService> share;
  std::shared_ptr<MCPLog> log;

  Result<CallToolResult> Search(const CallContext&, const CallToolRequest& req) const;
  Result<CallToolResult> Get(const CallContext&, const CallToolRequest& req) const;
  Result<CallToolResult> Run(const CallContext&, const CallToolRequest& req) const;
  Result<CallToolResult> Share(const CallContext&, const CallToolRequest& req) const;
};

Result<CallToolResult> WorkflowMarket::Search(const CallContext&, const CallToolRequest& req) const {
  SearchArgs a = ReadSearchArgs(req.arguments);
  log->Logf("[WorkflowTools] workflow_market_search: keyword=%s, categoryId=%d, page=%d, pageSize=%d", a.keyword,
            a.category_id, a.page, a.page_size);
  if (!remote) return Err("TaskRemoteService is not initialized");
  return Indented(ToJson(remote->SearchMarket(a.keyword, a.category_id, a.page, a.page_size, "workflow", "")));
}

Result<CallToolResult> WorkflowMarket::Get(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string id = RequiredString(req.arguments, "workflow_id");
  if (id.empty()) return Err("workflow_id is required");
  std::string share_key = StringArg(req.arguments, "share_key").value_or("");
  log->Logf("[WorkflowTools] workflow_market_get: workflowID=%s", id);
  auto data = share->GetSharedWorkflow(id, share_key);
  if (!data) {
    log->Logf("[WorkflowTools] workflow_market_get failed: %v", data.error());
    return Err(utils::Format("Failed to download workflow: %v", data.error()));
  }
  return Indented(utils::SortedKeys(*data));
}

Result<CallToolResult> WorkflowMarket::Run(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string market_id = RequiredString(req.arguments, "workflow_id");
  if (market_id.empty()) return Err("workflow_id is required and must be a non-empty string");
  std::string share_key = StringArg(req.arguments, "share_key").value_or("");
  auto inputs = ParseOptionalJSONObject(req.arguments, "inputs");
  if (!inputs) return Err(utils::Format("Invalid inputs JSON: %v", inputs.error()));
  if (!db) return Err("DBService is not initialized");
  if (!debug) return Err("WorkflowDebugService is not initialized");
  log->Logf("[WorkflowTools] workflow_market_run: remoteWorkflowID=%s", market_id);
  // The run needs a stored workflow, so the market package becomes a local one first. Both
  // services were tested above, so a missing one cannot leave a copy behind.
  auto local_id = MakeLocalCopy(*db, *share, market_id, share_key);
  if (!local_id) {
    log->Logf("[WorkflowTools] workflow_market_run prepare failed: %v", local_id.error());
    return Err(utils::Format("Failed to prepare market workflow: %v", local_id.error()));
  }
  auto run_id = debug->RunWorkflow(*local_id, *inputs);
  // A run that did not start gives the cleaner nothing to watch, so the copy is deleted here.
  if (!run_id) {
    (void)db->DeleteWorkflow(*local_id);
    log->Logf("[WorkflowTools] workflow_market_run run failed: %v", run_id.error());
    return Err(utils::Format("Failed to run market workflow: %v", run_id.error()));
  }
  // From here the copy is the cleaner's to delete. The reply gives the local id beside the market
  // id because polling needs the local one.
  if (cleaner) cleaner->Watch(*local_id, *run_id, log);
  return Indented(utils::SortedKeys(
      Json{{"success", true},
           {"remote_workflow_id", market_id},
           {"local_workflow_id", *local_id},
           {"run_id", *run_id},
           {"message", utils::Format("Market workflow triggered successfully. local_workflow_id=%s, run_id=%s. Please "
                                     "call workflow_run_result with local_workflow_id and run_id to poll progress and "
                                     "final result.",
                                     *local_id, *run_id)}}));
}

// What the cloud takes to share a stored workflow: its name, description
// and, when present, its nodes and edges as JSON texts.
Json SharePayload(const model::WorkflowData& wf, const std::string& id, const std::string& share_type) {
  // The nodes and edges are taken from the JSON form of the workflow. Empty lists are left out, so
  // a workflow with two nodes and no edges sends nodes_json and no edges_json.
  Json doc = model::ToJson(wf);
  Json payload = {{"workflow_id", id}, {"share_type", share_type}, {"name", wf.name}, {"description", wf.description}};
  if (doc.contains("nodes") && doc["nodes"].is_array() && !doc["nodes"].empty())
    payload["nodes_json"] = utils::DumpJson(doc["nodes"]);
  if (doc.contains("edges") && doc["edges"].is_array() && !doc["edges"].empty())
    payload["edges_json"] = utils::DumpJson(doc["edges"]);
  return payload;
}

Result<CallToolResult> WorkflowMarket::Share(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string id = RequiredString(req.arguments, "workflow_id");
  if (id.empty()) return Err("workflow_id is required and must be a non-empty string");
  std::string status;
  auto share_type = ShareStatus(req.arguments, &status);
  if (!share_type) return Err(share_type.error().What());
  log->Logf("[WorkflowTools] workflow_share: sharing workflow %s with status=%s", id, status);
  if (!db) return Err("DBService is not initialized");
  auto wf = db->GetWorkflow(id);
  if (!wf) {
    log->Logf("[WorkflowTools] workflow_share failed to get workflow: %v", wf.error());
    return Err(utils::Format("Failed to get workflow: %v", wf.error()));
  }
  auto shared = share->ShareWorkflow(SharePayload(*wf, id, *share_type));
  if (!shared) {
    log->Logf("[WorkflowTools] workflow_share failed: %v", shared.error());
    return Err(utils::Format("Failed to share workflow: %v", shared.error()));
  }
  Json out = {{"success", true}, {"workflow_id", id}, {"status", status}};
  // The key and the link are added only when the cloud returned them, so callers must not count on
  // either being present.
  if (!shared->share_key.empty()) out["share_key"] = shared->share_key;
  if (!shared->share_url.empty()) out["share_url"] = shared->share_url;
  out["message"] = utils::Format("Workflow shared successfully with status: %s", status);
  return Indented(utils::SortedKeys(out));
}

}  // namespace

TaskMarketHandlers NewTaskMarketHandlers(const MarketToolDeps& deps, std::shared_ptr<MCPLog> log) {
  // The handlers share one const object. It holds raw pointers to the services, which therefore
  // have to outlive the handlers.
  auto m = std::make_shared<const TaskMarket>(TaskMarket{deps.remote_service, deps.task_service, std::move(log)});
  return {.search = BindTool(m, &TaskMarket::Search),
          .get = BindTool(m, &TaskMarket::Get),
          .run = BindTool(m, &TaskMarket::Run),
          .share = BindTool(m, &TaskMarket::Share)};
}

TaskMarketHandlers NewWorkflowMarketHandlers(const MarketToolDeps& deps, std::shared_ptr<MCPLog> log) {
  auto m = std::make_shared<const WorkflowMarket>(
      WorkflowMarket{deps.remote_service, deps.db_service, deps.workflow_debug_service, deps.cleaner,
                     std::make_shared<cloud::WorkflowShareService>(deps.share), std::move(log)});
  return {.search = BindTool(m, &WorkflowMarket::Search),
          .get = BindTool(m, &WorkflowMarket::Get),
          .run = BindTool(m, &WorkflowMarket::Run),
          .share = BindTool(m, &WorkflowMarket::Share)};
}

}  // namespace mcp
