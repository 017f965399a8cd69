/*
 * Binds the workflow paths to free functions that call the local workflow service, the run engine
 * or the cloud share service and turn the result into a response. A body is usually read into a
 * record first, then goes through the route's Check, if it has one, which may refuse or rewrite it
 * before the handler sees it. Collecting a workflow's recordings and sharing a workflow take more
 * steps: the first merges several folders into one sorted list, the second works on the raw body
 * and writes the returned link back to the database.
 */
#include "routes/workflow_controller.h"

#include <algorithm>
#include <set>

#include "cloud/workflow_import.h"
#include "cloud/workflow_share_service.h"
#include "core/store/db_service.h"
#include "core/validator/names.h"
#include "engine/workflow_engine.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "routes/video_files.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "workflow/workflow_service.h"

namespace routes {

using host::Request;
using utils::Json;

namespace {

struct WorkflowIDRequest {
  static constexpr const char* kName = "WorkflowIDRequest";
  std::string workflow_id;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflow_id); }
};

struct BackupWorkflowRequest {
  static constexpr const char* kName = "BackupWorkflowRequest";
  std::string workflow_id, backup_id;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflow_id).Field("backupId", backup_id); }
};

// Nodes and edges stay raw JSON while the body is read, so that CheckedWorkflow can decode them
// one at a time and say in its error which of the two was invalid.
struct WorkflowSaveDataRequest {
  static constexpr const char* kName = "WorkflowSaveDataRequest";
  std::string workflow_id, name, description, cron_expression;
  Json nodes, edges;  // decoded by the handler
  std::string entry_task_id;
  std::optional<uint64_t> category_id;
  std::string remote_workflow_id;
  model::WorkflowData data;  // built from the fields above by CheckedWorkflow
  void Read(utils::JsonReader& r) {
    r.Field("workflowId", workflow_id)
        .Field("name", name)
        .Field("description", description)
        .Field("cronExpression", cron_expression)
        .Field("nodes", nodes)
        .Field("edges", edges)
        .Field("entryTaskId", entry_task_id)
        .Field("categoryId", category_id)
        .Field("remoteWorkflowId", remote_workflow_id);
  }
};

// Builds the workflow to save; refuses nodes, edges or a name that do not check.
utils::Result<void> CheckedWorkflow(WorkflowSaveDataRequest& req) {
  // A reference into the request, so what is built here travels on to SaveWorkflow with it.
  model::WorkflowData& data = req.data;
  data.workflow_id = req.workflow_id;
  data.description = req.description;
  data.cron_expression = req.cron_expression;
  data.entry_task_id = req.entry_task_id;
  data.category_id = req.category_id;
  data.remote_workflow_id = req.remote_workflow_id;
  // Both lists must exist before they are dereferenced as targets for ReadJson below.
  data.nodes.emplace();
  data.edges.emplace();
  // The order of the checks decides the message: a request with bad nodes and a bad name is
  // answered with "Invalid nodes: ..." and the name is not looked at.
  if (auto read = utils::ReadJson(req.nodes, *data.nodes); !read)
    return utils::Fail("Invalid nodes: " + read.error().What());
  if (auto read = utils::ReadJson(req.edges, *data.edges); !read)
    return utils::Fail("Invalid edges: " + read.error().What());
  // The name stored is the one CheckName hands back, not the raw request field, so later code has
  // to read data.name.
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
  std::string workflow_id;
  std::optional<uint64_t> category_id;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflow_id).Field("categoryId", category_id); }
};

struct SharedWorkflowRequest {
  static constexpr const char* kName = "SharedWorkflowRequest";
  std::string workflow_id, share_key;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflow_id).Field("shareKey", share_key); }
};

// Both numbers are 0 unless the request sets them, and they go to the share service unchanged; no
// range is applied here.
struct WorkflowPageRequest {
  static constexpr const char* kName = "WorkflowPageRequest";
  int64_t page = 0, page_size = 0;
  void Read(utils::JsonReader& r) { r.Field("page", page).Field("pageSize", page_size); }
};

struct ValidatePublicTasksRequest {
  static constexpr const char* kName = "ValidatePublicTasksRequest";
  // Optional, so the share service can be handed "no list" as something distinct from an empty
  // list.
  std::optional<std::vector<std::string>> task_ids;
  void Read(utils::JsonReader& r) { r.Field("taskIds", task_ids); }
};

