/*
 * Exposes two AI services as JSON routes: sessions, chats, MCP servers and per-task files through
 * FlowAIService, and a chat with its stop call through UniversalAIService. A route that takes
 * input through a request struct passes its fields to the service. base::Reply sends out a service
 * result directly, while handlers that must convert or wrap a value test for its absence
 * themselves. The handlers keep no state between calls, so a later call finds its session or
 * generation only through the provider, task id or request id it sends. UniversalChat differs in
 * parsing the body itself.
 */
#include "routes/flow_ai_controllers.h"

#include "browser/task/task_storage_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "utils/json_codec.h"

namespace routes {
namespace {

using utils::Json;

// Shared by the four session routes and ListMCPServers, so a field added here is read on all five.
struct ProviderRequest {
  static constexpr const char* kName = "ProviderRequest";
  std::string provider;
  void Read(utils::JsonReader& r) { r.Field("provider", provider); }
};
struct ChatCLIRequest {
  static constexpr const char* kName = "ChatCLIRequest";
  std::string provider, user_message;
  int64_t timeout_sec = 0;
  void Read(utils::JsonReader& r) {
    r.Field("provider", provider).Field("userMessage", user_message).Field("timeoutSec", timeout_sec);
  }
};
// requestJson is a string and not a nested object, so a client sending JSON in it has to encode it
// twice; ProcessFlowNodes passes the text on unparsed.
struct ProcessFlowNodesRequest {
  static constexpr const char* kName = "ProcessFlowNodesRequest";
  std::string provider, request_json;
  void Read(utils::JsonReader& r) { r.Field("provider", provider).Field("requestJson", request_json); }
};
struct StopGenerationRequest {
  static constexpr const char* kName = "StopGenerationRequest";
  std::string request_id, task_id;
  void Read(utils::JsonReader& r) { r.Field("requestId", request_id).Field("taskId", task_id); }
};
struct AddMCPToSessionRequest {
  static constexpr const char* kName = "AddMCPToSessionRequest";
  std::string provider, json_config, key;
  void Read(utils::JsonReader& r) { r.Field("provider", provider).Field("jsonConfig", json_config).Field("key", key); }
};
struct RemoveMCPServerRequest {
  static constexpr const char* kName = "RemoveMCPServerRequest";
  std::string provider, name;
  void Read(utils::JsonReader& r) { r.Field("provider", provider).Field("name", name); }
};
// Shared by the five routes that act on one task's directories, records or backups.
struct TaskIdRequest {
  static constexpr const char* kName = "TaskIdRequest";
  std::string task_id;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id); }
};
// The image travels as text inside the JSON body, and UploadImage hands it to the service still
// encoded.
struct UploadImageRequest {
  static constexpr const char* kName = "UploadImageRequest";
  std::string task_id, base64_data;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("base64Data", base64_data); }
};
struct RemoveImageRequest {
  static constexpr const char* kName = "RemoveImageRequest";
  std::string path;
  void Read(utils::JsonReader& r) { r.Field("path", path); }
};
struct StopRequest {
  static constexpr const char* kName = "StopRequest";
  std::string request_id;
  void Read(utils::JsonReader& r) { r.Field("requestId", request_id); }
};

base::Response EnsureSession(const ProviderRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.EnsureSession(req.provider));
}

base::Response InitSession(const ProviderRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.InitSession(req.provider));
}

base::Response GetSessionInfo(const ProviderRequest& req, flowai::FlowAIService& flow_ai) {
  auto info = flow_ai.GetSessionInfo(req.provider);
  // Absent session info is a normal outcome, answered as ok with null, so a client has to test the
  // data and not the status.
  return base::Ok(info ? aicmd::ToJson(*info) : Json(nullptr));
}

base::Response CloseSession(const ProviderRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.CloseSession(req.provider));
}

base::Response ChatCLI(const ChatCLIRequest& req, flowai::FlowAIService& flow_ai) {
  const auto limit = base::SecondsLimit(req.timeout_sec, std::chrono::seconds(60));
  return base::Reply(flow_ai.ChatCLI(req.provider, req.user_message, limit));
}

base::Response ProcessFlowNodes(const ProcessFlowNodesRequest& req, flowai::FlowAIService& flow_ai) {
  auto out = flow_ai.ProcessFlowNodes(req.provider, req.request_json);
  // The value behind out may be read only after this test. It is a type of its own that needs
  // flowai::ToJson, which is why the result is unpacked here.
  if (!out) return base::Error(out.error().What());
  return base::Ok(flowai::ToJson(*out));
}

base::Response StopGeneration(const StopGenerationRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.StopGeneration(req.request_id, req.task_id));
}

base::Response AddMCPToSession(const AddMCPToSessionRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.AddMCPToSession(req.provider, req.json_config, req.key));
}

base::Response ListMCPServers(const ProviderRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.ListMCPServers(req.provider));
}

base::Response RemoveMCPServer(const RemoveMCPServerRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.RemoveMCPServer(req.provider, req.name));
}

base::Response OpenMcpWorkDir(flowai::FlowAIService& flow_ai) { return base::Reply(flow_ai.OpenMcpWorkDir()); }

base::Response OpenTaskWorkDir(const TaskIdRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.OpenTaskWorkDir(req.task_id));
}

base::Response GetWorkDir(flowai::FlowAIService& flow_ai) { return base::Reply(flow_ai.GetWorkDir()); }

base::Response OpenTaskRecordDir(const TaskIdRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.OpenTaskRecordDir(req.task_id));
}

