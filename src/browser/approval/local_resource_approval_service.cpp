/*
 * Decides whether an operation on a local file may go ahead, and keeps the rules, waiting requests
 * and grant tokens behind that decision. RequestApproval answers at once for the work directory,
 * the global setting or a matching rule; otherwise it blocks its thread until ResolveRequest, a
 * cancel or the destructor delivers an outcome to the request's slot. Approval yields a token that
 * ValidateGrant later checks against operation and path. mu_ guards the waiting requests and the
 * tokens; events_mu_, where both are needed, is taken first and keeps UI events in order. Rules
 * live in the database.
 */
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

// These strings are stored in the rule rows and compared again when rules are read, so changing
// one would leave the rules already stored without effect.
constexpr const char* kScopeAll = "all";
constexpr const char* kScopeDirectory = "directory";
constexpr const char* kScopeTopDirectory = "top_directory";

bool IsSupportedOperation(const std::string& op) { return op == kOpUploadLocalFile || op == kOpClipboardCopyFile; }

// The kCanceled kind lets a requester tell a cancelled request from one the user denied, whose
// error is built without a kind.
utils::Error Cancelled() { return utils::Error("local resource approval cancelled", utils::ErrorKind::kCanceled); }

LocalResourceApprovalRuleView View(const db::LocalResourceApprovalRule& r) {
  return {static_cast<uint64_t>(r.id), r.operation, r.scope_type, r.scope_value, r.created_at, r.updated_at};
}

}  // namespace

Json ToJson(const LocalResourceApprovalPendingRequest& r) {
  utils::JsonWriter w;
  w.Put("id", r.id).Put("operation", r.operation).Put("filePath", r.file_path);
  w.Put("normalizedPath", r.normalized_path).Put("directoryPath", r.directory_path);
  w.Put("topDirectoryPath", r.top_directory_path);
  w.Omit("taskId", r.task_id).Omit("runId", r.run_id).Omit("stepId", r.step_id);
  w.Omit("stepAction", r.step_action).Omit("clientId", r.client_id);
  w.Put("createdAt", r.created_at);
  return w.Take();
}

Result<void> ReadJson(const Json& v, LocalResourceApprovalResolveInput& out) {
  utils::JsonReader r(v, "LocalResourceApprovalResolveInput");
  r.Field("requestId", out.request_id).Field("decision", out.decision);
  return r.Done();
}

Json ToJson(const LocalResourceApprovalRuleView& v) {
  utils::JsonWriter w;
  w.Put("id", v.id).Put("operation", v.operation).Put("scopeType", v.scope_type).Put("scopeValue", v.scope_value);
  w.Put("createdAt", v.created_at).Put("updatedAt", v.updated_at);
  return w.Take();
}

// ---- result slot ----

void LocalResourceApprovalService::Slot::Deliver(Outcome o) {
  {
    std::lock_guard lock(mu);
    if (outcome) return;  // the first result is the only one
    outcome = std::move(o);
  }
  // Notified after the lock is released, so the woken thread doesn't run straight into a mutex
  // still held here.
  cv.notify_all();
}

LocalResourceApprovalService::Outcome LocalResourceApprovalService::Slot::Wait() {
  std::unique_lock lock(mu);
  // The predicate covers both a spurious wake-up and an outcome delivered before the requester got
  // as far as waiting.
  cv.wait(lock, [&] { return outcome.has_value(); });
  return *outcome;
}

// ---- service ----

LocalResourceApprovalService::LocalResourceApprovalService(std::filesystem::path workDir, Options options)
    : work_dir_(std::move(workDir)), options_(std::move(options)) {}

// Requesters still blocked are released with a cancellation. Once woken, RequestApproval touches
// just its own slot, which it co-owns, and no member of the service.
LocalResourceApprovalService::~LocalResourceApprovalService() {
  std::map<std::string, Pending> left;
  {
    std::lock_guard lock(mu_);
    left.swap(pending_);
  }
  for (auto& [id, p] : left) p.slot->Deliver(std::unexpected(Cancelled()));
}