// Answers the cloud's data object, or its failure.
base::Response AnswerData(const utils::Result<Json>& data) {
  if (!data) return base::Error(data.error().What());
  // Sorting the keys makes the reply's order independent of the order in which the cloud sent
  // them.
  return base::Ok(utils::SortedKeys(*data));
}

// Adds the videos of one folder; a folder that can't be read adds nothing.
void AddVideos(const std::filesystem::path& data, const std::string& id, std::vector<FoundVideo>& found,
               std::vector<std::string>& ids) {
  // Matching ignores case here, so "clip.MP4" is listed, whereas the ListVideos route takes only
  // ".mp4". A missing folder, or an id that is not a plain path element, yields an empty list and
  // so leaves no log line.
  auto videos = ScanVideoFiles(VideosDir(data, id), ExtensionMatch::kIgnoreCase);
  if (!videos) {
    utils::Logf("[GetWorkflowVideos] Failed to read directory %s: %s", utils::QuoteCut(VideosDir(data, id).string()),
                utils::QuoteCut(videos.error().What()));
    return;
  }
  for (auto& v : *videos) {
    // The two vectors run in parallel: ids[i] belongs to found[i] and is needed later to build its
    // address, so they must always grow together.
    found.push_back(std::move(v));
    ids.push_back(id);
  }
}

base::Response RunWorkflow(const WorkflowIDRequest& req, engine::WorkflowEngine& engine) {
  return base::Reply(engine.StartWorkflow(req.workflow_id));
}

base::Response BackupWorkflow(const BackupWorkflowRequest& req, workflow::WorkflowService& workflows) {
  auto name = workflows.BackupWorkflow(req.workflow_id, req.backup_id);
  if (!name) return base::Error(name.error().What());
  return base::Ok(*name);
}

base::Response RestoreWorkflow(const BackupWorkflowRequest& req, workflow::WorkflowService& workflows) {
  return base::Reply(workflows.RestoreWorkflow(req.workflow_id, req.backup_id));
}

// Uses only req.data, which CheckedWorkflow, the Check of this route, has filled in; without that
// step the record would be saved blank.
base::Response SaveWorkflow(const WorkflowSaveDataRequest& req, workflow::WorkflowService& workflows) {
  return base::Reply(workflows.SaveWorkflow(req.data));
}

base::Response GetWorkflow(const WorkflowIDRequest& req, workflow::WorkflowService& workflows) {
  auto data = workflows.GetWorkflow(req.workflow_id);
  if (!data) return base::Error(data.error().What());
  return base::Ok(model::ToJson(*data));
}

base::Response GetAllWorkflows(workflow::WorkflowService& workflows) {
  return base::Reply(workflows.GetAllWorkflows());
}

base::Response DeleteWorkflow(const WorkflowIDRequest& req, workflow::WorkflowService& workflows) {
  return base::Reply(workflows.DeleteWorkflow(req.workflow_id));
}

base::Response CreateWorkflow(const WorkflowCreateRequest& req, workflow::WorkflowService& workflows) {
  auto id = workflows.CreateWorkflow(req.name);
  if (!id) return base::Error(id.error().What());
  return base::Ok(*id);
}

// Puts the checked name back into the request, so that CreateWorkflow passes on the form CheckName
// returned.
utils::Result<void> CheckCreateWorkflow(WorkflowCreateRequest& req) {
  return base::Assign(req.name, validator::CheckName("workflow", req.name));
}

base::Response CopyWorkflow(const WorkflowIDRequest& req, workflow::WorkflowService& workflows) {
  auto id = workflows.CopyWorkflow(req.workflow_id);
  if (!id) return base::Error(id.error().What());
  return base::Ok(*id);
}

base::Response UpdateWorkflowCategory(const WorkflowUpdateCategoryRequest& req, workflow::WorkflowService& workflows) {
  std::optional<int64_t> category;
  // An unset category is passed on as unset, not as 0. The cast is there because the service takes
  // a signed id.
  if (req.category_id) category = static_cast<int64_t>(*req.category_id);
  return base::Reply(workflows.UpdateCategory(req.workflow_id, category));
}

base::Response GetSharedWorkflow(const SharedWorkflowRequest& req, cloud::WorkflowShareService& shares) {
  return AnswerData(shares.GetSharedWorkflow(req.workflow_id, req.share_key));
}

base::Response ListPublicWorkflows(const WorkflowPageRequest& req, cloud::WorkflowShareService& shares) {
  return AnswerData(shares.ListPublicWorkflows(req.page, req.page_size));
}

base::Response ListMyWorkflows(const WorkflowPageRequest& req, cloud::WorkflowShareService& shares) {
  return AnswerData(shares.ListMyWorkflows(req.page, req.page_size));
}

