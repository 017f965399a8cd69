#include "routes/requirement_controller.h"

#include "cloud/requirement_service.h"
#include "routes/base/response.h"

namespace controller {

using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;

struct CreateRequirementRequest {
  static constexpr const char* kName = "CreateRequirementRequest";
  std::string Title, Description, TaskDefinition, ConfigSchema, Email;
  void Read(utils::JsonReader& r) {
    r.Field("title", Title)
        .Field("description", Description)
        .Field("taskDefinition", TaskDefinition)
        .Field("configSchema", ConfigSchema)
        .Field("email", Email);
  }
};

struct GetMyRequirementsRequest {
  static constexpr const char* kName = "GetMyRequirementsRequest";
  int64_t Page = 0, PageSize = 0;
  void Read(utils::JsonReader& r) { r.Field("page", Page).Field("pageSize", PageSize); }
};

struct RequirementIDRequest {
  static constexpr const char* kName = "RequirementIDRequest";
  const char* key;
  uint64_t ID = 0;
  explicit RequirementIDRequest(const char* k) : key(k) {}
  void Read(utils::JsonReader& r) { r.Field(key, ID); }
};

struct GetLocalTaskInfoRequest {
  static constexpr const char* kName = "GetLocalTaskInfoRequest";
  std::string TaskID;
  void Read(utils::JsonReader& r) { r.Field("taskId", TaskID); }
};

struct CreateCommentRequest {
  static constexpr const char* kName = "CreateCommentRequest";
  uint64_t RequirementID = 0;
  std::string Content;
  int64_t ParentID = 0;
  void Read(utils::JsonReader& r) {
    r.Field("requirementId", RequirementID).Field("content", Content).Field("parentId", ParentID);
  }
};

struct SubmitReviewRequest {
  static constexpr const char* kName = "SubmitReviewRequest";
  int64_t RequirementID = 0, Rating = 0;
  std::string Review;
  void Read(utils::JsonReader& r) {
    r.Field("requirementId", RequirementID).Field("rating", Rating).Field("review", Review);
  }
};

template <class T>
void AnswerRecord(ResponseWriter& w, const utils::Result<T>& result) {
  if (!result) return SendError(w, result.error().What());
  using service::ToJson;
  if constexpr (std::is_arithmetic_v<T>) SendResponse(w, Json(*result));
  else SendResponse(w, ToJson(*result));
}

}  // namespace

void RequirementController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/requirement/", this, {
      {"CreateRequirement", &RequirementController::handleCreateRequirement},
      {"GetMyRequirements", &RequirementController::handleGetMyRequirements},
      {"GetRequirementDetail", &RequirementController::handleGetRequirementDetail},
      {"GetLocalTaskInfo", &RequirementController::handleGetLocalTaskInfo},
      {"CreateComment", &RequirementController::handleCreateComment},
      {"GetUnreadCount", &RequirementController::handleGetUnreadCount},
      {"GetAssignedRequirements", &RequirementController::handleGetAssignedRequirements},
      {"DownloadRequirementTask", &RequirementController::handleDownloadRequirementTask},
      {"SubmitReview", &RequirementController::handleSubmitReview},
  });
}

void RequirementController::handleCreateRequirement(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CreateRequirementRequest req;
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->CreateRequirement(req.Title, req.Description, req.TaskDefinition,
                                                        req.ConfigSchema, req.Email));
}

void RequirementController::handleGetMyRequirements(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetMyRequirementsRequest req;
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->GetMyRequirements(req.Page, req.PageSize));
}

void RequirementController::handleGetRequirementDetail(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  RequirementIDRequest req("id");
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->GetRequirementDetail(req.ID));
}

void RequirementController::handleGetLocalTaskInfo(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetLocalTaskInfoRequest req;
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->GetLocalTaskInfo(req.TaskID));
}

void RequirementController::handleCreateComment(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CreateCommentRequest req;
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->CreateComment(req.RequirementID, req.Content, req.ParentID));
}

void RequirementController::handleGetUnreadCount(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->GetUnreadCount());
}

void RequirementController::handleGetAssignedRequirements(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  AnswerRecord(w, requirementService->GetAssignedRequirements());
}

void RequirementController::handleDownloadRequirementTask(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  RequirementIDRequest req("requirementId");
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  // The UI opens the imported task by this id: the import gives it a new one.
  auto task_id = requirementService->DownloadRequirementTask(req.ID);
  if (!task_id) return base::SendError(w, task_id.error().What());
  base::SendResponse(w, utils::Json{{"taskId", *task_id}});
}

void RequirementController::handleSubmitReview(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SubmitReviewRequest req;
  if (!base::DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, requirementService, "requirementService")) return;
  base::Answer(w, requirementService->SubmitReview(req.RequirementID, req.Rating, req.Review));
}

}  // namespace controller
