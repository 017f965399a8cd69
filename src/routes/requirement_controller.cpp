#include "routes/requirement_controller.h"

#include "cloud/requirement_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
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
// NOLINTEND(readability-identifier-naming)

// A requirement's id under the key `Key` names it by.
template <const char* Key>
struct RequirementIDRequest {
  static constexpr const char* kName = "RequirementIDRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field(Key, id); }
};
constexpr char kIdKey[] = "id";
constexpr char kRequirementIdKey[] = "requirementId";
using DetailRequest = RequirementIDRequest<kIdKey>;
using DownloadRequest = RequirementIDRequest<kRequirementIdKey>;

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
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
// NOLINTEND(readability-identifier-naming)

template <class T>
base::Response AnswerRecord(const utils::Result<T>& result) {
  if (!result) return base::Error(result.error().What());
  if constexpr (std::is_arithmetic_v<T>)
    return base::Ok(Json(*result));
  else
    return base::Ok(ToJson(*result));
}

base::Response CreateRequirement(const CreateRequirementRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(
      requirements.CreateRequirement(req.Title, req.Description, req.TaskDefinition, req.ConfigSchema, req.Email));
}

base::Response GetMyRequirements(const GetMyRequirementsRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetMyRequirements(req.Page, req.PageSize));
}

base::Response GetRequirementDetail(const DetailRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetRequirementDetail(req.id));
}

base::Response GetLocalTaskInfo(const GetLocalTaskInfoRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetLocalTaskInfo(req.TaskID));
}

base::Response CreateComment(const CreateCommentRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.CreateComment(req.RequirementID, req.Content, req.ParentID));
}

base::Response GetUnreadCount(cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetUnreadCount());
}

base::Response GetAssignedRequirements(cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetAssignedRequirements());
}

base::Response DownloadRequirementTask(const DownloadRequest& req, cloud::RequirementService& requirements) {
  // The UI opens the imported task by this id: the import gives it a new one.
  auto task_id = requirements.DownloadRequirementTask(req.id);
  if (!task_id) return base::Error(task_id.error().What());
  return base::Ok(utils::Json{{"taskId", *task_id}});
}

base::Response SubmitReview(const SubmitReviewRequest& req, cloud::RequirementService& requirements) {
  return base::Reply(requirements.SubmitReview(req.RequirementID, req.Rating, req.Review));
}

}  // namespace

void RequirementController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table requirements(requirement_service_, "requirementService");
  base::Mount(mux, "/api/v1/requirement/",
              {
                  requirements.Route<CreateRequirementRequest>("CreateRequirement").Call(CreateRequirement),
                  requirements.Route<GetMyRequirementsRequest>("GetMyRequirements").Call(GetMyRequirements),
                  requirements.Route<DetailRequest>("GetRequirementDetail").Call(GetRequirementDetail),
                  requirements.Route<GetLocalTaskInfoRequest>("GetLocalTaskInfo").Call(GetLocalTaskInfo),
                  requirements.Route<CreateCommentRequest>("CreateComment").Call(CreateComment),
                  requirements.Route("GetUnreadCount", base::kGetOrPost).Call(GetUnreadCount),
                  requirements.Route("GetAssignedRequirements", base::kGetOrPost).Call(GetAssignedRequirements),
                  requirements.Route<DownloadRequest>("DownloadRequirementTask").Call(DownloadRequirementTask),
                  requirements.Route<SubmitReviewRequest>("SubmitReview").Call(SubmitReview),
              });
}

}  // namespace routes
