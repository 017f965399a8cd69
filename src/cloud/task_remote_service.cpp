#include "cloud/task_remote_service.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/db/repository.h"
#include "core/i18n/i18n.h"
#include "core/model/jsonpath.h"
#include "core/model/task_definition.h"
#include "core/store/db_service.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace cloud {

using utils::Json;
using utils::JsonWriter;
using utils::Result;

namespace {

constexpr int64_t kDefaultPageSize = 20;

int64_t PageOrFirst(int64_t page) { return page <= 0 ? 1 : page; }
int64_t SizeOrDefault(int64_t size) { return size <= 0 ? kDefaultPageSize : size; }

// Receives the envelope's data unread.
DataDecoder Raw(Json& out) {
  return [&out](const Json& data) -> Result<void> {
    out = data;
    return {};
  };
}

// The keys of the "selectedMcps" of every AI step, loops searched to any
// depth; the finishing step is not a step and is not searched.
void CollectSelectedMCPs(const Json& steps, std::set<std::string>& keys) {
  if (!steps.is_array()) return;
  for (const auto& step : steps) {
    if (!step.is_object()) continue;
    const std::string action = step.value("action", Json()).is_string() ? step["action"].get<std::string>() : "";
    if (action == "ai") {
      auto cfg = step.find("aiConfig");
      if (cfg == step.end() || !cfg->is_object()) continue;
      auto selected = cfg->find("selectedMcps");
      if (selected == cfg->end() || !selected->is_object()) continue;
      for (auto it = selected->begin(); it != selected->end(); ++it) keys.insert(it.key());
    } else if (action == "loop") {
      if (auto inner = step.find("steps"); inner != step.end()) CollectSelectedMCPs(*inner, keys);
    }
  }
}

std::string TextOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "scheme://user:pass@host/..." without "user:pass@".
std::string WithoutUserInfo(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

using namespace utils::field;

constexpr utils::JsonFields kMarketItemFields{"MarketItem",
                                              Put("id", &MarketItem::id),
                                              Put("type", &MarketItem::type),
                                              Put("title", &MarketItem::title),
                                              Put("description", &MarketItem::description),
                                              Put("category_name", &MarketItem::category_name),
                                              Put("author", &MarketItem::author),
                                              Put("updated_at", &MarketItem::updated_at),
                                              Omit("task_id", &MarketItem::task_id),
                                              Omit("workflow_id", &MarketItem::workflow_id),
                                              Omit("schema_version", &MarketItem::schema_version),
                                              OmitNull("config_schema", &MarketItem::config_schema),
                                              Omit("remote_task_id", &MarketItem::remote_task_id),
                                              Put("category_id", &MarketItem::category_id),
                                              Omit("status", &MarketItem::status)};
constexpr utils::JsonFields kSearchMarketFields{
    "SearchMarketResponse", Put("items", &SearchMarketResponse::items), Put("total", &SearchMarketResponse::total),
    Put("page", &SearchMarketResponse::page), Put("page_size", &SearchMarketResponse::page_size)};
constexpr utils::JsonFields kApprovedTasksFields{
    "ApprovedTasksResponse", Put("tasks", &ApprovedTasksResponse::tasks), Put("total", &ApprovedTasksResponse::total),
    Put("page", &ApprovedTasksResponse::page), Put("page_size", &ApprovedTasksResponse::page_size)};
constexpr utils::JsonFields kCategoryFields{"Category",
                                            Put("id", &MarketCategory::id),
                                            Put("name", &MarketCategory::name),
                                            Put("description", &MarketCategory::description),
                                            Put("sort_order", &MarketCategory::sort_order),
                                            Put("created_at", &MarketCategory::created_at),
                                            Put("updated_at", &MarketCategory::updated_at)};
constexpr utils::JsonFields kCategoriesFields{"CategoriesResponse", Put("categories", &CategoriesResponse::categories),
                                              Put("total", &CategoriesResponse::total)};
constexpr utils::JsonFields kWorkflowDetailFields{
    "WorkflowDetailResponse", Object("workflow", &WorkflowDetailResponse::workflow),
    Put("privateTasks", &WorkflowDetailResponse::private_tasks), Put("version", &WorkflowDetailResponse::version)};
constexpr utils::JsonFields kReportFields{"ReportResponse", Put("message", &ReportResponse::message),
                                          Put("report_id", &ReportResponse::report_id)};

}  // namespace

Result<void> ReadJson(const Json& v, MarketItem& m) { return kMarketItemFields.Read(v, m); }
Result<void> ReadJson(const Json& v, SearchMarketResponse& out) { return kSearchMarketFields.Read(v, out); }
Result<void> ReadJson(const Json& v, ListedTask& t) { return browser::ReadListedTask(v, t); }
Result<void> ReadJson(const Json& v, ApprovedTasksResponse& out) { return kApprovedTasksFields.Read(v, out); }
Result<void> ReadJson(const Json& v, MarketCategory& c) { return kCategoryFields.Read(v, c); }
Result<void> ReadJson(const Json& v, CategoriesResponse& out) { return kCategoriesFields.Read(v, out); }
Result<void> ReadJson(const Json& v, ReportResponse& out) { return kReportFields.Read(v, out); }
Json ToJson(const MarketItem& m) { return kMarketItemFields.Write(m); }
Json ToJson(const SearchMarketResponse& r) { return kSearchMarketFields.Write(r); }
Json ToJson(const ListedTask& t) { return browser::ListedTaskJson(t); }
Json ToJson(const ApprovedTasksResponse& r) { return kApprovedTasksFields.Write(r); }
Json ToJson(const MarketCategory& c) { return kCategoryFields.Write(c); }
Json ToJson(const CategoriesResponse& r) { return kCategoriesFields.Write(r); }
Json ToJson(const ReportResponse& r) { return kReportFields.Write(r); }

Result<void> ReadJson(const Json& v, WorkflowDetailResponse& out) {
  VELK_TRY(kWorkflowDetailFields.Read(v, out));
  if (!out.private_tasks.is_null() && !out.private_tasks.is_array())
    return std::unexpected(utils::TypeMismatch("WorkflowDetailResponse.privateTasks", out.private_tasks, "an array"));
  return {};
}

Json ToJson(const WorkflowDetailResponse& r) { return kWorkflowDetailFields.Write(r); }

config::MCPConfig ShareableMCPConfig(config::MCPConfig cfg) {
  if (cfg.env)
    for (auto& [name, value] : *cfg.env) value.clear();
  cfg.url = WithoutUserInfo(cfg.url);
  return cfg;
}

TaskRemoteService::TaskRemoteService(AuthProvider* auth, store::DBService& db, MCPConfigProvider* mcp,
                                     APIClientOptions options)
    : auth_(auth), db_(db), mcp_(mcp), api_(auth, std::move(options)) {}

std::string TaskRemoteService::Token() const { return auth_ ? auth_->GetToken() : std::string(); }

// ---- sharing ----

std::map<std::string, config::MCPConfig> TaskRemoteService::ExtractMCPServers(const Json& doc) {
  std::set<std::string> keys;
  if (doc.is_object() && doc.contains("steps")) CollectSelectedMCPs(doc["steps"], keys);
  if (keys.empty() || !mcp_) return {};
  auto registry = mcp_->GetMCPConfig();
  if (!registry) {
    utils::Logf("[TaskRemoteService] Failed to read MCP servers, sharing without them: %v", registry.error());
    return {};
  }
  std::map<std::string, config::MCPConfig> out;
  for (const auto& key : keys)
    if (auto it = registry->find(key); it != registry->end()) out[key] = ShareableMCPConfig(it->second);
  return out;
}

Result<std::string> TaskRemoteService::ShareTask(const std::string& task_id,
                                                 const std::vector<model::VariableConfig>& schema,
                                                 const std::string& status) {
  auto task = db_.GetTask(task_id);
  if (!task) return utils::Fail(i18n::T("CannotReadTask", task.error()));
  auto parsed = utils::ParseJsonAny(utils::DumpJson(model::ToJson(*task)));
  if (!parsed || !parsed->is_object())
    return utils::Fail(i18n::T("ParseTaskDataFailed", parsed ? utils::Error("not an object") : parsed.error()));
  Json doc = std::move(*parsed);

  // The stored document carries the market id of a downloaded task.
  auto stored = db::GetTask(task_id);
  if (!stored) return utils::Fail(i18n::T("CannotReadTask", stored.error()));
  auto stored_doc = utils::ParseJson(*stored);
  if (stored_doc && stored_doc->is_object())
    for (const char* key : {"remoteTaskId", "remote_task_id", "remoteWorkflowId"})
      if (stored_doc->contains(key)) return utils::Fail(i18n::T("CannotShareDownloadedTask"));

  if (!schema.empty()) {
    doc = model::MergeConfigSchema(doc, schema);
    doc["configSchema"] = utils::EncodeJson(schema);
  }
  if (Token().empty()) return utils::Fail(i18n::T("NotLoginToShareTask"));

  Json data = doc;
  for (const char* key : {"metadata", "taskId", "configSchema", "shareLink"}) data.erase(key);
  JsonWriter req;
  req.Put("task_id", task_id);
  req.Omit("schema_version", TextOf(doc, "schemaVersion").empty() ? std::string("1.0") : TextOf(doc, "schemaVersion"));
  req.Omit("title", TextOf(doc, "title"))
      .Omit("description", TextOf(doc, "description"))
      .Omit("plugin_name", TextOf(doc, "pluginName"))
      .Omit("cron_expression", TextOf(doc, "cronExpression"));
  if (!data.empty()) req.Put("task_data", data);
  if (auto servers = ExtractMCPServers(doc); !servers.empty()) req.Put("mcp_servers", servers);
  if (!schema.empty()) req.Put("config_schema", schema);
  req.Omit("status", status);

  Json reply;
  if (auto r = api_.Post("/tasks", req.Take(), Raw(reply)); !r)
    return utils::Fail(i18n::T("ShareTaskFailed", r.error().status, r.error().error));
  std::string share_key;
  if (reply.is_object() && reply.contains("task") && reply["task"].is_object())
    share_key = TextOf(reply["task"], "share_key");
  utils::Logf("[TaskRemoteService] Shared task %s (status %s, share key %s)", task_id, status,
              share_key.empty() ? "none" : "received");
  if (share_key.empty()) return share_key;
  if (auto r = db_.UpdateTaskShareLink(task_id, share_key); !r)
    utils::Logf("[TaskRemoteService] Failed to save share link: %v", r.error());
  return share_key;
}

Result<void> TaskRemoteService::DeliverTask(uint64_t requirement_id, const std::string& task_id,
                                            const std::vector<model::VariableConfig>& schema) {
  if (!auth_) return utils::Fail(i18n::T("AuthServiceNotInitialized"));
  if (auto r = ShareTask(task_id, schema, ""); !r)
    return utils::Fail(utils::Errorf("failed to upload task for delivery: %w", r.error()));
  if (auto r =
          api_.Post(utils::Format("/developer/requirements/%d/deliver", requirement_id), Json{{"task_id", task_id}});
      !r)
    return utils::Fail(utils::Errorf("delivery failed: %w", r.error().error));
  return {};
}

// ---- listings ----

Result<ApprovedTasksResponse> TaskRemoteService::GetApprovedTasks(int64_t page, int64_t page_size,
                                                                  int64_t category_id) {
  if (!auth_) return utils::Fail(i18n::T("AuthServiceNotInitialized"));
  if (Token().empty()) return utils::Fail(i18n::T("NotLoginToGetTasks"));
  page = PageOrFirst(page);
  page_size = SizeOrDefault(page_size);
  std::string path = utils::Format("/task/public?page=%d&page_size=%d", page, page_size);
  if (category_id > 0) path += utils::Format("&category_id=%d", category_id);
  ApprovedTasksResponse out;
  if (auto r = api_.Get(path, Into(out)); !r) {
    utils::Logf("[TaskService] Request to server failed or returned error, returning empty list: %v", r.error().error);
    out = ApprovedTasksResponse{};
    out.page = page;
    out.page_size = page_size;
  }
  return out;
}

SearchMarketResponse TaskRemoteService::SearchMarket(const std::string& keyword, int64_t category_id, int64_t page,
                                                     int64_t page_size, const std::string& item_type,
                                                     const std::string& status) {
  page = PageOrFirst(page);
  page_size = SizeOrDefault(page_size);
  // Keys in alphabetical order, as a form encoder writes them.
  std::string query;
  auto add = [&query](const char* key, const std::string& value) {
    if (!query.empty()) query += '&';
    query += std::string(key) + "=" + QueryEscape(value);
  };
  if (category_id > 0) add("category_id", std::to_string(category_id));
  if (!keyword.empty()) add("keyword", keyword);
  add("page", std::to_string(page));
  add("page_size", std::to_string(page_size));
  if (!status.empty()) add("status", status);
  if (!item_type.empty()) add("type", item_type);
  SearchMarketResponse out;
  if (auto r = api_.Get("/market/search?" + query, Into(out)); !r) {
    utils::Logf("[TaskService] SearchMarket failed: %v", r.error().error);
    out = SearchMarketResponse{};
    out.page = page;
    out.page_size = page_size;
  }
  return out;
}

Result<WorkflowDetailResponse> TaskRemoteService::GetApprovedWorkflowDetail(const std::string& workflow_id,
                                                                            const std::string& share_key) {
  std::string query;
  if (!share_key.empty()) query = "shareKey=" + QueryEscape(share_key) + "&";
  query += "workflowId=" + QueryEscape(workflow_id);
  WorkflowDetailResponse out;
  if (auto r = api_.Get("/workflow/get?" + query, Into(out)); !r) return utils::Fail(r.error().error);
  return out;
}

CategoriesResponse TaskRemoteService::GetCategories() {
  CategoriesResponse out;
  if (auto r = api_.Get("/categories", Into(out)); !r) {
    utils::Logf("[TaskService] GetCategories failed: %v", r.error().error);
    out = CategoriesResponse{};
  }
  return out;
}

// ---- downloads and fetches ----

TaskRemoteService::DetailResult TaskRemoteService::GetDetail(const std::string& task_id, const std::string& share_key) {
  std::string path = "/task/download?task_id=" + QueryEscape(task_id);
  if (!share_key.empty()) path += "&shareKey=" + QueryEscape(share_key);
  browser::ApprovedTaskDetail detail;
  if (auto r = api_.Get(path, Into(detail)); !r) return utils::Fail(r.error().error);
  return detail;
}

Result<void> TaskRemoteService::ImportMCPServers(const Json& value) {
  Json servers = value;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return {};
    auto parsed = utils::ParseJson(text);
    if (!parsed) return utils::Fail(utils::Errorf("parse mcp_servers string failed: %w", parsed.error()));
    servers = std::move(*parsed);
  }
  if (!servers.is_object()) return utils::Fail(utils::Format("unsupported mcp_servers type: %T", servers));
  if (servers.empty()) return {};
  // Without the stored entries every key would look new and replace what
  // the user has set up.
  auto registry = mcp_->GetMCPConfig();
  if (!registry) return utils::Fail(utils::Errorf("read MCP servers failed: %w", registry.error()));
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    const Json& v = it.value();
    if (registry->contains(it.key()) || !v.is_object()) continue;
    config::MCPConfig cfg;
    // A server from the cloud runs nothing until the user enables it.
    cfg.enabled = false;
    cfg.name = v.contains("name") && v["name"].is_string() ? v["name"].get<std::string>() : it.key();
    cfg.type = TextOf(v, "type");
    cfg.command = TextOf(v, "command");
    cfg.url = TextOf(v, "url");
    std::vector<std::string> args;
    if (auto a = v.find("args"); a != v.end() && a->is_array())
      for (const auto& e : *a)
        if (e.is_string()) args.push_back(e.get<std::string>());
    cfg.args = std::move(args);
    std::map<std::string, std::string> env;
    if (auto e = v.find("env"); e != v.end() && e->is_object())
      for (auto x = e->begin(); x != e->end(); ++x)
        if (x.value().is_string()) env[x.key()] = x.value().get<std::string>();
    cfg.env = std::move(env);
    if (auto r = mcp_->AddMCPServer(it.key(), cfg); !r)
      utils::Logf("[TaskService] Failed to add MCP server '%s': %v", it.key(), r.error());
    else
      utils::Logf("[TaskService] Added MCP server '%s' from a market task, disabled until enabled", it.key());
  }
  return {};
}

