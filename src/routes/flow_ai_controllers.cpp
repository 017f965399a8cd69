#include "routes/flow_ai_controllers.h"

#include "browser/task/task_storage_service.h"
#include "routes/base/response.h"
#include "utils/json_codec.h"

namespace controller {
namespace {

using base::Answer;
using base::DecodeBody;
using base::kFixed;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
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

// The start of every handler: POST only, then the body into its record.
template <class T>
bool Begin(ResponseWriter& w, const Request& r, T& req) {
  return base::AllowMethods(w, r, {"POST"}) && DecodeBody(w, r, req, kFixed);
}

}  // namespace

void FlowAIController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes<FlowAIController>(mux, "/api/v1/flowai/", this,
                                      {
                                          {"EnsureSession", &FlowAIController::handleEnsureSession},
                                          {"InitSession", &FlowAIController::handleInitSession},
                                          {"GetSessionInfo", &FlowAIController::handleGetSessionInfo},
                                          {"CloseSession", &FlowAIController::handleCloseSession},
                                          {"ChatCLI", &FlowAIController::handleChatCLI},
                                          {"ProcessFlowNodes", &FlowAIController::handleProcessFlowNodes},
                                          {"StopGeneration", &FlowAIController::handleStopGeneration},
                                          {"AddMCPToSession", &FlowAIController::handleAddMCPToSession},
                                          {"ListMCPServers", &FlowAIController::handleListMCPServers},
                                          {"RemoveMCPServer", &FlowAIController::handleRemoveMCPServer},
                                          {"OpenMcpWorkDir", &FlowAIController::handleOpenMcpWorkDir},
                                          {"OpenTaskWorkDir", &FlowAIController::handleOpenTaskWorkDir},
                                          {"GetWorkDir", &FlowAIController::handleGetWorkDir},
                                          {"OpenTaskRecordDir", &FlowAIController::handleOpenTaskRecordDir},
                                          {"GetTaskRecordCount", &FlowAIController::handleGetTaskRecordCount},
                                          {"ClearTaskRecord", &FlowAIController::handleClearTaskRecord},
                                          {"UploadImage", &FlowAIController::handleUploadImage},
                                          {"RemoveImage", &FlowAIController::handleRemoveImage},
                                          {"GetTerminalAddress", &FlowAIController::handleGetTerminalAddress},
                                          {"GetTaskBackupList", &FlowAIController::handleGetTaskBackupList},
                                      });
}

void FlowAIController::handleEnsureSession(ResponseWriter& w, const Request& r) {
  ProviderRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->EnsureSession(req.provider));
}

void FlowAIController::handleInitSession(ResponseWriter& w, const Request& r) {
  ProviderRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->InitSession(req.provider));
}

void FlowAIController::handleGetSessionInfo(ResponseWriter& w, const Request& r) {
  ProviderRequest req;
  if (!Begin(w, r, req)) return;
  auto s = flowAIService->GetSessionInfo(req.provider);
  SendResponse(w, s ? interfaces::ToJson(*s) : Json(nullptr));
}

void FlowAIController::handleCloseSession(ResponseWriter& w, const Request& r) {
  ProviderRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->CloseSession(req.provider));
}

void FlowAIController::handleChatCLI(ResponseWriter& w, const Request& r) {
  ChatCLIRequest req;
  if (!Begin(w, r, req)) return;
  Answer(w, flowAIService->ChatCLI(req.provider, req.userMessage, base::SecondsLimit(req.timeoutSec, std::chrono::seconds(60))));
}

void FlowAIController::handleProcessFlowNodes(ResponseWriter& w, const Request& r) {
  ProcessFlowNodesRequest req;
  if (!Begin(w, r, req)) return;
  auto out = flowAIService->ProcessFlowNodes(req.provider, req.requestJson);
  if (!out) return SendError(w, out.error().What());
  SendResponse(w, flowai::ToJson(*out));
}

void FlowAIController::handleStopGeneration(ResponseWriter& w, const Request& r) {
  StopGenerationRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->StopGeneration(req.requestId, req.taskId));
}

