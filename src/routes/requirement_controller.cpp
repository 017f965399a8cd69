#include "routes/requirement_controller.h"

#include "cloud/requirement_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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

// A requirement's id under the key `Key` names it by.
template <const char* Key>
struct RequirementIDRequest {
  static constexpr const char* kName = "RequirementIDRequest";
  uint64_t ID = 0;
  void Read(utils::JsonReader& r) { r.Field(Key, ID); }
};
constexpr char kIdKey[] = "id";
constexpr char kRequirementIdKey[] = "requirementId";
using DetailRequest = RequirementIDRequest<kIdKey>;
using DownloadRequest = RequirementIDRequest<kRequirementIdKey>;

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
base::Response AnswerRecord(const utils::Result<T>& result) {
  if (!result) return base::Error(result.error().What());
  if constexpr (std::is_arithmetic_v<T>) return base::Ok(Json(*result));
  else return base::Ok(ToJson(*result));
}

}  // namespace

void RequirementController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/requirement/", {
      base::Route<CreateRequirementRequest>("CreateRequirement").Need(requirementService, "requirementService").Call([this](CreateRequirementRequest& req, auto& s) {
        return AnswerRecord(s.CreateRequirement(req.Title, req.Description, req.TaskDefinition,
                                                              req.ConfigSchema, req.Email));
      }),
      base::Route<GetMyRequirementsRequest>("GetMyRequirements").Need(requirementService, "requirementService").Call([this](GetMyRequirementsRequest& req, auto& s) {
        return AnswerRecord(s.GetMyRequirements(req.Page, req.PageSize));
      }),
      base::Route<DetailRequest>("GetRequirementDetail").Need(requirementService, "requirementService").Call(
          [](DetailRequest& req, auto& s) {
            return AnswerRecord(s.GetRequirementDetail(req.ID));
          }),
      base::Route<GetLocalTaskInfoRequest>("GetLocalTaskInfo").Need(requirementService, "requirementService").Call([this](GetLocalTaskInfoRequest& req, auto& s) {
        return AnswerRecord(s.GetLocalTaskInfo(req.TaskID));
      }),
      base::Route<CreateCommentRequest>("CreateComment").Need(requirementService, "requirementService").Call([this](CreateCommentRequest& req, auto& s) {
        return AnswerRecord(s.CreateComment(req.RequirementID, req.Content, req.ParentID));
      }),
      base::Route("GetUnreadCount", base::kGetOrPost).Need(requirementService, "requirementService").Call([this](auto& s) {
        return AnswerRecord(s.GetUnreadCount());
      }),
      base::Route("GetAssignedRequirements", base::kGetOrPost).Need(requirementService, "requirementService").Call([this](auto& s) {
        return AnswerRecord(s.GetAssignedRequirements());
      }),
      base::Route<DownloadRequest>("DownloadRequirementTask").Need(requirementService, "requirementService").Call(
          [](DownloadRequest& req, auto& s) {
            // The UI opens the imported task by this id: the import gives it a new one.
            auto task_id = s.DownloadRequirementTask(req.ID);
            if (!task_id) return base::Error(task_id.error().What());
            return base::Ok(utils::Json{{"taskId", *task_id}});
          }),
      base::Route<SubmitReviewRequest>("SubmitReview").Need(requirementService, "requirementService").Call([this](SubmitReviewRequest& req, auto& s) {
        return base::Reply(s.SubmitReview(req.RequirementID, req.Rating, req.Review));
      }),
  });
}

}  // namespace routes