base::Response GetTaskRecordCount(const TaskIdRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.GetTaskRecordCount(req.task_id));
}

base::Response ClearTaskRecord(const TaskIdRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.ClearTaskRecord(req.task_id));
}

base::Response UploadImage(const UploadImageRequest& req, flowai::FlowAIService& flow_ai) {
  auto path = flow_ai.UploadImage(req.task_id, req.base64_data);
  if (!path) return base::Error(path.error().What());
  // The path goes out in an object, under the same key that RemoveImageRequest reads.
  return base::Ok(Json{{"path", *path}});
}

base::Response RemoveImage(const RemoveImageRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.RemoveImage(req.path));
}

base::Response GetTerminalAddress(flowai::FlowAIService& flow_ai) { return base::Ok(flow_ai.GetTerminalAddress()); }

base::Response GetTaskBackupList(const TaskIdRequest& req, flowai::FlowAIService& flow_ai) {
  return base::Reply(flow_ai.GetTaskBackupList(req.task_id));
}

// Takes the raw request because flowai::ReadUniversalChatRequest reads the fields, not a Read
// method of a struct in this namespace.
base::Response UniversalChat(const host::Request& r, flowai::UniversalAIService& universal_ai) {
  auto body = base::ReadBodyJson(r);
  // The test for a body comes first, since is_object() needs a parsed value. Valid JSON of another
  // kind, such as [] or "hi", gets the same message as text that does not parse.
  if (!body || !body->is_object()) return base::Error(base::kInvalidRequestBody);
  auto req = flowai::ReadUniversalChatRequest(*body);
  if (!req) return base::Error(base::kInvalidRequestBody);
  // Defaults are filled in after reading, so an empty string counts as not given: {"provider": "",
  // "scene": "x"} reaches Chat as provider "claude" with scene "x".
  if (req->provider.empty()) req->provider = "claude";
  if (req->scene.empty()) req->scene = "general";
  auto out = universal_ai.Chat(*req);
  if (!out) return base::Error(out.error().What());
  return base::Ok(flowai::ToJson(*out));
}

base::Response StopUniversalChat(const StopRequest& req, flowai::UniversalAIService& universal_ai) {
  // The outcome of the stop is not reported: the answer is ok once the call returns, so it does
  // not prove that a generation was running under this id.
  universal_ai.StopGeneration(req.request_id);
  return base::Ok();
}

}  // namespace

// A Route with a type fills that struct and hands it to the handler; the three without one,
// OpenMcpWorkDir, GetWorkDir and GetTerminalAddress, call handlers that take the service alone.
// The type in the table and the handler's signature have to change together.
void FlowAIController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table flow_ai(flow_ai_service_, "flowAIService");
  base::Mount(mux, "/api/v1/flowai/",
              {
                  flow_ai.Route<ProviderRequest>("EnsureSession").Call(EnsureSession),
                  flow_ai.Route<ProviderRequest>("InitSession").Call(InitSession),
                  flow_ai.Route<ProviderRequest>("GetSessionInfo").Call(GetSessionInfo),
                  flow_ai.Route<ProviderRequest>("CloseSession").Call(CloseSession),
                  flow_ai.Route<ChatCLIRequest>("ChatCLI").Call(ChatCLI),
                  flow_ai.Route<ProcessFlowNodesRequest>("ProcessFlowNodes").Call(ProcessFlowNodes),
                  flow_ai.Route<StopGenerationRequest>("StopGeneration").Call(StopGeneration),
                  flow_ai.Route<AddMCPToSessionRequest>("AddMCPToSession").Call(AddMCPToSession),
                  flow_ai.Route<ProviderRequest>("ListMCPServers").Call(ListMCPServers),
                  flow_ai.Route<RemoveMCPServerRequest>("RemoveMCPServer").Call(RemoveMCPServer),
                  flow_ai.Route("OpenMcpWorkDir").Call(OpenMcpWorkDir),
                  flow_ai.Route<TaskIdRequest>("OpenTaskWorkDir").Call(OpenTaskWorkDir),
                  flow_ai.Route("GetWorkDir").Call(GetWorkDir),
                  flow_ai.Route<TaskIdRequest>("OpenTaskRecordDir").Call(OpenTaskRecordDir),
                  flow_ai.Route<TaskIdRequest>("GetTaskRecordCount").Call(GetTaskRecordCount),
                  flow_ai.Route<TaskIdRequest>("ClearTaskRecord").Call(ClearTaskRecord),
                  flow_ai.Route<UploadImageRequest>("UploadImage").Call(UploadImage),
                  flow_ai.Route<RemoveImageRequest>("RemoveImage").Call(RemoveImage),
                  // The address carries the terminal's token beside it: the UI needs both.
                  flow_ai.Route("GetTerminalAddress").Call(GetTerminalAddress),
                  flow_ai.Route<TaskIdRequest>("GetTaskBackupList").Call(GetTaskBackupList),
              });
}

void UniversalAIController::RegisterRoutes(host::ServeMux& mux) {
  // These routes have a table of their own because they run on another service: with ai_service_
  // null they answer "aiService not initialized", whatever the state of the flowai routes.
  const base::Table universal_ai(ai_service_, "aiService");
  base::Mount(mux, "/api/v1/ai/",
              {
                  universal_ai.Route("chat").Call(UniversalChat),
                  universal_ai.Route<StopRequest>("stop").Call(StopUniversalChat),
              });
}

}  // namespace routes
