#include "routes/workflow_controller.h"

#include <algorithm>
#include <set>

#include "cloud/workflow_share_service.h"
#include "core/service/db_service.h"
#include "core/validator/names.h"
#include "engine/workflow_engine.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"
#include "routes/video_files.h"
#include "routes/workflow_import.h"
#include "utils/log.h"
#include "workflow/workflow_service.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;

struct WorkflowIDRequest {
  static constexpr const char* kName = "WorkflowIDRequest";
  std::string workflowId;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflowId); }
};

struct BackupWorkflowRequest {
  static constexpr const char* kName = "BackupWorkflowRequest";
  std::string workflowId, backupId;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflowId).Field("backupId", backupId); }
};

struct WorkflowSaveDataRequest {
  static constexpr const char* kName = "WorkflowSaveDataRequest";
  std::string workflowId, name, description, cronExpression;
  Json nodes, edges;  // decoded by the handler
  std::string entryTaskId;
  std::optional<uint64_t> categoryId;
  std::string remoteWorkflowId;
  void Read(utils::JsonReader& r) {
    r.Field("workflowId", workflowId)
        .Field("name", name)
        .Field("description", description)
        .Field("cronExpression", cronExpression)
        .Field("nodes", nodes)
        .Field("edges", edges)
        .Field("entryTaskId", entryTaskId)
        .Field("categoryId", categoryId)
        .Field("remoteWorkflowId", remoteWorkflowId);
  }
};

struct WorkflowCreateRequest {
  static constexpr const char* kName = "WorkflowCreateRequest";
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("name", name); }
};

struct WorkflowUpdateCategoryRequest {
  static constexpr const char* kName = "WorkflowUpdateCategoryRequest";
  std::string workflowId;
  std::optional<uint64_t> categoryId;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflowId).Field("categoryId", categoryId); }
};

struct SharedWorkflowRequest {
  static constexpr const char* kName = "SharedWorkflowRequest";
  std::string workflowId, shareKey;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflowId).Field("shareKey", shareKey); }
};

struct WorkflowPageRequest {
  static constexpr const char* kName = "WorkflowPageRequest";
  int64_t page = 0, pageSize = 0;
  void Read(utils::JsonReader& r) { r.Field("page", page).Field("pageSize", pageSize); }
};

struct ValidatePublicTasksRequest {
  static constexpr const char* kName = "ValidatePublicTasksRequest";
  std::optional<std::vector<std::string>> taskIds;
  void Read(utils::JsonReader& r) { r.Field("taskIds", taskIds); }
};

// Answers the cloud's data object, or its failure.
void AnswerData(ResponseWriter& w, const utils::Result<Json>& data) {
  if (!data) return SendError(w, data.error().What());
  SendResponse(w, utils::SortedKeys(*data));
}

// Adds the videos of one folder; a folder that can't be read adds nothing.
void AddVideos(const std::filesystem::path& data, const std::string& id, std::vector<FoundVideo>& found,
               std::vector<std::string>& ids) {
  auto videos = ScanVideoFiles(VideosDir(data, id), ExtensionMatch::kIgnoreCase);
  if (!videos) {
    utils::Logf("[GetWorkflowVideos] Failed to read directory %s: %v", VideosDir(data, id).string(), videos.error());
    return;
  }
  for (auto& v : *videos) {
    found.push_back(std::move(v));
    ids.push_back(id);
  }
}

}  // namespace