// A steady clock, so that setting the system time neither extends nor cuts short a grant. Options
// can supply another clock.
std::chrono::steady_clock::time_point LocalResourceApprovalService::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// The caller must hold mu_. No timer removes tokens; they are swept when a grant is issued or
// validated or a request starts to wait. A token issued at second 100 with a lifetime of 60 is
// already gone at second 160, since the comparison includes the end.
void LocalResourceApprovalService::DropExpiredLocked(std::chrono::steady_clock::time_point t) {
  std::erase_if(grant_tokens_, [&](const auto& kv) { return kv.second.expires_at <= t; });
}

// Worked out anew on each call, so a link changed along the way is followed. A failure gives an
// empty string, which IsApprovalPathWithin answers with false: nothing then counts as inside the
// work directory.
std::string LocalResourceApprovalService::NormalizedWorkDir() const {
  auto dir = NormalizeApprovalPath(work_dir_.string());
  return dir ? *dir : std::string();
}

bool LocalResourceApprovalService::IsWorkDirPath(const std::string& path) {
  auto p = NormalizeApprovalPath(path);
  if (!p) return false;
  return IsApprovalPathWithin(NormalizedWorkDir(), *p);
}

// Binds a fresh token to one operation and one normalised path. It takes mu_ itself, so callers
// must not hold it; ResolveRequest calls it holding events_mu_ alone.
Result<LocalResourceApprovalGrant> LocalResourceApprovalService::IssueGrant(const std::string& operation,
                                                                            const std::string& normalized_path) {
  VELK_ASSIGN_OR_RETURN(std::string token, utils::NewUUID());
  auto t = Now();
  std::lock_guard lock(mu_);
  DropExpiredLocked(t);
  grant_tokens_[token] = GrantState{operation, normalized_path, t + options_.grant_lifetime};
  return LocalResourceApprovalGrant{token, normalized_path};
}

Result<bool> LocalResourceApprovalService::RuleCovers(const std::string& operation,
                                                      const std::string& normalized_path) {
  // A database error is passed on instead of being read as "no rule", so the request fails without
  // asking the user.
  VELK_ASSIGN_OR_RETURN(auto rules, db::Run([&](db::Conn& c) { return db::ListApprovalRulesFor(c, operation); }));
  for (const auto& r : rules) {
    // One matching rule is enough, whatever the order. A row with an unknown scope type covers
    // nothing.
    if (r.scope_type == kScopeAll) return true;
    if ((r.scope_type == kScopeDirectory || r.scope_type == kScopeTopDirectory) &&
        IsApprovalPathWithin(r.scope_value, normalized_path))
      return true;
  }
  return false;
}

Result<LocalResourceApprovalGrant> LocalResourceApprovalService::RequestApproval(
    const LocalResourceApprovalRequestInput& in) {
  if (!IsSupportedOperation(in.operation))
    return utils::Fail(utils::Format("unsupported local resource approval operation: %s", in.operation),
                       utils::ErrorKind::kInvalid);
  VELK_ASSIGN_OR_RETURN(std::string path, NormalizeApprovalPath(in.file_path));

  // From here on, the first check that says yes issues the grant without involving the user. The
  // work directory comes first because it needs neither the setting nor the rules from the
  // database.
  if (IsApprovalPathWithin(NormalizedWorkDir(), path)) return IssueGrant(in.operation, path);
  if (IsExternalFileAccessAllowed()) return IssueGrant(in.operation, path);
  VELK_ASSIGN_OR_RETURN(bool covered, RuleCovers(in.operation, path));
  if (covered) return IssueGrant(in.operation, path);

  VELK_ASSIGN_OR_RETURN(std::string id, utils::NewUUID());
  LocalResourceApprovalPendingRequest req;
  req.id = id;
  req.operation = in.operation;
  req.file_path = in.file_path;
  req.normalized_path = path;
  // Both folders are fixed now and sent with the request, so the folder the user is shown is the
  // one ResolveRequest stores. For the file /home/bob/docs/a.txt they are /home/bob/docs and
  // /home.
  req.directory_path = ApprovalDirectoryOf(path);
  req.top_directory_path = ApprovalTopDirectoryOf(path);
  req.task_id = in.task_id;
  req.run_id = in.run_id;
  req.step_id = in.step_id;
  req.step_action = in.step_action;
  req.client_id = in.client_id;
  req.created_at = utils::Time::Now();

  // Shared between the pending entry and this thread: whoever ends the request removes the entry
  // first, and the slot must survive that.
  auto slot = std::make_shared<Slot>();
  {
    // Held from the insertion until the event is out. Resolving and cancelling take the same mutex
    // first, so the UI can't hear that a request is resolved before it hears of the request. The
    // broadcast callback therefore must not resolve or cancel on this same thread.
    std::lock_guard order(events_mu_);
    auto t = Now();
    {
      std::lock_guard lock(mu_);
      DropExpiredLocked(t);
      // The sequence number grows under mu_ and settles the order of requests created at the same
      // time.
      pending_[id] = Pending{req, ++seq_, slot};
    }
    utils::Logf("[Approval] Waiting for the user to approve %s of %s", req.operation, req.normalized_path);
    Emit("local_resource_approval_requested", ToJson(req));
  }
  // Called with both mutexes released, so a slow window can't hold up other requests.
  if (options_.bring_to_front) options_.bring_to_front();
  // There is no time limit: the thread stays here until the request is resolved or cancelled or
  // the service is destroyed.
  return slot->Wait();
}