base::Response DeleteSharedWorkflow(const WorkflowIDRequest& req, cloud::WorkflowShareService& shares) {
  return base::Reply(shares.DeleteSharedWorkflow(req.workflow_id));
}

base::Response ValidatePublicTasks(const ValidatePublicTasksRequest& req, cloud::WorkflowShareService& shares) {
  return AnswerData(shares.ValidatePublicTasks(req.task_ids));
}

// The workflow's own videos and those of each task it runs; without the
// workflow service only its own.
base::Response GetWorkflowVideos(const WorkflowIDRequest& req, workflow::WorkflowService* workflows) {
  if (req.workflow_id.empty()) return base::Error("workflowId is required");
  // Without the data folder there is nowhere to look, so this failure ends the request, unlike the
  // later ones, which only shorten the list.
  auto data = DataDir();
  if (!data) return base::Error("Failed to get working directory: " + data.error().What());

  std::vector<FoundVideo> found;
  std::vector<std::string> ids;  // the id each video's address names
  AddVideos(*data, req.workflow_id, found, ids);
  // A missing service is turned into a failed result so that it takes the same path as a failed
  // lookup: it is logged, and the videos already found in the workflow's own folder are still
  // answered.
  auto workflow = workflows ? workflows->GetWorkflow(req.workflow_id)
                            : utils::Result<model::WorkflowData>(utils::Fail("workflowService not initialized"));
  if (!workflow) {
    utils::Logf("[GetWorkflowVideos] Failed to get workflow %s: %s", utils::QuoteCut(req.workflow_id),
                utils::QuoteCut(workflow.error().What()));
  } else if (workflow->nodes) {
    std::set<std::string> seen;
    for (const auto& node : *workflow->nodes) {
      const std::string& task_id = node.data.task_id;
      // insert().second is false for an id already seen. Nodes with tasks A, B, none, A therefore
      // scan A and B once each, in node order; a second scan of A would list its videos twice.
      if (task_id.empty() || !seen.insert(task_id).second) continue;
      AddVideos(*data, task_id, found, ids);
    }
  }
  // As in ListVideos, nothing found is answered as null, not as an empty array.
  if (found.empty()) return base::Ok(nullptr);
  // Indexes are sorted instead of the videos, because moving entries of found alone would break
  // its pairing with ids. With files modified at 10:00, 12:00 and 11:00, order goes from 0, 1, 2
  // to 1, 2, 0, newest first.
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Compares the full modification time, not the created_at text, so files written within the same
  // second are still put in order. Exact ties keep the order in which they were found.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return found[a].mod_time > found[b].mod_time; });
  Json out = Json::array();
  for (size_t i : order)
    out.push_back(Json{{"absolutePath", found[i].path.string()},
                       {"httpUrl", VideoURL(ids[i], found[i].name)},
                       {"createdAt", found[i].created_at}});
  return base::Ok(out);
}

// The whole body is the share: it is read as it is, not into a record.
base::Response ShareWorkflow(const Request& r, const WorkflowSharing& sharing) {
  auto body = base::ReadBodyJson(r);
  // Anything but an object is refused here, because the lookups and the erase by key below need
  // one.
  if (!body || !body->is_object()) return base::Error(base::kInvalidRequestBody);
  Json payload = std::move(*body);
  // The presence of either spelling at the top level is enough to refuse, even with a null value.
  // This comes before the service check, so a downloaded workflow gets this answer whether or not
  // sharing is available.
  if (payload.contains("remoteWorkflowId") || payload.contains("remote_workflow_id"))
    return base::Error("Cannot share downloaded workflow");
  if (!sharing.share) return base::NotInitialized("workflowShareSvc");

  // Stays empty when the body has no workflow object or no text id in it. The share still goes
  // ahead then, but there is no local workflow to store the link on.
  std::string local_id;
  if (auto wf = payload.find("workflow"); wf != payload.end() && wf->is_object())
    if (auto id = wf->find("workflowId"); id != wf->end() && id->is_string()) local_id = id->get<std::string>();
  // contains() has to come first: on a payload that can be changed, operator[] would insert a
  // missing key as null, and that key would then be sent with the share.
  const size_t private_count =
      payload.contains("privateTasks") && payload["privateTasks"].is_array() ? payload["privateTasks"].size() : 0;
  // Task documents and share links stay out of the log.
  utils::Logf("[Share] Request: workflow %s with %d private tasks", utils::QuoteCut(local_id), private_count);
  // A link supplied by the page is dropped and not forwarded; the one to keep is the address in
  // the service's answer.
  payload.erase("shareLink");
  auto shared = sharing.share->ShareWorkflow(payload);
  if (!shared) {
    utils::Logf("[Share] ShareWorkflow of %s failed: %v", utils::QuoteCut(local_id), shared.error());
    return base::Error(shared.error().What());
  }
  utils::Logf("[Share] ShareWorkflow of %s answered cloud workflow %s", utils::QuoteCut(local_id), shared->workflow_id);
  // The link is stored only if the service returned one, the local workflow is known and there is
  // a database. Otherwise the share still counts as done and the page gets the answer all the
  // same.
  if (!shared->share_url.empty() && !local_id.empty() && sharing.db) {
    // A failed write is only logged: the cloud has already accepted the share, and an error reply
    // would tell the page that it had not happened.
    if (auto st = sharing.db->UpdateWorkflowShareLink(local_id, shared->share_url); !st)
      utils::Logf("[WorkflowController] Failed to save share link: %v", st.error());
  }
  return base::Ok(ToJson(*shared));
}

