#include "routes/local_resource_approval_controller.h"

#include "browser/approval/local_resource_approval_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"

namespace controller {

using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;
constexpr const char* kApprovalService = "localResourceApprovalService";

struct createLocalResourceApprovalRuleRequest {
  static constexpr const char* kName = "createLocalResourceApprovalRuleRequest";
  uint64_t id = 0;
  std::string operation;
  std::string scopeType;
  std::string scopeValue;
  void Read(utils::JsonReader& r) {
    r.Field("id", id).Field("operation", operation).Field("scopeType", scopeType).Field("scopeValue", scopeValue);
  }
};

struct DeleteRuleRequest {
  static constexpr const char* kName = "DeleteRuleRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

struct ResolveRequestBody {
  static constexpr const char* kName = "LocalResourceApprovalResolveInput";
  service::LocalResourceApprovalResolveInput in;
  void Read(utils::JsonReader& r) { r.Field("requestId", in.RequestID).Field("decision", in.Decision); }
};

struct SecurityConfigRequest {
  static constexpr const char* kName = "SecurityConfigRequest";
  bool allowExternalFileAccess = false;
  void Read(utils::JsonReader& r) { r.Field("allowExternalFileAccess", allowExternalFileAccess); }
};

Json SecurityConfig(bool allowed) { return Json{{"allowExternalFileAccess", allowed}}; }

}  // namespace

void LocalResourceApprovalController::RegisterRoutes(service::ServeMux& mux) {
  using C = LocalResourceApprovalController;
  base::MountRoutes(mux, "/api/v1/localResourceApproval/", this, {
      {"ListRules", &C::handleListRules},
      {"CreateRule", &C::handleCreateRule},
      {"UpdateRule", &C::handleUpdateRule},
      {"DeleteRule", &C::handleDeleteRule},
      {"ListPendingRequests", &C::handleListPendingRequests},
      {"ResolveRequest", &C::handleResolveRequest},
      {"GetSecurityConfig", &C::handleGetSecurityConfig},
      {"SetSecurityConfig", &C::handleSetSecurityConfig},
  });
}

void LocalResourceApprovalController::handleListRules(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  base::Answer(w, approvalService->ListRules());
}

void LocalResourceApprovalController::handleCreateRule(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  createLocalResourceApprovalRuleRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  base::Answer(w, approvalService->CreateRule(req.operation, req.scopeType, req.scopeValue));
}

void LocalResourceApprovalController::handleUpdateRule(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  createLocalResourceApprovalRuleRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.id == 0) return SendError(w, "Rule ID is required");
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  base::Answer(w, approvalService->UpdateRule(req.id, req.operation, req.scopeType, req.scopeValue));
}

void LocalResourceApprovalController::handleDeleteRule(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  DeleteRuleRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.id == 0) return SendError(w, "Rule ID is required");
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  base::Answer(w, approvalService->DeleteRule(req.id));
}

void LocalResourceApprovalController::handleListPendingRequests(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  SendResponse(w, utils::EncodeJson(approvalService->ListPendingRequests()));
}

void LocalResourceApprovalController::handleResolveRequest(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ResolveRequestBody req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.in.RequestID.empty()) return SendError(w, "Request ID is required");
  if (req.in.Decision.empty()) return SendError(w, "Decision is required");
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  auto resolved = approvalService->ResolveRequest(req.in);
  Json data = {{"decision", req.in.Decision}, {"requestId", req.in.RequestID}};
  if (resolved) return SendResponse(w, data);
  // The service answers a denial with the failure the extension gets; for
  // the UI the request was resolved, refused.
  if (req.in.Decision != "deny") return SendError(w, resolved.error().What());
  data = {{"code", "403"}, {"decision", req.in.Decision}, {"requestId", req.in.RequestID}};
  SendResponse(w, data);
}

void LocalResourceApprovalController::handleGetSecurityConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  SendResponse(w, SecurityConfig(approvalService->IsExternalFileAccessAllowed()));
}

void LocalResourceApprovalController::handleSetSecurityConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SecurityConfigRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, approvalService, kApprovalService)) return;
  if (auto set = approvalService->SetExternalFileAccessAllowed(req.allowExternalFileAccess); !set)
    return SendError(w, set.error().What());
  SendResponse(w, SecurityConfig(req.allowExternalFileAccess));
}

}  // namespace controller
