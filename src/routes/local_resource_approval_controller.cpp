/*
 * Turns JSON requests about local-file approval into calls on one approval service, and the
 * service's results into JSON replies. RegisterRoutes ties the service pointer to a route table; a
 * route with a body names the request struct whose Read fills it, and update, delete and resolve
 * also carry a check on the filled struct. The handlers keep no state between requests: rules,
 * pending requests and the access setting are asked of the service each time.
 */
#include "routes/local_resource_approval_controller.h"

#include "browser/approval/local_resource_approval_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

constexpr const char* kApprovalService = "localResourceApprovalService";

// One body serves both create and update. CreateRule leaves id unused, while UpdateRule needs it;
// id starts at 0, the value CheckUpdateRule refuses.
struct CreateLocalResourceApprovalRuleRequest {
  static constexpr const char* kName = "createLocalResourceApprovalRuleRequest";
  uint64_t id = 0;
  std::string operation;
  std::string scope_type;
  std::string scope_value;
  void Read(utils::JsonReader& r) {
    r.Field("id", id).Field("operation", operation).Field("scopeType", scope_type).Field("scopeValue", scope_value);
  }
};

struct DeleteRuleRequest {
  static constexpr const char* kName = "DeleteRuleRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

// Reads straight into the service's own input type, so ResolveRequest can pass it on whole.
struct ResolveRequestBody {
  static constexpr const char* kName = "LocalResourceApprovalResolveInput";
  browser::LocalResourceApprovalResolveInput in;
  void Read(utils::JsonReader& r) { r.Field("requestId", in.request_id).Field("decision", in.decision); }
};

struct SecurityConfigRequest {
  static constexpr const char* kName = "SecurityConfigRequest";
  // Starts false, so access is not turned on unless the body says so.
  bool allow_external_file_access = false;
  void Read(utils::JsonReader& r) { r.Field("allowExternalFileAccess", allow_external_file_access); }
};

// Shared by the read and the write of the setting, so both answer in the same form.
Json SecurityConfig(bool allowed) { return Json{{"allowExternalFileAccess", allowed}}; }

base::Response ListRules(browser::LocalResourceApprovalService& approvals) {
  return base::Reply(approvals.ListRules());
}

base::Response CreateRule(const CreateLocalResourceApprovalRuleRequest& req,
                          browser::LocalResourceApprovalService& approvals) {
  return base::Reply(approvals.CreateRule(req.operation, req.scope_type, req.scope_value));
}

base::Response UpdateRule(const CreateLocalResourceApprovalRuleRequest& req,
                          browser::LocalResourceApprovalService& approvals) {
  return base::Reply(approvals.UpdateRule(req.id, req.operation, req.scope_type, req.scope_value));
}

// Without this, an update that names no rule would reach the service as rule 0.
utils::Result<void> CheckUpdateRule(CreateLocalResourceApprovalRuleRequest& req) {
  if (req.id == 0) return utils::Fail("Rule ID is required");
  return {};
}

base::Response DeleteRule(const DeleteRuleRequest& req, browser::LocalResourceApprovalService& approvals) {
  return base::Reply(approvals.DeleteRule(req.id));
}

utils::Result<void> CheckDeleteRule(DeleteRuleRequest& req) {
  if (req.id == 0) return utils::Fail("Rule ID is required");
  return {};
}

// The service hands over the list itself, so there is no error branch and the list is encoded
// here.
base::Response ListPendingRequests(browser::LocalResourceApprovalService& approvals) {
  return base::Ok(utils::EncodeJson(approvals.ListPendingRequests()));
}

// A failed result is an error only when the decision is something other than "deny". A denial of
// request "r1" that comes back as a failure is answered as a success holding code "403", decision
// "deny" and requestId "r1"; a success carries the same fields without the code. The comparison is
// exact, so the word must be in lower case.
base::Response ResolveRequest(const ResolveRequestBody& req, browser::LocalResourceApprovalService& approvals) {
  auto resolved = approvals.ResolveRequest(req.in);
  Json data = {{"decision", req.in.decision}, {"requestId", req.in.request_id}};
  if (resolved) return base::Ok(data);
  // The service answers a denial with the failure the extension gets; for
  // the UI the request was resolved, refused.
  if (req.in.decision != "deny") return base::Error(resolved.error().What());
  data = {{"code", "403"}, {"decision", req.in.decision}, {"requestId", req.in.request_id}};
  return base::Ok(data);
}

// Looks for empty values only and leaves the choice of decision words to the service. The id is
// tested first, so a body lacking both is told about the id.
utils::Result<void> CheckResolveRequest(ResolveRequestBody& req) {
  if (req.in.request_id.empty()) return utils::Fail("Request ID is required");
  if (req.in.decision.empty()) return utils::Fail("Decision is required");
  return {};
}

base::Response GetSecurityConfig(browser::LocalResourceApprovalService& approvals) {
  return base::Ok(SecurityConfig(approvals.IsExternalFileAccessAllowed()));
}

// Echoes the value from the request instead of reading it back, which holds because this line is
// reached only after the service accepted it.
base::Response SetSecurityConfig(const SecurityConfigRequest& req, browser::LocalResourceApprovalService& approvals) {
  if (auto set = approvals.SetExternalFileAccessAllowed(req.allow_external_file_access); !set)
    return base::Error(set.error().What());
  return base::Ok(SecurityConfig(req.allow_external_file_access));
}

}  // namespace

void LocalResourceApprovalController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table approvals(approval_service_, kApprovalService);
  // The three routes that only read pass kGetOrPost; the ones that change something keep Route's
  // default method.
  base::Mount(
      mux, "/api/v1/localResourceApproval/",
      {
          approvals.Route("ListRules", base::kGetOrPost).Call(ListRules),
          approvals.Route<CreateLocalResourceApprovalRuleRequest>("CreateRule").Call(CreateRule),
          approvals.Route<CreateLocalResourceApprovalRuleRequest>("UpdateRule").Check(CheckUpdateRule).Call(UpdateRule),
          approvals.Route<DeleteRuleRequest>("DeleteRule").Check(CheckDeleteRule).Call(DeleteRule),
          approvals.Route("ListPendingRequests", base::kGetOrPost).Call(ListPendingRequests),
          approvals.Route<ResolveRequestBody>("ResolveRequest").Check(CheckResolveRequest).Call(ResolveRequest),
          approvals.Route("GetSecurityConfig", base::kGetOrPost).Call(GetSecurityConfig),
          approvals.Route<SecurityConfigRequest>("SetSecurityConfig").Call(SetSecurityConfig),
      });
}

}  // namespace routes
