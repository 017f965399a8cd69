// The client of the cloud's shared workflows: publish a workflow with its
// private tasks, download one by id and share key, list the public ones and
// the user's own, delete a share, and check which market tasks are public.
// Unlike the other cloud clients it reads the cloud's envelope whatever the
// HTTP status and never reports a refused login to the UI. It holds no
// mutable state; each holder makes its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api_client.h"
#include "utils/error.h"
#include "utils/json.h"

namespace cloud {

struct ShareWorkflowResponse {
  std::string workflow_id, share_url, share_key;
};
utils::Json ToJson(const ShareWorkflowResponse& r);
utils::Result<void> ReadJson(const utils::Json& v, ShareWorkflowResponse& out);

struct WorkflowShareOptions {
  // Unset: the configuration's cloud base URL.
  std::function<std::string()> base_url;
  // Unset: the signed-in user's token from token.txt; an error or empty
  // text sends no bearer token.
  std::function<utils::Result<std::string>()> token;
  // Every wait on the cloud is bounded.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};
  std::size_t max_answer_bytes = kMaxCloudAnswerBytes;
};

class WorkflowShareService {
 public:
  explicit WorkflowShareService(WorkflowShareOptions options = {});

  utils::Result<ShareWorkflowResponse> ShareWorkflow(const utils::Json& payload) const;
  // The download's data object; null when the cloud sent null.
  utils::Result<utils::Json> GetSharedWorkflow(const std::string& workflow_id, const std::string& share_key) const;
  utils::Result<utils::Json> ListPublicWorkflows(int64_t page, int64_t page_size) const;
  utils::Result<utils::Json> ListMyWorkflows(int64_t page, int64_t page_size) const;
  utils::Result<void> DeleteSharedWorkflow(const std::string& workflow_id) const;
  // A null list is sent as null.
  utils::Result<utils::Json> ValidatePublicTasks(const std::optional<std::vector<std::string>>& task_ids) const;

 private:
  // The envelope's raw "data"; nullopt when the envelope has none.
  using RawData = std::optional<utils::Json>;
  utils::Result<RawData> MakeGetRequest(const std::string& path,
                                        const std::vector<std::pair<std::string, std::string>>& query) const;
  utils::Result<RawData> MakePostRequest(const std::string& path, const utils::Json& body) const;
  utils::Result<RawData> MakeDeleteRequest(const std::string& path, const std::string& workflow_id) const;
  utils::Result<RawData> Send(const std::string& method, const std::string& url, std::string body) const;
  std::string GetServerURL() const;
  std::string GetAuthToken() const;

  WorkflowShareOptions options_;
};

// Every local copy of a shared workflow (an import, a market run, a market
// test) is made by these two, from the "workflow" object of a download.
// The cloud spells some keys two ways; both are read.
//
// The copy's name: "name" when it is a text that is not blank (kept as it
// is), else `fallback`.
std::string SharedWorkflowName(const utils::Json& workflow, const std::string& fallback);
// The local workflow document: "workflowId" (local_id), "name",
// "description" (the text, else ""), "remoteWorkflowId" (remote_id),
// "nodes" and "edges" (the lists, or the lists in their non-empty
// "nodes_json"/"edges_json" texts, else empty), "entryTaskId"
// ("entry_task_id" when a non-empty text, else "entryTaskId" when a text,
// else "") and, when the download has one that is not null,
// "cronExpression" ("cron_expression", else "cronExpression", unchanged).
// A "_json" text that is not a list fails: "Failed to parse node data: ..."
// or "Failed to parse edge data: ...".
utils::Result<utils::Json> LocalWorkflowDocument(const utils::Json& workflow, const std::string& local_id,
                                                 const std::string& remote_id, const std::string& name);

}  // namespace cloud
