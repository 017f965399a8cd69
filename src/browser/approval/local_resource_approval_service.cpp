#include "browser/approval/local_resource_approval_service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "browser/approval/approval_paths.h"
#include "core/db/approval_repository.h"
#include "core/db/repository.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"

namespace browser {

using utils::Json;
using utils::Result;

namespace {

constexpr const char* kScopeAll = "all";
constexpr const char* kScopeDirectory = "directory";
constexpr const char* kScopeTopDirectory = "top_directory";

bool IsSupportedOperation(const std::string& op) { return op == kOpUploadLocalFile || op == kOpClipboardCopyFile; }

utils::Error Cancelled() { return utils::Error("local resource approval cancelled", utils::ErrorKind::Canceled); }

LocalResourceApprovalRuleView View(const db::LocalResourceApprovalRule& r) {
  return {static_cast<uint64_t>(r.id), r.operation, r.scope_type, r.scope_value, r.created_at, r.updated_at};
}

}  // namespace

Json ToJson(const LocalResourceApprovalPendingRequest& r) {
  utils::JsonWriter w;
  w.Put("id", r.ID).Put("operation", r.Operation).Put("filePath", r.FilePath);
  w.Put("normalizedPath", r.NormalizedPath).Put("directoryPath", r.DirectoryPath);
  w.Put("topDirectoryPath", r.TopDirectoryPath);
  w.Omit("taskId", r.TaskID).Omit("runId", r.RunID).Omit("stepId", r.StepID);
  w.Omit("stepAction", r.StepAction).Omit("clientId", r.ClientID);
  w.Put("createdAt", r.CreatedAt);
  return w.Take();
}

Result<void> ReadJson(const Json& v, LocalResourceApprovalResolveInput& out) {
  utils::JsonReader r(v, "LocalResourceApprovalResolveInput");
  r.Field("requestId", out.RequestID).Field("decision", out.Decision);
  return r.Done();
}

Json ToJson(const LocalResourceApprovalRuleView& v) {
  utils::JsonWriter w;
  w.Put("id", v.ID).Put("operation", v.Operation).Put("scopeType", v.ScopeType).Put("scopeValue", v.ScopeValue);
  w.Put("createdAt", v.CreatedAt).Put("updatedAt", v.UpdatedAt);
  return w.Take();
}

// ---- result slot ----

void LocalResourceApprovalService::Slot::Deliver(Outcome o) {
  {
    std::lock_guard lock(mu);
    if (outcome) return;  // the first result is the only one
    outcome = std::move(o);
  }
  cv.notify_all();
}

LocalResourceApprovalService::Outcome LocalResourceApprovalService::Slot::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outcome.has_value(); });
  return *outcome;
}

// ---- service ----

LocalResourceApprovalService::LocalResourceApprovalService(std::filesystem::path workDir, Options options)
    : work_dir_(std::move(workDir)), options_(std::move(options)) {}

LocalResourceApprovalService::~LocalResourceApprovalService() {
  std::map<std::string, Pending> left;
  {
    std::lock_guard lock(mu_);
    left.swap(pending_);
  }
  for (auto& [id, p] : left) p.slot->Deliver(std::unexpected(Cancelled()));
}

std::chrono::steady_clock::time_point LocalResourceApprovalService::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void LocalResourceApprovalService::DropExpiredLocked(std::chrono::steady_clock::time_point t) {
  std::erase_if(grant_tokens_, [&](const auto& kv) { return kv.second.expires_at <= t; });
}

std::string LocalResourceApprovalService::NormalizedWorkDir() const {
  auto dir = NormalizeApprovalPath(work_dir_.string());
  return dir ? *dir : std::string();
}

bool LocalResourceApprovalService::IsWorkDirPath(const std::string& path) {
  auto p = NormalizeApprovalPath(path);
  if (!p) return false;
  return IsApprovalPathWithin(NormalizedWorkDir(), *p);
}

Result<LocalResourceApprovalGrant> LocalResourceApprovalService::IssueGrant(const std::string& operation,
                                                                            const std::string& normalized_path) {
  VELK_ASSIGN_OR_RETURN(std::string token, utils::NewUUID());
  auto t = now();
  std::lock_guard lock(mu_);
  DropExpiredLocked(t);
  grant_tokens_[token] = GrantState{operation, normalized_path, t + options_.grant_lifetime};
  return LocalResourceApprovalGrant{token, normalized_path};
}