// Returns the normalised path that was checked, which is the one to open. The token isn't used up:
// it passes again for the same operation and path until it expires.
Result<std::string> LocalResourceApprovalService::ValidateGrant(const std::string& token, const std::string& operation,
                                                                const std::string& path) {
  if (token.empty()) return utils::Fail("missing local resource approval token", utils::ErrorKind::kInvalid);
  if (!IsSupportedOperation(operation))
    return utils::Fail(utils::Format("unsupported local resource approval operation: %s", operation),
                       utils::ErrorKind::kInvalid);
  // Resolved again instead of trusting the path seen at approval: if a link has since been pointed
  // elsewhere, the result differs from the granted path and the check below fails.
  VELK_ASSIGN_OR_RETURN(std::string normalized, NormalizeApprovalPath(path));
  // RequestApproval grants the work directory without asking, so here the token is not looked up.
  if (IsApprovalPathWithin(NormalizedWorkDir(), normalized)) return normalized;

  auto t = Now();
  std::lock_guard lock(mu_);
  DropExpiredLocked(t);
  auto it = grant_tokens_.find(token);
  // Expired tokens were swept just above, so an expired and an unknown one give the same error.
  if (it == grant_tokens_.end())
    return utils::Fail("local resource approval token not found or expired", utils::ErrorKind::kNotExist);
  if (it->second.operation != operation)
    return utils::Fail("local resource approval token operation mismatch", utils::ErrorKind::kInvalid);
  if (it->second.normalized_path != normalized)
    return utils::Fail("local resource approval token path mismatch", utils::ErrorKind::kInvalid);
  return normalized;
}

std::vector<LocalResourceApprovalPendingRequest> LocalResourceApprovalService::ListPendingRequests() {
  // The pointers lead into pending_ and hold only while mu_ does, so the requests are copied out
  // before the lock goes.
  std::vector<const Pending*> order;
  std::vector<LocalResourceApprovalPendingRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : pending_) order.push_back(&p);
  // The map is ordered by random ID, so the order of arrival has to be restored: oldest first.
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) {
    if (a->request.created_at != b->request.created_at) return a->request.created_at < b->request.created_at;
    return a->seq < b->seq;
  });
  out.reserve(order.size());
  for (const Pending* p : order) out.push_back(p->request);
  return out;
}