TaskRemoteService::DetailResult TaskRemoteService::DoDownloadTask(const std::string& task_id,
                                                                  const std::string& share_key) {
  auto fetched = GetDetail(task_id, share_key);
  if (!fetched) return utils::Fail(utils::Errorf("remote download failed: %w", fetched.error()));
  browser::ApprovedTaskDetail detail = std::move(*fetched);
  detail.remote_task_id = detail.task_id;
  const std::string remote_id = detail.task_id;

  auto import_mcp = [&] {
    if (detail.mcp_servers.is_null() || !mcp_) return;
    if (auto r = ImportMCPServers(detail.mcp_servers); !r)
      utils::Logf("[TaskService.DownloadTask] Warning: Failed to import MCP servers: %v", r.error());
  };

  bool linked = false;
  if (auto exists = db_.CheckRemoteTaskExists(remote_id); !exists)
    utils::Logf("[TaskService.DownloadTask] Failed to check if task exists: %v", exists.error());
  else
    linked = *exists;

  std::string local_id;
  if (linked) {
    auto id = db_.GetLocalTaskIDByRemote(remote_id);
    if (!id) {
      utils::Logf("[TaskService.DownloadTask] Failed to get local task ID: %v", id.error());
      return utils::Fail(utils::Errorf("get local task ID failed: %w", id.error()));
    }
    local_id = *id;
    import_mcp();
  } else {
    import_mcp();
    auto created = db_.CreateTask(detail.title);
    if (!created) return utils::Fail(utils::Errorf("create local task failed: %w", created.error()));
    local_id = created->task_id;
  }

  Json doc = Json::object();
  doc["taskId"] = local_id;
  doc["remoteTaskId"] = remote_id;
  doc["title"] = detail.title;
  doc["schemaVersion"] = detail.schema_version;
  doc["description"] = detail.description;
  doc["pluginName"] = detail.plugin_name;
  doc["cronExpression"] = detail.cron_expression;
  if (detail.task_data.is_object())
    for (auto it = detail.task_data.begin(); it != detail.task_data.end(); ++it) doc[it.key()] = it.value();
  // The author's own ids inside the document must not redirect the save
  // onto another local task.
  doc["taskId"] = local_id;
  doc["remoteTaskId"] = remote_id;
  if (!detail.config_schema.is_null()) doc["config_schema"] = detail.config_schema;

  std::string text = utils::DumpJson(doc);

  if (linked && backup_) {
    if (auto b = backup_(local_id); !b) return utils::Fail(utils::Errorf("backup local task failed: %w", b.error()));
  }
  if (auto r = db_.SaveTask(text); !r) {
    if (linked) return utils::Fail(utils::Errorf("sync task to local db failed: %w", r.error()));
    // The stub made above would otherwise stay behind as an empty task.
    if (auto d = db_.DeleteTask(local_id); !d)
      utils::Logf("[TaskService.DownloadTask] Failed to remove task %s after a failed save: %v", local_id, d.error());
    return utils::Fail(utils::Errorf("save task to local db failed: %w", r.error()));
  }
  if (linked) utils::Logf("[TaskService.DownloadTask] Synced remote task %s to local task %s", remote_id, local_id);
  detail.task_id = local_id;
  detail.remote_task_id = remote_id;
  return detail;
}

