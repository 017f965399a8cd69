#include "routes/workflow_controller.h"

#include <algorithm>
#include <set>

#include "cloud/workflow_share_service.h"
#include "core/store/db_service.h"
#include "core/validator/names.h"
#include "engine/workflow_engine.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "routes/video_files.h"
#include "routes/workflow_import.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "workflow/workflow_service.h"

namespace routes {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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
  model::WorkflowData data;  // built from the fields above by CheckedWorkflow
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

// Builds the workflow to save; refuses nodes, edges or a name that do not check.
utils::Result<void> CheckedWorkflow(WorkflowSaveDataRequest& req) {
  model::WorkflowData& data = req.data;
  data.workflow_id = req.workflowId;
  data.description = req.description;
  data.cron_expression = req.cronExpression;
  data.entry_task_id = req.entryTaskId;
  data.category_id = req.categoryId;
  data.remote_workflow_id = req.remoteWorkflowId;
  data.nodes.emplace();
  data.edges.emplace();
  if (auto read = utils::ReadJson(req.nodes, *data.nodes); !read) return utils::Fail("Invalid nodes: " + read.error().What());
  if (auto read = utils::ReadJson(req.edges, *data.edges); !read) return utils::Fail("Invalid edges: " + read.error().What());
  auto name = validator::CheckName("workflow", req.name);
  if (!name) return utils::Fail(name.error());
  data.name = *name;
  return {};
}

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
base::Response AnswerData(const utils::Result<Json>& data) {
  if (!data) return base::Error(data.error().What());
  return base::Ok(utils::SortedKeys(*data));
}

// Adds the videos of one folder; a folder that can't be read adds nothing.
void AddVideos(const std::filesystem::path& data, const std::string& id, std::vector<FoundVideo>& found,
               std::vector<std::string>& ids) {
  auto videos = ScanVideoFiles(VideosDir(data, id), ExtensionMatch::kIgnoreCase);
  if (!videos) {
    utils::Logf("[GetWorkflowVideos] Failed to read directory %s: %s", utils::QuoteCut(VideosDir(data, id).string()),
                utils::QuoteCut(videos.error().What()));
    return;
  }
  for (auto& v : *videos) {
    found.push_back(std::move(v));
    ids.push_back(id);
  }
}

}  // namespace