void FlowAIController::handleAddMCPToSession(ResponseWriter& w, const Request& r) {
  AddMCPToSessionRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->AddMCPToSession(req.provider, req.jsonConfig, req.key));
}

void FlowAIController::handleListMCPServers(ResponseWriter& w, const Request& r) {
  ProviderRequest req;
  if (!Begin(w, r, req)) return;
  Answer(w, flowAIService->ListMCPServers(req.provider));
}

void FlowAIController::handleRemoveMCPServer(ResponseWriter& w, const Request& r) {
  RemoveMCPServerRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->RemoveMCPServer(req.provider, req.name));
}

void FlowAIController::handleOpenMcpWorkDir(ResponseWriter& w, const Request& r) {
  if (base::AllowMethods(w, r, {"POST"})) Answer(w, flowAIService->OpenMcpWorkDir());
}

void FlowAIController::handleOpenTaskWorkDir(ResponseWriter& w, const Request& r) {
  TaskIdRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->OpenTaskWorkDir(req.taskId));
}

void FlowAIController::handleGetWorkDir(ResponseWriter& w, const Request& r) {
  if (base::AllowMethods(w, r, {"POST"})) Answer(w, flowAIService->GetWorkDir());
}

void FlowAIController::handleOpenTaskRecordDir(ResponseWriter& w, const Request& r) {
  TaskIdRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->OpenTaskRecordDir(req.taskId));
}

void FlowAIController::handleGetTaskRecordCount(ResponseWriter& w, const Request& r) {
  TaskIdRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->GetTaskRecordCount(req.taskId));
}

void FlowAIController::handleClearTaskRecord(ResponseWriter& w, const Request& r) {
  TaskIdRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->ClearTaskRecord(req.taskId));
}

void FlowAIController::handleUploadImage(ResponseWriter& w, const Request& r) {
  UploadImageRequest req;
  if (!Begin(w, r, req)) return;
  auto path = flowAIService->UploadImage(req.taskId, req.base64Data);
  if (!path) return SendError(w, path.error().What());
  SendResponse(w, Json{{"path", *path}});
}

void FlowAIController::handleRemoveImage(ResponseWriter& w, const Request& r) {
  RemoveImageRequest req;
  if (Begin(w, r, req)) Answer(w, flowAIService->RemoveImage(req.path));
}

void FlowAIController::handleGetTerminalAddress(ResponseWriter& w, const Request& r) {
  // The address carries the terminal's token beside it: the UI needs both.
  if (base::AllowMethods(w, r, {"POST"})) SendResponse(w, flowAIService->GetTerminalAddress());
}

void FlowAIController::handleGetTaskBackupList(ResponseWriter& w, const Request& r) {
  TaskIdRequest req;
  if (!Begin(w, r, req)) return;
  Answer(w, flowAIService->GetTaskBackupList(req.taskId));
}

void UniversalAIController::RegisterRoutes(service::ServeMux& mux) {
  mux.HandleFunc("/api/v1/ai/chat", base::WithCORS([this](ResponseWriter& w, const Request& r) { handleChat(w, r); }));
  mux.HandleFunc("/api/v1/ai/stop", base::WithCORS([this](ResponseWriter& w, const Request& r) { handleStop(w, r); }));
}

void UniversalAIController::handleChat(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  auto body = base::ReadBodyJson(r);
  if (!body || !body->is_object()) return SendError(w, base::kInvalidRequestBody);
  auto req = flowai::ReadUniversalChatRequest(*body);
  if (!req) return SendError(w, base::kInvalidRequestBody);
  if (req->provider.empty()) req->provider = "claude";
  if (req->scene.empty()) req->scene = "general";
  auto out = aiService->Chat(*req);
  if (!out) return SendError(w, out.error().What());
  SendResponse(w, flowai::ToJson(*out));
}

void UniversalAIController::handleStop(ResponseWriter& w, const Request& r) {
  StopRequest req;
  if (!Begin(w, r, req)) return;
  aiService->StopGeneration(req.requestId);
  SendResponse(w);
}

}  // namespace controller