// Ends one waiting request with the user's decision. The entry is taken out before anything is
// decided, so a second answer or a late cancel finds nothing, and the requester gets exactly one
// outcome.
Result<void> LocalResourceApprovalService::ResolveRequest(const LocalResourceApprovalResolveInput& in) {
  std::lock_guard order(events_mu_);
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(in.request_id);
    if (it == pending_.end())
      return utils::Fail("local resource approval request not found", utils::ErrorKind::kNotExist);
    p = std::move(it->second);
    pending_.erase(it);
  }
  const auto& req = p.request;
  Outcome outcome = std::unexpected(utils::Error("local resource approval denied by user"));
  const std::string& d = in.decision;
  // The rule comes first: if it can't be stored, no grant is issued and the requester receives the
  // storage error.
  auto storeThenGrant = [&](const char* scopeType, const std::string& scopeValue) -> Outcome {
    VELK_TRY(StoreRule(req.operation, scopeType, scopeValue));
    return IssueGrant(req.operation, req.normalized_path);
  };
  if (d == "deny") {
    // the default outcome
  } else if (d == "allow_once") {
    outcome = IssueGrant(req.operation, req.normalized_path);
  } else if (d == "allow_all") {
    // "All" means all paths, but still just this request's operation: allowing every upload
    // doesn't allow copying files to the clipboard.
    outcome = storeThenGrant(kScopeAll, "");
  } else if (d == "allow_directory") {
    outcome = storeThenGrant(kScopeDirectory, req.directory_path);
  } else if (d == "allow_top_directory") {
    outcome = storeThenGrant(kScopeTopDirectory, req.top_directory_path);
  } else {
    // An unknown decision ends the request as well; its entry is already gone, so the requester
    // must be released with an error.
    outcome = std::unexpected(
        utils::Error(utils::Format("unsupported local resource approval decision: %s", d), utils::ErrorKind::kInvalid));
  }
  Result<void> result;
  // Copied before the outcome is moved into the slot. A denial is an error here too, so the caller
  // sees the same one as the requester.
  if (!outcome) result = std::unexpected(outcome.error());
  p.slot->Deliver(std::move(outcome));
  EmitResolved(req.id, d);
  return result;
}

// Finds the request by its contents, because RequestApproval doesn't return the ID to its caller.
// The path is normalised as it was then, so another spelling of it still matches. One call ends
// one request, even if several are identical.
bool LocalResourceApprovalService::CancelRequest(const LocalResourceApprovalRequestInput& in) {
  if (!IsSupportedOperation(in.operation)) return false;
  auto path = NormalizeApprovalPath(in.file_path);
  if (!path) return false;
  std::lock_guard order(events_mu_);
  Pending taken;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& kv) {
      const auto& r = kv.second.request;
      return r.operation == in.operation && r.normalized_path == *path && r.task_id == in.task_id &&
             r.run_id == in.run_id && r.step_id == in.step_id && r.step_action == in.step_action &&
             r.client_id == in.client_id;
    });
    if (it == pending_.end()) return false;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  taken.slot->Deliver(std::unexpected(Cancelled()));
  EmitResolved(taken.request.id, "cancelled");
  return true;
}

int LocalResourceApprovalService::CancelRequestsForClient(const std::string& client_id) {
  // Requests made without a client carry an empty ID; a blank argument would otherwise cancel
  // those, which belong to no particular client.
  if (utils::IsBlank(client_id)) return 0;
  std::lock_guard order(events_mu_);
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.request.client_id == client_id) {
        taken.push_back(std::move(it->second));
        // erase returns the next entry, so this branch must not advance the iterator as the other
        // one does.
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Delivered once mu_ is free; events_mu_ is still held, so these events can't mix with those of
  // another resolve or cancel.
  for (auto& p : taken) {
    p.slot->Deliver(std::unexpected(Cancelled()));
    EmitResolved(p.request.id, "cancelled");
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
                       utils::ErrorKind::kInvalid);
  VELK_ASSIGN_OR_RETURN(std::string path, NormalizeApprovalPath(value));
  const std::string folder = ApprovalRuleFolder(path);
  return scopeType == kScopeDirectory ? folder : ApprovalTopFolderOf(folder);
}

namespace {

// A rule may name "*" besides the supported operations, which a request may not.
Result<void> ValidateRule(const std::string& operation, const std::string& scopeType) {
  if (!IsSupportedOperation(operation) && operation != "*")
    return utils::Fail(utils::Format("unsupported local resource approval rule operation: %s", operation),
                       utils::ErrorKind::kInvalid);
  if (scopeType != kScopeAll && scopeType != kScopeDirectory && scopeType != kScopeTopDirectory)
    return utils::Fail(utils::Format("unsupported local resource approval scope type: %s", scopeType),
                       utils::ErrorKind::kInvalid);
  return {};
}

}  // namespace