void WorkflowController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/workflow/", {
      base::Route<WorkflowIDRequest>("RunWorkflow").Need(workflowEngine, "workflowEngine").Call([this](WorkflowIDRequest& req, auto& s) {
        return base::Reply(s.StartWorkflow(req.workflowId));
      }),
      base::Route<BackupWorkflowRequest>("BackupWorkflow").Need(workflowService, "workflowService").Call([this](BackupWorkflowRequest& req, auto& s) {
        auto name = s.BackupWorkflow(req.workflowId, req.backupId);
        if (!name) return base::Error(name.error().What());
        return base::Ok(*name);
      }),
      base::Route<BackupWorkflowRequest>("RestoreWorkflow").Need(workflowService, "workflowService").Call([this](BackupWorkflowRequest& req, auto& s) {
        return base::Reply(s.RestoreWorkflow(req.workflowId, req.backupId));
      }),
      base::Route<WorkflowSaveDataRequest>("SaveWorkflow")
          .Check(CheckedWorkflow)
          .Need(workflowService, "workflowService")
          .Call([](WorkflowSaveDataRequest& req, auto& s) { return base::Reply(s.SaveWorkflow(req.data)); }),
      base::Route<WorkflowIDRequest>("GetWorkflow").Need(workflowService, "workflowService").Call([this](WorkflowIDRequest& req, auto& s) {
        auto data = s.GetWorkflow(req.workflowId);
        if (!data) return base::Error(data.error().What());
        return base::Ok(model::ToJson(*data));
      }),
      base::Route("GetAllWorkflows", base::kGetOrPost).Need(workflowService, "workflowService").Call([this](auto& s) {
        return base::Reply(s.GetAllWorkflows());
      }),
      base::Route<WorkflowIDRequest>("DeleteWorkflow").Need(workflowService, "workflowService").Call([this](WorkflowIDRequest& req, auto& s) {
        return base::Reply(s.DeleteWorkflow(req.workflowId));
      }),
      base::Route<WorkflowCreateRequest>("CreateWorkflow")
          .Check([](WorkflowCreateRequest& req) { return base::Assign(req.name, validator::CheckName("workflow", req.name)); })
          .Need(workflowService, "workflowService")
          .Call([](WorkflowCreateRequest& req, auto& s) {
            auto id = s.CreateWorkflow(req.name);
            if (!id) return base::Error(id.error().What());
            return base::Ok(*id);
          }),
      base::Route<WorkflowIDRequest>("CopyWorkflow").Need(workflowService, "workflowService").Call([this](WorkflowIDRequest& req, auto& s) {
        auto id = s.CopyWorkflow(req.workflowId);
        if (!id) return base::Error(id.error().What());
        return base::Ok(*id);
      }),
      base::Route<WorkflowUpdateCategoryRequest>("UpdateCategory").Need(workflowService, "workflowService").Call([this](WorkflowUpdateCategoryRequest& req, auto& s) {
        std::optional<int64_t> category;
        if (req.categoryId) category = static_cast<int64_t>(*req.categoryId);
        return base::Reply(s.UpdateCategory(req.workflowId, category));
      }),
      base::Route<WorkflowIDRequest>("GetWorkflowVideos").Call([this](WorkflowIDRequest& req) {
        if (req.workflowId.empty()) return base::Error("workflowId is required");
        auto data = DataDir();
        if (!data) return base::Error("Failed to get working directory: " + data.error().What());

        std::vector<FoundVideo> found;
        std::vector<std::string> ids;  // the id each video's address names
        AddVideos(*data, req.workflowId, found, ids);
        auto workflow = workflowService ? workflowService->GetWorkflow(req.workflowId)
                                        : utils::Result<model::WorkflowData>(utils::Fail("workflowService not initialized"));
        if (!workflow) {
          utils::Logf("[GetWorkflowVideos] Failed to get workflow %s: %s", utils::QuoteCut(req.workflowId),
                      utils::QuoteCut(workflow.error().What()));
        } else if (workflow->nodes) {
          std::set<std::string> seen;
          for (const auto& node : *workflow->nodes) {
            const std::string& task_id = node.data.task_id;
            if (task_id.empty() || !seen.insert(task_id).second) continue;
            AddVideos(*data, task_id, found, ids);
          }
        }
        if (found.empty()) return base::Ok(nullptr);
        std::vector<size_t> order(found.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return found[a].mod_time > found[b].mod_time; });
        Json out = Json::array();
        for (size_t i : order)
          out.push_back(Json{{"absolutePath", found[i].path.string()},
                             {"httpUrl", VideoURL(ids[i], found[i].name)},
                             {"createdAt", found[i].created_at}});
        return base::Ok(out);
      }),
      // The whole body is the share: it is read as it is, not into a record.
      base::Route("ShareWorkflow").Call([this](const Request& r) {
        auto body = base::ReadBodyJson(r);
        if (!body || !body->is_object()) return base::Error(base::kInvalidRequestBody);
        Json payload = std::move(*body);
        if (payload.contains("remoteWorkflowId") || payload.contains("remote_workflow_id"))
          return base::Error("Cannot share downloaded workflow");
        if (!workflowShareSvc) return base::NotInitialized("workflowShareSvc");

        std::string local_id;
        if (auto wf = payload.find("workflow"); wf != payload.end() && wf->is_object())
          if (auto id = wf->find("workflowId"); id != wf->end() && id->is_string()) local_id = id->get<std::string>();
        const size_t private_count = payload.contains("privateTasks") && payload["privateTasks"].is_array()
                                         ? payload["privateTasks"].size() : 0;
        // Task documents and share links stay out of the log.
        utils::Logf("[Share] Request: workflow %s with %d private tasks", utils::QuoteCut(local_id), private_count);
        payload.erase("shareLink");
        auto shared = workflowShareSvc->ShareWorkflow(payload);
        if (!shared) {
          utils::Logf("[Share] ShareWorkflow of %s failed: %v", utils::QuoteCut(local_id), shared.error());
          return base::Error(shared.error().What());
        }
        utils::Logf("[Share] ShareWorkflow of %s answered cloud workflow %s", utils::QuoteCut(local_id), shared->WorkflowID);
        if (!shared->ShareURL.empty() && !local_id.empty() && dbService) {
          if (auto st = dbService->UpdateWorkflowShareLink(local_id, shared->ShareURL); !st)
            utils::Logf("[WorkflowController] Failed to save share link: %v", st.error());
        }
        return base::Ok(ToJson(*shared));
      }),
      base::Route<SharedWorkflowRequest>("GetSharedWorkflow").Need(workflowShareSvc, "workflowShareSvc").Call([this](SharedWorkflowRequest& req, auto& s) {
        return AnswerData(s.GetSharedWorkflow(req.workflowId, req.shareKey));
      }),
      base::Route<WorkflowPageRequest>("ListPublicWorkflows").Need(workflowShareSvc, "workflowShareSvc").Call([this](WorkflowPageRequest& req, auto& s) {
        return AnswerData(s.ListPublicWorkflows(req.page, req.pageSize));
      }),
      base::Route<WorkflowPageRequest>("ListMyWorkflows").Need(workflowShareSvc, "workflowShareSvc").Call([this](WorkflowPageRequest& req, auto& s) {
        return AnswerData(s.ListMyWorkflows(req.page, req.pageSize));
      }),
      base::Route<WorkflowIDRequest>("DeleteSharedWorkflow").Need(workflowShareSvc, "workflowShareSvc").Call([this](WorkflowIDRequest& req, auto& s) {
        return base::Reply(s.DeleteSharedWorkflow(req.workflowId));
      }),
      base::Route<ValidatePublicTasksRequest>("ValidatePublicTasks").Need(workflowShareSvc, "workflowShareSvc").Call([this](ValidatePublicTasksRequest& req, auto& s) {
        return AnswerData(s.ValidatePublicTasks(req.taskIds));
      }),
      base::Route<SharedWorkflowRequest>("ImportSharedWorkflow").Need(workflowShareSvc, "workflowShareSvc").Call(
          [this](SharedWorkflowRequest& req, auto& s) {
            if (!dbService) return base::NotInitialized("dbService");
            auto id = ImportSharedWorkflow(*dbService, s, req.workflowId, req.shareKey);
            if (!id) return base::Error(id.error().What());
            return base::Ok(Json{{"workflowId", *id}});
          }),
  });
}

// ---- sharing ----

}  // namespace routes
