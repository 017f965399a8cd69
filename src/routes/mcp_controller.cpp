#include "routes/mcp_controller.h"

#include <chrono>

#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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

void MCPController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/mcp/", {
      base::Route("GetMCPConfig", base::kGetOrPost).Need(mcpService, "mcpService").Call([this](auto& s) {
        Json out = Json::object();
        for (const auto& [key, cfg] : s.GetMCPConfig()) out[key] = config::ToJson(cfg);
        return base::Ok(out);
      }),
      base::Route("GetAllMCPServers", base::kGetOrPost).Need(mcpService, "mcpService").Call([this](auto& s) {
        return base::Reply(s.GetAllMCPServers());
      }),
      base::Route<SaveMCPConfigRequest>("SaveMCPConfig").Need(mcpService, "mcpService").Call([this](SaveMCPConfigRequest& req, auto& s) {
        return base::Reply(s.SaveMCPConfig(req.configs));
      }),
      base::Route<MCPServerDataRequest>("AddMCPServer").Need(mcpService, "mcpService").Call([this](MCPServerDataRequest& req, auto& s) {
        return base::Reply(s.AddMCPServer(req.key, req.config));
      }),
      base::Route<MCPServerDataRequest>("UpdateMCPServer").Need(mcpService, "mcpService").Call([this](MCPServerDataRequest& req, auto& s) {
        return base::Reply(s.UpdateMCPServer(req.key, req.config));
      }),
      base::Route<DeleteMCPServerRequest>("DeleteMCPServer").Need(mcpService, "mcpService").Call([this](DeleteMCPServerRequest& req, auto& s) {
        return base::Reply(s.DeleteMCPServer(req.key));
      }),
      base::Route<GetToolsRequest>("GetTools").Need(mcpService, "mcpService").Call([this](GetToolsRequest& req, auto& s) {
        auto tools = s.GetTools(req.mcpName, kGetToolsLimit);
        if (!tools) return base::Error(tools.error().What());
        return base::Ok(*tools);
      }),
      base::Route<CallToolRequest>("CallTool").Need(mcpService, "mcpService").Call([this](CallToolRequest& req, auto& s) {
        auto result = s.CallTool(req.mcpName, req.toolName, req.args.is_null() ? Json::object() : req.args,
                                           kCallToolLimit);
        if (!result) return base::Error(result.error().What());
        return base::Ok(*result);
      }),
  });
}

}  // namespace routes