Result<bool> LocalResourceApprovalService::RuleCovers(const std::string& operation,
                                                      const std::string& normalized_path) {
  VELK_ASSIGN_OR_RETURN(auto rules, db::Run([&](db::Conn& c) { return db::ListApprovalRulesFor(c, operation); }));
  for (const auto& r : rules) {
    if (r.scope_type == kScopeAll) return true;
    if ((r.scope_type == kScopeDirectory || r.scope_type == kScopeTopDirectory) &&
        IsApprovalPathWithin(r.scope_value, normalized_path))
      return true;
  }
  return false;
}

Result<LocalResourceApprovalGrant> LocalResourceApprovalService::RequestApproval(
    const LocalResourceApprovalRequestInput& in) {
  if (!IsSupportedOperation(in.Operation))
    return utils::Fail(utils::Format("unsupported local resource approval operation: %s", in.Operation),
                       utils::ErrorKind::Invalid);
  VELK_ASSIGN_OR_RETURN(std::string path, NormalizeApprovalPath(in.FilePath));

  if (IsApprovalPathWithin(NormalizedWorkDir(), path)) return IssueGrant(in.Operation, path);
  if (IsExternalFileAccessAllowed()) return IssueGrant(in.Operation, path);
  VELK_ASSIGN_OR_RETURN(bool covered, RuleCovers(in.Operation, path));
  if (covered) return IssueGrant(in.Operation, path);

  VELK_ASSIGN_OR_RETURN(std::string id, utils::NewUUID());
  LocalResourceApprovalPendingRequest req;
  req.ID = id;
  req.Operation = in.Operation;
  req.FilePath = in.FilePath;
  req.NormalizedPath = path;
  req.DirectoryPath = ApprovalDirectoryOf(path);
  req.TopDirectoryPath = ApprovalTopDirectoryOf(path);
  req.TaskID = in.TaskID;
  req.RunID = in.RunID;
  req.StepID = in.StepID;
  req.StepAction = in.StepAction;
  req.ClientID = in.ClientID;
  req.CreatedAt = utils::Time::Now();

  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard order(events_mu_);
    auto t = now();
    {
      std::lock_guard lock(mu_);
      DropExpiredLocked(t);
      pending_[id] = Pending{req, ++seq_, slot};
    }
    utils::Logf("[Approval] Waiting for the user to approve %s of %s", req.Operation, req.NormalizedPath);
    emit("local_resource_approval_requested", ToJson(req));
  }
  if (options_.bring_to_front) options_.bring_to_front();
  return slot->Wait();
}

Result<std::string> LocalResourceApprovalService::ValidateGrant(const std::string& token, const std::string& operation,
                                                                const std::string& path) {
  if (token.empty()) return utils::Fail("missing local resource approval token", utils::ErrorKind::Invalid);
  if (!IsSupportedOperation(operation))
    return utils::Fail(utils::Format("unsupported local resource approval operation: %s", operation),
                       utils::ErrorKind::Invalid);
  VELK_ASSIGN_OR_RETURN(std::string normalized, NormalizeApprovalPath(path));
  if (IsApprovalPathWithin(NormalizedWorkDir(), normalized)) return normalized;

  auto t = now();
  std::lock_guard lock(mu_);
  DropExpiredLocked(t);
  auto it = grant_tokens_.find(token);
  if (it == grant_tokens_.end())
    return utils::Fail("local resource approval token not found or expired", utils::ErrorKind::NotExist);
  if (it->second.operation != operation)
    return utils::Fail("local resource approval token operation mismatch", utils::ErrorKind::Invalid);
  if (it->second.normalized_path != normalized)
    return utils::Fail("local resource approval token path mismatch", utils::ErrorKind::Invalid);
  return normalized;
}

std::vector<LocalResourceApprovalPendingRequest> LocalResourceApprovalService::ListPendingRequests() {
  std::vector<const Pending*> order;
  std::vector<LocalResourceApprovalPendingRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : pending_) order.push_back(&p);
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) {
    if (a->request.CreatedAt != b->request.CreatedAt) return a->request.CreatedAt < b->request.CreatedAt;
    return a->seq < b->seq;
  });
  out.reserve(order.size());
  for (const Pending* p : order) out.push_back(p->request);
  return out;
}