void WorkflowController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/workflow/", this, {
      {"RunWorkflow", &WorkflowController::handleRunWorkflow},
      {"BackupWorkflow", &WorkflowController::handleBackupWorkflow},
      {"RestoreWorkflow", &WorkflowController::handleRestoreWorkflow},
      {"SaveWorkflow", &WorkflowController::handleSaveWorkflow},
      {"GetWorkflow", &WorkflowController::handleGetWorkflow},
      {"GetAllWorkflows", &WorkflowController::handleGetAllWorkflows},
      {"DeleteWorkflow", &WorkflowController::handleDeleteWorkflow},
      {"CreateWorkflow", &WorkflowController::handleCreateWorkflow},
      {"CopyWorkflow", &WorkflowController::handleCopyWorkflow},
      {"UpdateCategory", &WorkflowController::handleUpdateCategory},
      {"GetWorkflowVideos", &WorkflowController::handleGetWorkflowVideos},
      {"ShareWorkflow", &WorkflowController::handleShareWorkflow},
      {"GetSharedWorkflow", &WorkflowController::handleGetSharedWorkflow},
      {"ListPublicWorkflows", &WorkflowController::handleListPublicWorkflows},
      {"ListMyWorkflows", &WorkflowController::handleListMyWorkflows},
      {"DeleteSharedWorkflow", &WorkflowController::handleDeleteSharedWorkflow},
      {"ValidatePublicTasks", &WorkflowController::handleValidatePublicTasks},
      {"ImportSharedWorkflow", &WorkflowController::handleImportSharedWorkflow},
  });
}

void WorkflowController::handleRunWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowEngine, "workflowEngine")) return;
  Answer(w, workflowEngine->StartWorkflow(req.workflowId));
}

void WorkflowController::handleBackupWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  BackupWorkflowRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  auto name = workflowService->BackupWorkflow(req.workflowId, req.backupId);
  if (!name) return SendError(w, name.error().What());
  SendResponse(w, *name);
}

void WorkflowController::handleRestoreWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  BackupWorkflowRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  Answer(w, workflowService->RestoreWorkflow(req.workflowId, req.backupId));
}

void WorkflowController::handleSaveWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowSaveDataRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  model::WorkflowData data;
  data.workflow_id = req.workflowId;
  data.description = req.description;
  data.cron_expression = req.cronExpression;
  data.entry_task_id = req.entryTaskId;
  data.category_id = req.categoryId;
  data.remote_workflow_id = req.remoteWorkflowId;
  data.nodes.emplace();
  data.edges.emplace();
  if (auto read = utils::ReadJson(req.nodes, *data.nodes); !read)
    return SendError(w, "Invalid nodes: " + read.error().What());
  if (auto read = utils::ReadJson(req.edges, *data.edges); !read)
    return SendError(w, "Invalid edges: " + read.error().What());
  auto name = validator::CheckName("workflow", req.name);
  if (!name) return SendError(w, name.error().What());
  data.name = *name;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  Answer(w, workflowService->SaveWorkflow(data));
}

void WorkflowController::handleGetWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  auto data = workflowService->GetWorkflow(req.workflowId);
  if (!data) return SendError(w, data.error().What());
  SendResponse(w, model::ToJson(*data));
}

void WorkflowController::handleGetAllWorkflows(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  Answer(w, workflowService->GetAllWorkflows());
}

void WorkflowController::handleDeleteWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  Answer(w, workflowService->DeleteWorkflow(req.workflowId));
}

void WorkflowController::handleCreateWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowCreateRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  auto name = validator::CheckName("workflow", req.name);
  if (!name) return SendError(w, name.error().What());
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  auto id = workflowService->CreateWorkflow(*name);
  if (!id) return SendError(w, id.error().What());
  SendResponse(w, *id);
}

void WorkflowController::handleCopyWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  auto id = workflowService->CopyWorkflow(req.workflowId);
  if (!id) return SendError(w, id.error().What());
  SendResponse(w, *id);
}

void WorkflowController::handleUpdateCategory(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowUpdateCategoryRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowService, "workflowService")) return;
  std::optional<int64_t> category;
  if (req.categoryId) category = static_cast<int64_t>(*req.categoryId);
  Answer(w, workflowService->UpdateCategory(req.workflowId, category));
}