base::Response ImportWorkflowFromShare(const SharedWorkflowRequest& req, const WorkflowSharing& sharing) {
  // Both members are tested before use because the import takes them by reference. If both are
  // absent, the share service is the one reported.
  if (!sharing.share) return base::NotInitialized("workflowShareSvc");
  if (!sharing.db) return base::NotInitialized("dbService");
  auto id = cloud::ImportSharedWorkflow(*sharing.db, *sharing.share, req.workflow_id, req.share_key);
  if (!id) return base::Error(id.error().What());
  // The id is the one the import returned, wrapped in an object; CreateWorkflow and CopyWorkflow
  // answer with a bare id instead.
  return base::Ok(Json{{"workflowId", *id}});
}

}  // namespace

void WorkflowController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table engine(workflow_engine_, "workflowEngine");
  const base::Table workflows(workflow_service_, "workflowService");
  const base::Table shares(workflow_share_svc_, "workflowShareSvc");
  // This table holds the address of a member, which is never null, so it cannot show that a
  // service inside is absent. ShareWorkflow and ImportWorkflowFromShare therefore test the members
  // they need themselves, and a new handler on this table has to do the same.
  const base::Table sharing(&sharing_, "sharing");
  base::Mount(
      mux, "/api/v1/workflow/",
      {
          engine.Route<WorkflowIDRequest>("RunWorkflow").Call(RunWorkflow),
          workflows.Route<BackupWorkflowRequest>("BackupWorkflow").Call(BackupWorkflow),
          workflows.Route<BackupWorkflowRequest>("RestoreWorkflow").Call(RestoreWorkflow),
          workflows.Route<WorkflowSaveDataRequest>("SaveWorkflow").Check(CheckedWorkflow).Call(SaveWorkflow),
          workflows.Route<WorkflowIDRequest>("GetWorkflow").Call(GetWorkflow),
          workflows.Route("GetAllWorkflows", base::kGetOrPost).Call(GetAllWorkflows),
          workflows.Route<WorkflowIDRequest>("DeleteWorkflow").Call(DeleteWorkflow),
          workflows.Route<WorkflowCreateRequest>("CreateWorkflow").Check(CheckCreateWorkflow).Call(CreateWorkflow),
          workflows.Route<WorkflowIDRequest>("CopyWorkflow").Call(CopyWorkflow),
          workflows.Route<WorkflowUpdateCategoryRequest>("UpdateCategory").Call(UpdateWorkflowCategory),
          workflows.Route<WorkflowIDRequest>("GetWorkflowVideos").Call(GetWorkflowVideos),
          sharing.Route("ShareWorkflow").Call(ShareWorkflow),
          shares.Route<SharedWorkflowRequest>("GetSharedWorkflow").Call(GetSharedWorkflow),
          shares.Route<WorkflowPageRequest>("ListPublicWorkflows").Call(ListPublicWorkflows),
          shares.Route<WorkflowPageRequest>("ListMyWorkflows").Call(ListMyWorkflows),
          shares.Route<WorkflowIDRequest>("DeleteSharedWorkflow").Call(DeleteSharedWorkflow),
          shares.Route<ValidatePublicTasksRequest>("ValidatePublicTasks").Call(ValidatePublicTasks),
          sharing.Route<SharedWorkflowRequest>("ImportSharedWorkflow").Call(ImportWorkflowFromShare),
      });
}

}  // namespace routes