Result<browser::ApprovedTaskDetail> TaskRemoteService::DownloadTask(const std::string& task_id,
                                                                    const std::string& share_key) {
  if (task_id.empty()) return utils::Fail("missing task_id");
  return sg_.Do(FlightKey({"download", task_id, share_key}), [&] { return DoDownloadTask(task_id, share_key); });
}

Result<browser::ApprovedTaskDetail> TaskRemoteService::FetchRemoteTask(const std::string& task_id,
                                                                       const std::string& share_key) {
  if (task_id.empty()) return utils::Fail("missing task_id");
  return sg_.Do(FlightKey({"fetch", task_id, share_key}), [&]() -> DetailResult {
    auto d = GetDetail(task_id, share_key);
    if (!d) return utils::Fail(utils::Errorf("remote fetch failed: %w", d.error()));
    return d;
  });
}

Result<browser::ApprovedTaskDetail> TaskRemoteService::FetchTaskDetail(std::string_view task_id) {
  if (task_id.empty()) return utils::Fail("missing task_id");
  const std::string id(task_id);
  return sg_.Do(FlightKey({"fetch_detail", id}), [&]() -> DetailResult {
    auto d = GetDetail(id, "");
    if (!d) return utils::Fail(utils::Errorf("remote fetch failed: %w", d.error()));
    d->remote_task_id = d->task_id;
    return d;
  });
}

