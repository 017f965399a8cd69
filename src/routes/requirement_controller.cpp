/*
 * Carries requirement requests to a cloud service and brings its records back as JSON. A request
 * struct decodes the body, its handler passes the fields on in the order of the service's
 * parameters, and most results leave through AnswerRecord, which picks the JSON form from the
 * result's type. The handlers do not adjust the values, so a rule about paging or ratings belongs
 * in the service. The import and the review shape their replies separately.
 */
#include "routes/requirement_controller.h"

#include "cloud/requirement_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

struct CreateRequirementRequest {
  static constexpr const char* kName = "CreateRequirementRequest";
  std::string title, description, task_definition, config_schema, email;
  void Read(utils::JsonReader& r) {
    r.Field("title", title)
        .Field("description", description)
        .Field("taskDefinition", task_definition)
        .Field("configSchema", config_schema)
        .Field("email", email);
  }
};

struct GetMyRequirementsRequest {
  static constexpr const char* kName = "GetMyRequirementsRequest";
  // Passed on unchanged, so a page left at its default reaches the service as 0.
  int64_t page = 0, page_size = 0;
  void Read(utils::JsonReader& r) { r.Field("page", page).Field("pageSize", page_size); }
};

// A requirement's id under the key `Key` names it by.
template <const char* Key>
struct RequirementIDRequest {
  static constexpr const char* kName = "RequirementIDRequest";
  uint64_t id = 0;
  // The key is fixed at compile time: DetailRequest reads {"id": 7} and DownloadRequest reads
  // {"requirementId": 7}, and both leave 7 in id.
  void Read(utils::JsonReader& r) { r.Field(Key, id); }
};
// Named arrays are needed because a string literal cannot be given directly to a const char*
// template parameter.
constexpr char kIdKey[] = "id";
constexpr char kRequirementIdKey[] = "requirementId";
using DetailRequest = RequirementIDRequest<kIdKey>;
using DownloadRequest = RequirementIDRequest<kRequirementIdKey>;

struct GetLocalTaskInfoRequest {
  static constexpr const char* kName = "GetLocalTaskInfoRequest";
  std::string task_id;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id); }
};

struct CreateCommentRequest {
  static constexpr const char* kName = "CreateCommentRequest";
  uint64_t requirement_id = 0;
  std::string content;
  // Stays 0 unless the body names a parent comment, and 0 is handed to the service as it is.
  int64_t parent_id = 0;
  void Read(utils::JsonReader& r) {
    r.Field("requirementId", requirement_id).Field("content", content).Field("parentId", parent_id);
  }
};

struct SubmitReviewRequest {
  static constexpr const char* kName = "SubmitReviewRequest";
  int64_t requirement_id = 0, rating = 0;
  std::string review;
  void Read(utils::JsonReader& r) {
    r.Field("requirementId", requirement_id).Field("rating", rating).Field("review", review);
  }
};

// Answers with the error's text or with the value itself. The value is not wrapped under a key, so
// a count of 3 goes out as the bare number 3 and a record as whatever its ToJson gives.
template <class T>
base::Response AnswerRecord(const utils::Result<T>& result) {
  if (!result) return base::Error(result.error().What());
  // The choice must be made at compile time: with a plain if, both branches would be compiled for
  // each T, and a number would then need a ToJson overload of its own.
  if constexpr (std::is_arithmetic_v<T>)
    return base::Ok(Json(*result));
  else
    return base::Ok(ToJson(*result));
}

// Five strings in a row give the compiler no way to notice a swap, so their order has to follow
// the service's parameters.
base::Response CreateRequirement(const CreateRequirementRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(
      requirements.CreateRequirement(req.title, req.description, req.task_definition, req.config_schema, req.email));
}

base::Response GetMyRequirements(const GetMyRequirementsRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetMyRequirements(req.page, req.page_size));
}

base::Response GetRequirementDetail(const DetailRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetRequirementDetail(req.id));
}

// Looks up by a task's string id, not by the numeric requirement id that the detail and download
// routes take.
base::Response GetLocalTaskInfo(const GetLocalTaskInfoRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetLocalTaskInfo(req.task_id));
}

base::Response CreateComment(const CreateCommentRequest& req, cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.CreateComment(req.requirement_id, req.content, req.parent_id));
}

base::Response GetUnreadCount(cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetUnreadCount());
}

base::Response GetAssignedRequirements(cloud::RequirementService& requirements) {
  return AnswerRecord(requirements.GetAssignedRequirements());
}

// Builds its reply by hand instead of using AnswerRecord, because the id must go out under the key
// "taskId".
base::Response DownloadRequirementTask(const DownloadRequest& req, cloud::RequirementService& requirements) {
  // The UI opens the imported task by this id: the import gives it a new one.
  auto task_id = requirements.DownloadRequirementTask(req.id);
  if (!task_id) return base::Error(task_id.error().What());
  return base::Ok(utils::Json{{"taskId", *task_id}});
}

// The requirement id and the rating have the same type, so exchanging them would still compile;
// keep the order.
base::Response SubmitReview(const SubmitReviewRequest& req, cloud::RequirementService& requirements) {
  return base::Reply(requirements.SubmitReview(req.requirement_id, req.rating, req.review));
}

}  // namespace

void RequirementController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table requirements(requirement_service_, "requirementService");
  // DetailRequest and DownloadRequest decide which JSON key the id is read from, so each must stay
  // with its own route. The two routes without a request struct are the ones open to GET.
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
