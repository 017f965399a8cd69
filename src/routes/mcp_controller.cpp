#include "routes/mcp_controller.h"

#include <chrono>

#include "host/http/serve_mux.h"
#include "routes/base/response.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;
// Fresh limits of their own: a client that goes away doesn't cancel them.
constexpr std::chrono::seconds kGetToolsLimit{30};
constexpr std::chrono::seconds kCallToolLimit{60};

struct SaveMCPConfigRequest {
  static constexpr const char* kName = "SaveMCPConfigRequest";
  std::map<std::string, config::MCPConfig> configs;
  void Read(utils::JsonReader& r) { r.Field("configs", configs); }
};

struct MCPServerDataRequest {
  static constexpr const char* kName = "MCPServerDataRequest";
  std::string key;
  config::MCPConfig config;
  Json tools;  // never read by the registry, so any form is accepted
  void Read(utils::JsonReader& r) {
    r.Field("key", key).Field("name", config.name).Field("type", config.type).Field("command", config.command);
    r.Field("url", config.url).Field("args", config.args).Field("env", config.env).Any("tools", tools);
    r.Field("enabled", config.enabled);
  }
};

struct DeleteMCPServerRequest {
  static constexpr const char* kName = "DeleteMCPServerRequest";
  std::string key;
  void Read(utils::JsonReader& r) { r.Field("key", key); }
};

struct GetToolsRequest {
  static constexpr const char* kName = "GetToolsRequest";
  std::string mcpName;
  void Read(utils::JsonReader& r) { r.Field("mcpName", mcpName); }
};

struct CallToolRequest {
  static constexpr const char* kName = "CallToolRequest";
  std::string mcpName, toolName;
  Json args;
  void Read(utils::JsonReader& r) { r.Field("mcpName", mcpName).Field("toolName", toolName).Object("args", args); }
};

}  // namespace

void MCPController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/mcp/", this, {
      {"GetMCPConfig", &MCPController::handleGetMCPConfig},
      {"GetAllMCPServers", &MCPController::handleGetAllMCPServers},
      {"SaveMCPConfig", &MCPController::handleSaveMCPConfig},
      {"AddMCPServer", &MCPController::handleAddMCPServer},
      {"UpdateMCPServer", &MCPController::handleUpdateMCPServer},
      {"DeleteMCPServer", &MCPController::handleDeleteMCPServer},
      {"GetTools", &MCPController::handleGetTools},
      {"CallTool", &MCPController::handleCallTool},
  });
}

void MCPController::handleGetMCPConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  Json out = Json::object();
  for (const auto& [key, cfg] : mcpService->GetMCPConfig()) out[key] = config::ToJson(cfg);
  SendResponse(w, out);
}

void MCPController::handleGetAllMCPServers(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  Answer(w, mcpService->GetAllMCPServers());
}

void MCPController::handleSaveMCPConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SaveMCPConfigRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  Answer(w, mcpService->SaveMCPConfig(req.configs));
}

void MCPController::handleAddMCPServer(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  MCPServerDataRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  Answer(w, mcpService->AddMCPServer(req.key, req.config));
}

void MCPController::handleUpdateMCPServer(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  MCPServerDataRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  Answer(w, mcpService->UpdateMCPServer(req.key, req.config));
}

void MCPController::handleDeleteMCPServer(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  DeleteMCPServerRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  Answer(w, mcpService->DeleteMCPServer(req.key));
}

void MCPController::handleGetTools(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetToolsRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  auto tools = mcpService->GetTools(req.mcpName, kGetToolsLimit);
  if (!tools) return SendError(w, tools.error().What());
  SendResponse(w, *tools);
}

void MCPController::handleCallTool(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CallToolRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, mcpService, "mcpService")) return;
  auto result = mcpService->CallTool(req.mcpName, req.toolName, req.args.is_null() ? Json::object() : req.args,
                                     kCallToolLimit);
  if (!result) return SendError(w, result.error().What());
  SendResponse(w, *result);
}

}  // namespace controller
