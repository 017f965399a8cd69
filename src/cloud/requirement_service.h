// The client of the cloud's requirements desk. A requester posts a
// requirement (optionally with one of their tasks and its data folder as a
// zip attachment), follows it, comments and reviews; a developer lists the
// requirements assigned to them and imports one's attachment as a new
// local task. Every operation may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cloud/api_client.h"
#include "cloud/auth_provider.h"
#include "cloud/task_zip.h"
#include "utils/error.h"
#include "utils/json.h"

namespace store {
class DBService;
}  // namespace store

namespace cloud {

struct Requirement {
  uint64_t id = 0;
  std::string title, status, task_id;
  bool user_unread = false, admin_unread = false;
  std::string created_at;
};

struct RequirementListResponse {
  int64_t total = 0, page = 0, page_size = 0;
  // Absent when the cloud sent no list; written as null then.
  std::optional<std::vector<Requirement>> data;
};

struct Comment {
  uint64_t id = 0;
  std::string content, username, created_at;
};

struct RequirementDetailResponse {
  uint64_t id = 0;
  std::string title, description, status, task_id, task_definition, config_schema;
  std::optional<std::string> delivered_task_id;
  std::optional<int64_t> rating;
  std::string review;
  std::optional<std::string> reviewed_at;
  std::string username;
  std::vector<Comment> comments;
  std::optional<uint64_t> assigned_user_id;
  std::string assigned_username, assigned_user_email;
};

struct CreateRequirementResponse {
  std::string message;
  uint64_t id = 0;
};

struct LocalTaskInfo {
  std::string task_id, title, description;
};

utils::Json ToJson(const Requirement& r);
utils::Json ToJson(const RequirementListResponse& r);
utils::Json ToJson(const Comment& c);
utils::Json ToJson(const RequirementDetailResponse& r);
utils::Json ToJson(const CreateRequirementResponse& r);
utils::Json ToJson(const LocalTaskInfo& t);
utils::Result<void> ReadJson(const utils::Json& v, Requirement& out);
utils::Result<void> ReadJson(const utils::Json& v, RequirementListResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, Comment& out);
utils::Result<void> ReadJson(const utils::Json& v, RequirementDetailResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, CreateRequirementResponse& out);

// An attachment above this size is left out of the requirement.
inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;

class RequirementService {
 public:
  struct Options {
    // The configuration folder; unset uses the program's.
    std::function<utils::Result<std::filesystem::path>()> config_dir;
    // Caps on a downloaded task package.
    ZipLimits zip_limits;
    std::uint64_t max_attachment_bytes = kMaxAttachmentBytes;
    // The unread watcher's first check and its period.
    std::chrono::milliseconds first_check{2000};
    std::chrono::milliseconds check_interval{30000};
    // Where a changed unread count goes; unset publishes on the event bus.
    std::function<void(int64_t count)> publish_unread;
  };

  // `auth` and `client` must outlive the service; `db` may be null (then
  // imports are not stored).
  RequirementService(AuthProvider* auth, const APIClient* client, store::DBService* db);
  RequirementService(AuthProvider* auth, const APIClient* client, store::DBService* db, Options options);
  ~RequirementService();
  RequirementService(const RequirementService&) = delete;
  RequirementService& operator=(const RequirementService&) = delete;

  utils::Result<CreateRequirementResponse> CreateRequirement(const std::string& title, const std::string& description,
                                                             const std::string& task_definition,
                                                             const std::string& config_schema,
                                                             const std::string& email);
  utils::Result<RequirementListResponse> GetMyRequirements(int64_t page, int64_t page_size);
  utils::Result<RequirementDetailResponse> GetRequirementDetail(uint64_t id);
  utils::Result<uint64_t> CreateComment(uint64_t requirement_id, const std::string& content, int64_t parent_id);
  utils::Result<void> SubmitReview(int64_t requirement_id, int64_t rating, const std::string& review);
  utils::Result<int64_t> GetUnreadCount();
  utils::Result<RequirementListResponse> GetAssignedRequirements();
  // Imports the requirement's attachment as a new local task. Imports of
  // one requirement run one after the other.
  // The id the imported task was stored under.
  utils::Result<std::string> DownloadRequirementTask(uint64_t requirement_id);
  utils::Result<LocalTaskInfo> GetLocalTaskInfo(const std::string& task_id);

  // Starts the unread watcher once per service; it ends with the service.
  void Start();

 private:
  utils::Result<void> LoginGate();
  utils::Result<std::filesystem::path> ConfigDir() const;
  store::DBService* Store() const { return db_service_; }
  // Adds the task's data folder as the "attachment" part when it can.
  void AddAttachment(MultipartWriter& form, const std::string& task_definition);
  utils::Result<std::string> HandleJSONResponse(const std::filesystem::path& body, uint64_t requirement_id);
  utils::Result<std::string> HandleZipResponse(const std::filesystem::path& zip, uint64_t requirement_id);
  utils::Result<void> StoreTask(const std::string& json);
  void StartUnreadCountWatcher(std::stop_token stop);
  void CheckAndBroadcastUnreadCount();
  std::shared_ptr<std::mutex> ImportLock(uint64_t requirement_id);

  AuthProvider* const auth_service_;
  const APIClient* const api_client_;
  Options options_;

  store::DBService* const db_service_;

  std::mutex mu_;  // last_unread_count_, is_watcher_run_
  int64_t last_unread_count_ = 0;
  bool is_watcher_run_ = false;

  std::mutex imports_mu_;
  std::map<uint64_t, std::weak_ptr<std::mutex>> imports_;

  std::jthread watcher_;
};

}  // namespace cloud
