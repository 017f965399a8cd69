#include "routes/flow_ai_controllers.h"

#include "browser/task/task_storage_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "utils/json_codec.h"

namespace routes {
namespace {

using base::Answer;
using base::DecodeBody;
using base::kFixed;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
using utils::Json;

struct ProviderRequest {
  static constexpr const char* kName = "ProviderRequest";
  std::string provider;
  void Read(utils::JsonReader& r) { r.Field("provider", provider); }
};
struct ChatCLIRequest {
  static constexpr const char* kName = "ChatCLIRequest";
  std::string provider, userMessage;
  int64_t timeoutSec = 0;
  void Read(utils::JsonReader& r) {
    r.Field("provider", provider).Field("userMessage", userMessage).Field("timeoutSec", timeoutSec);
  }
};
struct ProcessFlowNodesRequest {
  static constexpr const char* kName = "ProcessFlowNodesRequest";
  std::string provider, requestJson;
  void Read(utils::JsonReader& r) { r.Field("provider", provider).Field("requestJson", requestJson); }
};
struct StopGenerationRequest {
  static constexpr const char* kName = "StopGenerationRequest";
  std::string requestId, taskId;
  void Read(utils::JsonReader& r) { r.Field("requestId", requestId).Field("taskId", taskId); }
};
struct AddMCPToSessionRequest {
  static constexpr const char* kName = "AddMCPToSessionRequest";
  std::string provider, jsonConfig, key;
  void Read(utils::JsonReader& r) { r.Field("provider", provider).Field("jsonConfig", jsonConfig).Field("key", key); }
};
struct RemoveMCPServerRequest {
  static constexpr const char* kName = "RemoveMCPServerRequest";
  std::string provider, name;
  void Read(utils::JsonReader& r) { r.Field("provider", provider).Field("name", name); }
};
struct TaskIdRequest {
  static constexpr const char* kName = "TaskIdRequest";
  std::string taskId;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId); }
};
struct UploadImageRequest {
  static constexpr const char* kName = "UploadImageRequest";
  std::string taskId, base64Data;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("base64Data", base64Data); }
};
struct RemoveImageRequest {
  static constexpr const char* kName = "RemoveImageRequest";
  std::string path;
  void Read(utils::JsonReader& r) { r.Field("path", path); }
};
struct StopRequest {
  static constexpr const char* kName = "StopRequest";
  std::string requestId;
  void Read(utils::JsonReader& r) { r.Field("requestId", requestId); }
};

}  // namespace

void FlowAIController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/flowai/", {
      base::Route<ProviderRequest>("EnsureSession").Call([this](ProviderRequest& req) {
        return base::Reply(flowAIService->EnsureSession(req.provider));
      }),
      base::Route<ProviderRequest>("InitSession").Call([this](ProviderRequest& req) {
        return base::Reply(flowAIService->InitSession(req.provider));
      }),
      base::Route<ProviderRequest>("GetSessionInfo").Call([this](ProviderRequest& req) {
        auto s = flowAIService->GetSessionInfo(req.provider);
        return base::Ok(s ? aicmd::ToJson(*s) : Json(nullptr));
      }),
      base::Route<ProviderRequest>("CloseSession").Call([this](ProviderRequest& req) {
        return base::Reply(flowAIService->CloseSession(req.provider));
      }),
      base::Route<ChatCLIRequest>("ChatCLI").Call([this](ChatCLIRequest& req) {
        return base::Reply(flowAIService->ChatCLI(req.provider, req.userMessage, base::SecondsLimit(req.timeoutSec, std::chrono::seconds(60))));
      }),
      base::Route<ProcessFlowNodesRequest>("ProcessFlowNodes").Call([this](ProcessFlowNodesRequest& req) {
        auto out = flowAIService->ProcessFlowNodes(req.provider, req.requestJson);
        if (!out) return base::Error(out.error().What());
        return base::Ok(flowai::ToJson(*out));
      }),
      base::Route<StopGenerationRequest>("StopGeneration").Call([this](StopGenerationRequest& req) {
        return base::Reply(flowAIService->StopGeneration(req.requestId, req.taskId));
      }),
      base::Route<AddMCPToSessionRequest>("AddMCPToSession").Call([this](AddMCPToSessionRequest& req) {
        return base::Reply(flowAIService->AddMCPToSession(req.provider, req.jsonConfig, req.key));
      }),
      base::Route<ProviderRequest>("ListMCPServers").Call([this](ProviderRequest& req) {
        return base::Reply(flowAIService->ListMCPServers(req.provider));
      }),
      base::Route<RemoveMCPServerRequest>("RemoveMCPServer").Call([this](RemoveMCPServerRequest& req) {
        return base::Reply(flowAIService->RemoveMCPServer(req.provider, req.name));
      }),
      base::Route("OpenMcpWorkDir").Call([this]() {
        return base::Reply(flowAIService->OpenMcpWorkDir());
      }),
      base::Route<TaskIdRequest>("OpenTaskWorkDir").Call([this](TaskIdRequest& req) {
        return base::Reply(flowAIService->OpenTaskWorkDir(req.taskId));
      }),
      base::Route("GetWorkDir").Call([this]() {
        return base::Reply(flowAIService->GetWorkDir());
      }),
      base::Route<TaskIdRequest>("OpenTaskRecordDir").Call([this](TaskIdRequest& req) {
        return base::Reply(flowAIService->OpenTaskRecordDir(req.taskId));
      }),
      base::Route<TaskIdRequest>("GetTaskRecordCount").Call([this](TaskIdRequest& req) {
        return base::Reply(flowAIService->GetTaskRecordCount(req.taskId));
      }),
      base::Route<TaskIdRequest>("ClearTaskRecord").Call([this](TaskIdRequest& req) {
        return base::Reply(flowAIService->ClearTaskRecord(req.taskId));
      }),
      base::Route<UploadImageRequest>("UploadImage").Call([this](UploadImageRequest& req) {
        auto path = flowAIService->UploadImage(req.taskId, req.base64Data);
        if (!path) return base::Error(path.error().What());
        return base::Ok(Json{{"path", *path}});
      }),
      base::Route<RemoveImageRequest>("RemoveImage").Call([this](RemoveImageRequest& req) {
        return base::Reply(flowAIService->RemoveImage(req.path));
      }),
      // The address carries the terminal's token beside it: the UI needs both.
      base::Route("GetTerminalAddress").Call([this] { return base::Ok(flowAIService->GetTerminalAddress()); }),
      base::Route<TaskIdRequest>("GetTaskBackupList").Call([this](TaskIdRequest& req) {
        return base::Reply(flowAIService->GetTaskBackupList(req.taskId));
      }),
  });
}

void UniversalAIController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/ai/", {
      base::Route("chat").Call([this](const Request& r) {
        auto body = base::ReadBodyJson(r);
        if (!body || !body->is_object()) return base::Error(base::kInvalidRequestBody);
        auto req = flowai::ReadUniversalChatRequest(*body);
        if (!req) return base::Error(base::kInvalidRequestBody);
        if (req->provider.empty()) req->provider = "claude";
        if (req->scene.empty()) req->scene = "general";
        auto out = aiService->Chat(*req);
        if (!out) return base::Error(out.error().What());
        return base::Ok(flowai::ToJson(*out));
      }),
      base::Route<StopRequest>("stop").Call([this](StopRequest& req) {
        aiService->StopGeneration(req.requestId);
        return base::Ok();
      }),
  });
}

}  // namespace routes
