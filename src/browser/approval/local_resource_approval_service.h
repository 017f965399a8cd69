// Decides whether a browser task may touch a file outside the work folder.
// Work-folder files, the "allow everything" setting and stored rules grant
// at once; anything else becomes a pending request that the UI shows and
// the user answers through the approval routes. A grant is a short-lived
// token bound to one operation and one normalised path, which the file
// route and the clipboard check with ValidateGrant. Pending requests and
// grants live in memory only; rules and the setting live in the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/router/approval_port.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace browser {

inline constexpr const char* kOpUploadLocalFile = "upload.local_file";
inline constexpr const char* kExternalFileAccessKey = "allow_external_file_access";

struct LocalResourceApprovalPendingRequest {
  std::string id;
  std::string operation;
  std::string file_path;  // as the extension sent it
  std::string normalized_path;
  std::string directory_path;
  std::string top_directory_path;
  std::string task_id;
  std::string run_id;
  std::string step_id;
  std::string step_action;
  std::string client_id;
  utils::Time created_at;
};
utils::Json ToJson(const LocalResourceApprovalPendingRequest& r);

struct LocalResourceApprovalResolveInput {
  std::string request_id;
  std::string decision;
};
utils::Result<void> ReadJson(const utils::Json& v, LocalResourceApprovalResolveInput& out);

struct LocalResourceApprovalRuleView {
  uint64_t id = 0;
  std::string operation;
  std::string scope_type;
  std::string scope_value;
  utils::Time created_at;
  utils::Time updated_at;
};
utils::Json ToJson(const LocalResourceApprovalRuleView& v);

struct LocalResourceApprovalOptions {
  // Sends one {"type", "payload"} message to every UI client; empty: no
  // UI events.
  std::function<void(const utils::Json& message)> broadcast;
  std::function<void()> bring_to_front;                          // empty: no window to raise
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
  std::chrono::steady_clock::duration grant_lifetime = std::chrono::minutes(30);
};

class LocalResourceApprovalService : public LocalResourceApprovals {
 public:
  using Options = LocalResourceApprovalOptions;

  explicit LocalResourceApprovalService(std::filesystem::path workDir, Options options = {});
  // Wakes every requester still waiting with the cancellation error.
  ~LocalResourceApprovalService() override;
  LocalResourceApprovalService(const LocalResourceApprovalService&) = delete;
  LocalResourceApprovalService& operator=(const LocalResourceApprovalService&) = delete;

  // Blocks, without a time limit, while the user decides.
  utils::Result<LocalResourceApprovalGrant> RequestApproval(const LocalResourceApprovalRequestInput& in) override;
  utils::Result<std::string> ValidateGrant(const std::string& token, const std::string& operation,
                                           const std::string& path) override;
  bool IsWorkDirPath(const std::string& path) override;
  bool CancelRequest(const LocalResourceApprovalRequestInput& in) override;
  int CancelRequestsForClient(const std::string& client_id) override;

  // Oldest first.
  std::vector<LocalResourceApprovalPendingRequest> ListPendingRequests();
  // The requester's error is also the result (a denial included).
  utils::Result<void> ResolveRequest(const LocalResourceApprovalResolveInput& in);

  // Newest created first.
  utils::Result<std::vector<LocalResourceApprovalRuleView>> ListRules();
  utils::Result<LocalResourceApprovalRuleView> CreateRule(const std::string& operation, const std::string& scopeType,
                                                          const std::string& scopeValue);
  utils::Result<LocalResourceApprovalRuleView> UpdateRule(uint64_t id, const std::string& operation,
                                                          const std::string& scopeType, const std::string& scopeValue);
  utils::Result<void> DeleteRule(uint64_t id);

  // Only the stored text "true" allows; a missing row or a read failure
  // reads as false.
  bool IsExternalFileAccessAllowed();
  utils::Result<void> SetExternalFileAccessAllowed(bool allowed);

 private:
  using Outcome = utils::Result<LocalResourceApprovalGrant>;
  // Carries the one result of a request to its waiting requester.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
    void Deliver(Outcome o);
    Outcome Wait();
  };
  struct Pending {
    LocalResourceApprovalPendingRequest request;
    uint64_t seq = 0;
    std::shared_ptr<Slot> slot;
  };
  struct GrantState {
    std::string operation;
    std::string normalized_path;
    std::chrono::steady_clock::time_point expires_at;
  };
  struct StoredRule {
    LocalResourceApprovalRuleView rule;
    bool created = false;
  };

  std::chrono::steady_clock::time_point Now() const;
  void DropExpiredLocked(std::chrono::steady_clock::time_point now);
  utils::Result<LocalResourceApprovalGrant> IssueGrant(const std::string& operation,
                                                       const std::string& normalized_path);
  utils::Result<bool> RuleCovers(const std::string& operation, const std::string& normalized_path);
  utils::Result<StoredRule> StoreRule(const std::string& operation, const std::string& scopeType,
                                      const std::string& scopeValue);
  utils::Result<std::string> ScopeValueFor(const std::string& scopeType, const std::string& value);
  std::string NormalizedWorkDir() const;
  void Emit(const char* type, utils::Json payload);
  void EmitRulesChanged(int64_t id, const char* event);
  void EmitResolved(const std::string& requestId, const std::string& decision);

  const std::filesystem::path work_dir_;
  const Options options_;

  std::mutex mu_;  // over pending_, grantTokens_ and seq_; never held while waiting, sending or querying
  // Held from a request's appearing or going until its event is out, so the
  // UI never hears "resolved" before "requested".
  std::mutex events_mu_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, GrantState> grant_tokens_;
  uint64_t seq_ = 0;
};

}  // namespace browser
