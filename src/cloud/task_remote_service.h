// The client of the cloud's task market: it shares local tasks (with the
// MCP servers their AI steps use), delivers tasks for requirements, lists
// and searches the market, downloads a market task into the local store
// (registering the MCP servers it brings, disabled), fetches one without
// storing it, tells whether a task is published, and files reports and
// moderator decisions. The routes, the MCP tools and the task runner share
// one instance; it holds no lock of its own, and overlapping downloads or
// fetches of the same task share one cloud request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "browser/task/task_remote.h"
#include "cloud/api_client.h"
#include "cloud/mcp_config_provider.h"
#include "cloud/one_flight.h"
#include "core/model/variable_config.h"
#include "utils/error.h"
#include "utils/json.h"

namespace store {
class DBService;
}  // namespace store

namespace cloud {

struct MarketItem {
  std::string id, type, title, description, category_name, author, updated_at;
  std::string task_id, workflow_id, schema_version;
  utils::Json config_schema;
  std::string remote_task_id;
  uint64_t category_id = 0;
  std::string status;
};

struct SearchMarketResponse {
  std::vector<MarketItem> items;
  int64_t total = 0, page = 0, page_size = 0;
};

// A listing's entry: only the list fields of a published task are read and
// written.
struct ListedTask : browser::ApprovedTaskDetail {};

struct ApprovedTasksResponse {
  std::vector<ListedTask> tasks;
  int64_t total = 0, page = 0, page_size = 0;
};

struct MarketCategory {
  int64_t id = 0;
  std::string name, description;
  int64_t sort_order = 0;
  std::string created_at, updated_at;
};

struct CategoriesResponse {
  std::vector<MarketCategory> categories;
  int64_t total = 0;
};

struct WorkflowDetailResponse {
  utils::Json workflow;       // an object, null when the cloud sent none
  utils::Json private_tasks;  // a list, null when the cloud sent none
  int64_t version = 0;
};

struct ReportResponse {
  std::string message;
  int64_t report_id = 0;
};

utils::Json ToJson(const MarketItem& m);
utils::Json ToJson(const ListedTask& t);
utils::Json ToJson(const SearchMarketResponse& r);
utils::Json ToJson(const ApprovedTasksResponse& r);
utils::Json ToJson(const MarketCategory& c);
utils::Json ToJson(const CategoriesResponse& r);
utils::Json ToJson(const WorkflowDetailResponse& r);
utils::Json ToJson(const ReportResponse& r);
utils::Result<void> ReadJson(const utils::Json& v, MarketItem& out);
utils::Result<void> ReadJson(const utils::Json& v, ListedTask& out);
utils::Result<void> ReadJson(const utils::Json& v, SearchMarketResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, ApprovedTasksResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, MarketCategory& out);
utils::Result<void> ReadJson(const utils::Json& v, CategoriesResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, WorkflowDetailResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, ReportResponse& out);

// A shared task's MCP entry as it leaves the machine: environment values
// emptied and the URL without user and password.
config::MCPConfig ShareableMCPConfig(config::MCPConfig cfg);

class TaskRemoteService : public browser::TaskRemote {
 public:
  // `auth` and `mcp` may be null: without an account nothing that needs a
  // login is sent, and without a registry no MCP servers travel.
  TaskRemoteService(AuthProvider* auth, store::DBService& db, MCPConfigProvider* mcp, APIClientOptions options = {});

  // Backs a linked local task up before a download overwrites it; unset
  // overwrites without a backup.
  void SetTaskBackup(std::function<utils::Result<std::string>(const std::string& task_id)> backup) {
    backup_ = std::move(backup);
  }

  utils::Result<std::string> ShareTask(const std::string& task_id, const std::vector<model::VariableConfig>& schema,
                                       const std::string& status);
  utils::Result<void> DeliverTask(uint64_t requirement_id, const std::string& task_id,
                                  const std::vector<model::VariableConfig>& schema);
  utils::Result<ApprovedTasksResponse> GetApprovedTasks(int64_t page, int64_t page_size, int64_t category_id);
  // Never fails: a cloud failure gives an empty page.
  SearchMarketResponse SearchMarket(const std::string& keyword, int64_t category_id, int64_t page, int64_t page_size,
                                    const std::string& item_type, const std::string& status);
  utils::Result<WorkflowDetailResponse> GetApprovedWorkflowDetail(const std::string& workflow_id,
                                                                  const std::string& share_key);
  // Never fails: a cloud failure gives an empty list.
  CategoriesResponse GetCategories();
  utils::Result<browser::ApprovedTaskDetail> DownloadTask(const std::string& task_id, const std::string& share_key);
  utils::Result<browser::ApprovedTaskDetail> FetchRemoteTask(const std::string& task_id, const std::string& share_key);
  utils::Result<browser::ApprovedTaskDetail> FetchTaskDetail(std::string_view task_id) override;
  bool CheckTaskPublished(std::string_view task_id) override;
  utils::Result<ReportResponse> SubmitReport(const std::string& target_id, const std::string& type,
                                             const std::string& reason);
  utils::Result<void> ModeratorReview(const std::string& target_id, const std::string& target_type,
                                      const std::string& action, int64_t category_id, const std::string& reason);

 private:
  using DetailResult = utils::Result<browser::ApprovedTaskDetail>;
  DetailResult DoDownloadTask(const std::string& task_id, const std::string& share_key);
  DetailResult GetDetail(const std::string& task_id, const std::string& share_key);
  // The registry's entries for the servers the document's AI steps use;
  // empty when none.
  std::map<std::string, config::MCPConfig> ExtractMCPServers(const utils::Json& doc);
  utils::Result<void> ImportMCPServers(const utils::Json& value);
  std::string Token() const;

  AuthProvider* auth_;
  store::DBService& db_;
  MCPConfigProvider* mcp_;
  APIClient api_;
  OneFlight<DetailResult> sg_;
  std::function<utils::Result<std::string>(const std::string&)> backup_;
};

}  // namespace cloud