void WorkflowController::handleGetWorkflowVideos(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.workflowId.empty()) return SendError(w, "workflowId is required");
  auto data = DataDir();
  if (!data) return SendError(w, "Failed to get working directory: " + data.error().What());

  std::vector<FoundVideo> found;
  std::vector<std::string> ids;  // the id each video's address names
  AddVideos(*data, req.workflowId, found, ids);
  auto workflow = workflowService ? workflowService->GetWorkflow(req.workflowId)
                                  : utils::Result<model::WorkflowData>(utils::Fail("workflowService not initialized"));
  if (!workflow) {
    utils::Logf("[GetWorkflowVideos] Failed to get workflow %s: %v", req.workflowId, workflow.error());
  } else if (workflow->nodes) {
    std::set<std::string> seen;
    for (const auto& node : *workflow->nodes) {
      const std::string& task_id = node.data.task_id;
      if (task_id.empty() || !seen.insert(task_id).second) continue;
      AddVideos(*data, task_id, found, ids);
    }
  }
  if (found.empty()) return SendResponse(w, nullptr);
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return found[a].mod_time > found[b].mod_time; });
  Json out = Json::array();
  for (size_t i : order)
    out.push_back(Json{{"absolutePath", found[i].path.string()},
                       {"httpUrl", VideoURL(ids[i], found[i].name)},
                       {"createdAt", found[i].created_at}});
  SendResponse(w, out);
}

// ---- sharing ----

void WorkflowController::handleShareWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  auto body = base::ReadBodyJson(r);
  if (!body || !body->is_object()) return SendError(w, base::kInvalidRequestBody);
  Json payload = std::move(*body);
  if (payload.contains("remoteWorkflowId") || payload.contains("remote_workflow_id"))
    return SendError(w, "Cannot share downloaded workflow");
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;

  std::string local_id;
  if (auto wf = payload.find("workflow"); wf != payload.end() && wf->is_object())
    if (auto id = wf->find("workflowId"); id != wf->end() && id->is_string()) local_id = id->get<std::string>();
  const size_t private_count = payload.contains("privateTasks") && payload["privateTasks"].is_array()
                                   ? payload["privateTasks"].size() : 0;
  // Task documents and share links stay out of the log.
  utils::Logf("[Share] Request: workflow %s with %d private tasks", local_id, private_count);
  payload.erase("shareLink");
  auto shared = workflowShareSvc->ShareWorkflow(payload);
  if (!shared) {
    utils::Logf("[Share] ShareWorkflow of %s failed: %v", local_id, shared.error());
    return SendError(w, shared.error().What());
  }
  utils::Logf("[Share] ShareWorkflow of %s answered cloud workflow %s", local_id, shared->WorkflowID);
  if (!shared->ShareURL.empty() && !local_id.empty() && dbService) {
    if (auto st = dbService->UpdateWorkflowShareLink(local_id, shared->ShareURL); !st)
      utils::Logf("[WorkflowController] Failed to save share link: %v", st.error());
  }
  SendResponse(w, ToJson(*shared));
}

void WorkflowController::handleGetSharedWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SharedWorkflowRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;
  AnswerData(w, workflowShareSvc->GetSharedWorkflow(req.workflowId, req.shareKey));
}

void WorkflowController::handleListPublicWorkflows(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowPageRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;
  AnswerData(w, workflowShareSvc->ListPublicWorkflows(req.page, req.pageSize));
}

void WorkflowController::handleListMyWorkflows(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowPageRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;
  AnswerData(w, workflowShareSvc->ListMyWorkflows(req.page, req.pageSize));
}

void WorkflowController::handleDeleteSharedWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;
  Answer(w, workflowShareSvc->DeleteSharedWorkflow(req.workflowId));
}

void WorkflowController::handleValidatePublicTasks(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ValidatePublicTasksRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;
  AnswerData(w, workflowShareSvc->ValidatePublicTasks(req.taskIds));
}

void WorkflowController::handleImportSharedWorkflow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SharedWorkflowRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, workflowShareSvc, "workflowShareSvc")) return;
  if (!base::RequireService(w, dbService, "dbService")) return;
  auto id = ImportSharedWorkflow(*dbService, *workflowShareSvc, req.workflowId, req.shareKey);
  if (!id) return SendError(w, id.error().What());
  SendResponse(w, Json{{"workflowId", *id}});
}

}  // namespace controller