bool TaskRemoteService::CheckTaskPublished(std::string_view task_id) {
  Json data;
  if (!api_.Get("/task/download?task_id=" + QueryEscape(task_id), Raw(data))) return false;
  return data.is_object() && !data.empty() && data.value("status", Json()) == "approved";
}

// ---- reports and moderation ----

Result<ReportResponse> TaskRemoteService::SubmitReport(const std::string& target_id, const std::string& type,
                                                       const std::string& reason) {
  if (!auth_) return utils::Fail(i18n::T("AuthServiceNotInitialized"));
  if (Token().empty()) return utils::Fail(i18n::T("NotLoginToSubmitReport"));
  ReportResponse out;
  if (auto r = api_.Post("/reports", Json{{"target_id", target_id}, {"type", type}, {"reason", reason}}, Into(out)); !r)
    return utils::Fail(i18n::T("SubmitReportFailed", r.error().status, r.error().error));
  return out;
}

Result<void> TaskRemoteService::ModeratorReview(const std::string& target_id, const std::string& target_type,
                                                const std::string& action, int64_t category_id,
                                                const std::string& reason) {
  if (!auth_) return utils::Fail(i18n::T("AuthServiceNotInitialized"));
  if (Token().empty()) return utils::Fail(i18n::T("NotLoginToReview"));
  Json body = {{"target_id", target_id}, {"target_type", target_type}, {"action", action}};
  if (category_id != 0) body["category_id"] = category_id;
  body["reason"] = reason;
  if (auto r = api_.Post("/moderator/review", body); !r)
    return utils::Fail(utils::Errorf("review failed: %w", r.error().error));
  return {};
}

}  // namespace cloud