// Stores the rule with an already final scope value, or finds the same one.
Result<LocalResourceApprovalService::StoredRule> LocalResourceApprovalService::StoreRule(
    const std::string& operation, const std::string& scopeType, const std::string& scopeValue) {
  // Lookup and insert share one transaction, so storing the same rule again returns the existing
  // row instead of adding another.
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
  // Sent after the transaction has succeeded, so the UI never hears of a rule that was rolled
  // back, nor of one that already existed.
  if (stored->created) EmitRulesChanged(static_cast<int64_t>(stored->rule.id), "created");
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
  if (id == 0) return utils::Fail("local resource approval rule ID is required", utils::ErrorKind::kInvalid);
  VELK_TRY(ValidateRule(operation, scopeType));
  VELK_ASSIGN_OR_RETURN(std::string value, ScopeValueFor(scopeType, scopeValue));
  const auto rowId = static_cast<int64_t>(id);
  auto updated = db::Transaction([&](db::Conn& c) -> Result<StoredRule> {
    auto row = db::FindApprovalRuleByID(c, rowId);
    if (!row) {
      if (db::IsNotFound(row.error()))
        return utils::Fail("local resource approval rule not found", utils::ErrorKind::kNotExist);
      return std::unexpected(row.error());
    }
    VELK_ASSIGN_OR_RETURN(auto other, db::FindApprovalRule(c, operation, scopeType, value));
    // Another rule already says the same, so that one is returned and this row is left alone.
    // Changing rule 7 into a copy of rule 3 gives back rule 3, and the caller must expect a
    // different ID. Finding the row itself is no conflict.
    if (other && other->id != rowId) return StoredRule{View(*other), false};
    row->operation = operation;
    row->scope_type = scopeType;
    row->scope_value = value;
    VELK_TRY(db::Update(c, *row));
    return StoredRule{View(*row), true};
  });
  if (!updated) return std::unexpected(updated.error());
  // StoredRule is reused here: its created flag means that the row was written.
  if (updated->created) EmitRulesChanged(rowId, "updated");
  return updated->rule;
}

Result<void> LocalResourceApprovalService::DeleteRule(uint64_t id) {
  const auto rowId = static_cast<int64_t>(id);
  VELK_ASSIGN_OR_RETURN(int n, db::Run([&](db::Conn& c) -> Result<int> { return db::DeleteApprovalRule(c, rowId); }));
  // Deleting a missing row is no database error; the count of deleted rows is what shows it.
  if (n == 0) return utils::Fail("local resource approval rule not found", utils::ErrorKind::kNotExist);
  EmitRulesChanged(rowId, "deleted");
  return {};
}

bool LocalResourceApprovalService::IsExternalFileAccessAllowed() {
  auto v = db::GetConfig(kExternalFileAccessKey);
  // Anything but the exact text "true" means no, including a setting that can't be read, so a
  // database failure never opens up outside files.
  return v && *v == "true";
}

Result<void> LocalResourceApprovalService::SetExternalFileAccessAllowed(bool allowed) {
  return db::SetConfig(kExternalFileAccessKey, allowed ? "true" : "false",
                       "Allow file operations outside the work directory");
}

// ---- UI events ----

void LocalResourceApprovalService::Emit(const char* type, Json payload) {
  // Without a broadcast function events are dropped, yet requests still wait and can be found
  // through ListPendingRequests.
  if (!options_.broadcast) return;
  options_.broadcast(Json{{"type", type}, {"payload", std::move(payload)}});
}

void LocalResourceApprovalService::EmitRulesChanged(int64_t id, const char* event) {
  Emit("local_resource_approval_rules_changed", Json{{"ruleId", static_cast<uint64_t>(id)}, {"event", event}});
}

void LocalResourceApprovalService::EmitResolved(const std::string& requestId, const std::string& decision) {
  Emit("local_resource_approval_resolved", Json{{"requestId", requestId}, {"decision", decision}});
}

}  // namespace browser