Result<void> LocalResourceApprovalService::ResolveRequest(const LocalResourceApprovalResolveInput& in) {
  std::lock_guard order(events_mu_);
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(in.RequestID);
    if (it == pending_.end())
      return utils::Fail("local resource approval request not found", utils::ErrorKind::NotExist);
    p = std::move(it->second);
    pending_.erase(it);
  }
  const auto& req = p.request;
  Outcome outcome = std::unexpected(utils::Error("local resource approval denied by user"));
  const std::string& d = in.Decision;
  auto storeThenGrant = [&](const char* scopeType, const std::string& scopeValue) -> Outcome {
    VELK_TRY(StoreRule(req.Operation, scopeType, scopeValue));
    return IssueGrant(req.Operation, req.NormalizedPath);
  };
  if (d == "deny") {
    // the default outcome
  } else if (d == "allow_once") {
    outcome = IssueGrant(req.Operation, req.NormalizedPath);
  } else if (d == "allow_all") {
    outcome = storeThenGrant(kScopeAll, "");
  } else if (d == "allow_directory") {
    outcome = storeThenGrant(kScopeDirectory, req.DirectoryPath);
  } else if (d == "allow_top_directory") {
    outcome = storeThenGrant(kScopeTopDirectory, req.TopDirectoryPath);
  } else {
    outcome = std::unexpected(
        utils::Error(utils::Format("unsupported local resource approval decision: %s", d), utils::ErrorKind::Invalid));
  }
  Result<void> result;
  if (!outcome) result = std::unexpected(outcome.error());
  p.slot->Deliver(std::move(outcome));
  EmitResolved(req.ID, d);
  return result;
}

bool LocalResourceApprovalService::CancelRequest(const LocalResourceApprovalRequestInput& in) {
  if (!IsSupportedOperation(in.Operation)) return false;
  auto path = NormalizeApprovalPath(in.FilePath);
  if (!path) return false;
  std::lock_guard order(events_mu_);
  Pending taken;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& kv) {
      const auto& r = kv.second.request;
      return r.Operation == in.Operation && r.NormalizedPath == *path && r.TaskID == in.TaskID && r.RunID == in.RunID &&
             r.StepID == in.StepID && r.StepAction == in.StepAction && r.ClientID == in.ClientID;
    });
    if (it == pending_.end()) return false;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  taken.slot->Deliver(std::unexpected(Cancelled()));
  EmitResolved(taken.request.ID, "cancelled");
  return true;
}

int LocalResourceApprovalService::CancelRequestsForClient(const std::string& client_id) {
  if (utils::IsBlank(client_id)) return 0;
  std::lock_guard order(events_mu_);
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.request.ClientID == client_id) {
        taken.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : taken) {
    p.slot->Deliver(std::unexpected(Cancelled()));
    EmitResolved(p.request.ID, "cancelled");
  }
  return static_cast<int>(taken.size());
}

// ---- rules ----

Result<std::string> LocalResourceApprovalService::ScopeValueFor(const std::string& scopeType,
                                                                const std::string& value) {
  if (scopeType == kScopeAll) return std::string();
  if (utils::IsBlank(value))
    return utils::Fail(scopeType == kScopeDirectory ? "scope path is required for directory approval"
                                                    : "scope path is required for top-level directory approval",
                       utils::ErrorKind::Invalid);
  VELK_ASSIGN_OR_RETURN(std::string path, NormalizeApprovalPath(value));
  const std::string folder = ApprovalRuleFolder(path);
  return scopeType == kScopeDirectory ? folder : ApprovalTopFolderOf(folder);
}

namespace {

Result<void> ValidateRule(const std::string& operation, const std::string& scopeType) {
  if (!IsSupportedOperation(operation) && operation != "*")
    return utils::Fail(utils::Format("unsupported local resource approval rule operation: %s", operation),
                       utils::ErrorKind::Invalid);
  if (scopeType != kScopeAll && scopeType != kScopeDirectory && scopeType != kScopeTopDirectory)
    return utils::Fail(utils::Format("unsupported local resource approval scope type: %s", scopeType),
                       utils::ErrorKind::Invalid);
  return {};
}

}  // namespace

