#include "routes/local_resource_approval_controller.h"

#include "browser/approval/local_resource_approval_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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
  browser::LocalResourceApprovalResolveInput in;
  void Read(utils::JsonReader& r) { r.Field("requestId", in.RequestID).Field("decision", in.Decision); }
};

struct SecurityConfigRequest {
  static constexpr const char* kName = "SecurityConfigRequest";
  bool allowExternalFileAccess = false;
  void Read(utils::JsonReader& r) { r.Field("allowExternalFileAccess", allowExternalFileAccess); }
};

Json SecurityConfig(bool allowed) { return Json{{"allowExternalFileAccess", allowed}}; }

}  // namespace

void LocalResourceApprovalController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/localResourceApproval/", {
      base::Route("ListRules", base::kGetOrPost).Need(approvalService, kApprovalService).Call([this](auto& s) {
        return base::Reply(s.ListRules());
      }),
      base::Route<createLocalResourceApprovalRuleRequest>("CreateRule").Need(approvalService, kApprovalService).Call([this](createLocalResourceApprovalRuleRequest& req, auto& s) {
        return base::Reply(s.CreateRule(req.operation, req.scopeType, req.scopeValue));
      }),
      base::Route<createLocalResourceApprovalRuleRequest>("UpdateRule").Need(approvalService, kApprovalService)
          .Check([](createLocalResourceApprovalRuleRequest& req) -> utils::Result<void> {
            if (req.id == 0) return utils::Fail("Rule ID is required");
            return {};
          }).Call([this](createLocalResourceApprovalRuleRequest& req, auto& s) {
        return base::Reply(s.UpdateRule(req.id, req.operation, req.scopeType, req.scopeValue));
      }),
      base::Route<DeleteRuleRequest>("DeleteRule").Need(approvalService, kApprovalService)
          .Check([](DeleteRuleRequest& req) -> utils::Result<void> {
            if (req.id == 0) return utils::Fail("Rule ID is required");
            return {};
          }).Call([this](DeleteRuleRequest& req, auto& s) {
        return base::Reply(s.DeleteRule(req.id));
      }),
      base::Route("ListPendingRequests", base::kGetOrPost).Need(approvalService, kApprovalService).Call([this](auto& s) {
        return base::Ok(utils::EncodeJson(s.ListPendingRequests()));
      }),
      base::Route<ResolveRequestBody>("ResolveRequest").Need(approvalService, kApprovalService)
          .Check([](ResolveRequestBody& req) -> utils::Result<void> {
            if (req.in.RequestID.empty()) return utils::Fail("Request ID is required");
            if (req.in.Decision.empty()) return utils::Fail("Decision is required");
            return {};
          }).Call([this](ResolveRequestBody& req, auto& s) {
        auto resolved = s.ResolveRequest(req.in);
        Json data = {{"decision", req.in.Decision}, {"requestId", req.in.RequestID}};
        if (resolved) return base::Ok(data);
        // The service answers a denial with the failure the extension gets; for
        // the UI the request was resolved, refused.
        if (req.in.Decision != "deny") return base::Error(resolved.error().What());
        data = {{"code", "403"}, {"decision", req.in.Decision}, {"requestId", req.in.RequestID}};
        return base::Ok(data);
      }),
      base::Route("GetSecurityConfig", base::kGetOrPost).Need(approvalService, kApprovalService).Call([this](auto& s) {
        return base::Ok(SecurityConfig(s.IsExternalFileAccessAllowed()));
      }),
      base::Route<SecurityConfigRequest>("SetSecurityConfig").Need(approvalService, kApprovalService).Call([this](SecurityConfigRequest& req, auto& s) {
        if (auto set = s.SetExternalFileAccessAllowed(req.allowExternalFileAccess); !set)
          return base::Error(set.error().What());
        return base::Ok(SecurityConfig(req.allowExternalFileAccess));
      }),
  });
}

}  // namespace routes