// Stores the rule with an already final scope value, or finds the same one.
Result<LocalResourceApprovalService::StoredRule> LocalResourceApprovalService::StoreRule(
    const std::string& operation, const std::string& scopeType, const std::string& scopeValue) {
  auto stored = db::Transaction([&](db::Conn& c) -> Result<StoredRule> {
    VELK_ASSIGN_OR_RETURN(auto existing, db::FindApprovalRule(c, operation, scopeType, scopeValue));
    if (existing) return StoredRule{View(*existing), false};
    db::LocalResourceApprovalRule row;
    row.operation = operation;
    row.scope_type = scopeType;
    row.scope_value = scopeValue;
    VELK_TRY(db::Insert(c, row));
    return StoredRule{View(row), true};
  });
  if (!stored) return stored;
  if (stored->created) EmitRulesChanged(static_cast<int64_t>(stored->rule.ID), "created");
  return stored;
}

Result<std::vector<LocalResourceApprovalRuleView>> LocalResourceApprovalService::ListRules() {
  VELK_ASSIGN_OR_RETURN(auto rows, db::Run([](db::Conn& c) { return db::ListApprovalRules(c); }));
  std::vector<LocalResourceApprovalRuleView> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(View(r));
  return out;
}

Result<LocalResourceApprovalRuleView> LocalResourceApprovalService::CreateRule(const std::string& operation,
                                                                               const std::string& scopeType,
                                                                               const std::string& scopeValue) {
  VELK_TRY(ValidateRule(operation, scopeType));
  VELK_ASSIGN_OR_RETURN(std::string value, ScopeValueFor(scopeType, scopeValue));
  VELK_ASSIGN_OR_RETURN(StoredRule stored, StoreRule(operation, scopeType, value));
  return stored.rule;
}

Result<LocalResourceApprovalRuleView> LocalResourceApprovalService::UpdateRule(uint64_t id,
                                                                               const std::string& operation,
                                                                               const std::string& scopeType,
                                                                               const std::string& scopeValue) {
  if (id == 0) return utils::Fail("local resource approval rule ID is required", utils::ErrorKind::Invalid);
  VELK_TRY(ValidateRule(operation, scopeType));
  VELK_ASSIGN_OR_RETURN(std::string value, ScopeValueFor(scopeType, scopeValue));
  const auto rowId = static_cast<int64_t>(id);
  auto updated = db::Transaction([&](db::Conn& c) -> Result<StoredRule> {
    auto row = db::FindApprovalRuleByID(c, rowId);
    if (!row) {
      if (db::IsNotFound(row.error()))
        return utils::Fail("local resource approval rule not found", utils::ErrorKind::NotExist);
      return std::unexpected(row.error());
    }
    VELK_ASSIGN_OR_RETURN(auto other, db::FindApprovalRule(c, operation, scopeType, value));
    if (other && other->id != rowId) return StoredRule{View(*other), false};
    row->operation = operation;
    row->scope_type = scopeType;
    row->scope_value = value;
    VELK_TRY(db::Update(c, *row));
    return StoredRule{View(*row), true};
  });
  if (!updated) return std::unexpected(updated.error());
  if (updated->created) EmitRulesChanged(rowId, "updated");
  return updated->rule;
}

Result<void> LocalResourceApprovalService::DeleteRule(uint64_t id) {
  const auto rowId = static_cast<int64_t>(id);
  VELK_ASSIGN_OR_RETURN(int n, db::Run([&](db::Conn& c) -> Result<int> { return db::DeleteApprovalRule(c, rowId); }));
  if (n == 0) return utils::Fail("local resource approval rule not found", utils::ErrorKind::NotExist);
  EmitRulesChanged(rowId, "deleted");
  return {};
}

bool LocalResourceApprovalService::IsExternalFileAccessAllowed() {
  auto v = db::GetConfig(kExternalFileAccessKey);
  return v && *v == "true";
}

Result<void> LocalResourceApprovalService::SetExternalFileAccessAllowed(bool allowed) {
  return db::SetConfig(kExternalFileAccessKey, allowed ? "true" : "false",
                       "Allow file operations outside the work directory");
}

// ---- UI events ----

void LocalResourceApprovalService::emit(const char* type, Json payload) {
  if (!options_.broadcast) return;
  options_.broadcast(Json{{"type", type}, {"payload", std::move(payload)}});
}

void LocalResourceApprovalService::EmitRulesChanged(int64_t id, const char* event) {
  emit("local_resource_approval_rules_changed", Json{{"ruleId", static_cast<uint64_t>(id)}, {"event", event}});
}

void LocalResourceApprovalService::EmitResolved(const std::string& requestId, const std::string& decision) {
  emit("local_resource_approval_resolved", Json{{"requestId", requestId}, {"decision", decision}});
}

}  // namespace browser
