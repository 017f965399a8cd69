/*
 * Connects the UI's MCP settings to the registry service. Saving, adding, updating and deleting
 * pass the decoded fields on and let the service's result become the reply, while GetTools and
 * CallTool need an answer from an MCP server and so hand over a time limit as well. Each request
 * struct lists in Read the JSON keys it takes, and RegisterRoutes pairs it with its handler around
 * one shared service pointer.
 */
#include "routes/mcp_controller.h"

#include <chrono>

#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

// Fresh limits of their own: a client that goes away doesn't cancel them.
constexpr std::chrono::seconds kGetToolsLimit{30};
constexpr std::chrono::seconds kCallToolLimit{60};

struct SaveMCPConfigRequest {
  static constexpr const char* kName = "SaveMCPConfigRequest";
  std::map<std::string, config::MCPConfig> configs;
  void Read(utils::JsonReader& r) { r.Field("configs", configs); }
};

// The settings lie flat beside the key in the body, not nested under "config", so Read places them
// in config one by one. A setting added to MCPConfig reaches the add and update routes only once
// it is listed here too.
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
  std::string mcp_name;
  void Read(utils::JsonReader& r) { r.Field("mcpName", mcp_name); }
};

struct CallToolRequest {
  static constexpr const char* kName = "CallToolRequest";
  std::string mcp_name, tool_name;
  Json args;
  void Read(utils::JsonReader& r) { r.Field("mcpName", mcp_name).Field("toolName", tool_name).Object("args", args); }
};

base::Response GetMCPConfig(mcpclient::MCPService& mcp) {
  auto entries = mcp.GetMCPConfig();
  if (!entries) return base::Error(entries.error().What());
  // Starting from an object and not a default Json makes an empty registry answer {} where it
  // would otherwise answer null.
  Json out = Json::object();
  for (const auto& [key, cfg] : *entries) out[key] = config::ToJson(cfg);
  return base::Ok(out);
}

base::Response GetAllMCPServers(mcpclient::MCPService& mcp) { return base::Reply(mcp.GetAllMCPServers()); }

base::Response SaveMCPConfig(const SaveMCPConfigRequest& req, mcpclient::MCPService& mcp) {
  return base::Reply(mcp.SaveMCPConfig(req.configs));
}

// Only the key and config go on to the service; the tools in the body are dropped, as they are in
// UpdateMCPServer.
base::Response AddMCPServer(const MCPServerDataRequest& req, mcpclient::MCPService& mcp) {
  return base::Reply(mcp.AddMCPServer(req.key, req.config));
}

base::Response UpdateMCPServer(const MCPServerDataRequest& req, mcpclient::MCPService& mcp) {
  return base::Reply(mcp.UpdateMCPServer(req.key, req.config));
}

base::Response DeleteMCPServer(const DeleteMCPServerRequest& req, mcpclient::MCPService& mcp) {
  return base::Reply(mcp.DeleteMCPServer(req.key));
}

base::Response GetTools(const GetToolsRequest& req, mcpclient::MCPService& mcp) {
  // The handler waits for the list and has no timer of its own, so the limit has to travel with
  // the call.
  auto tools = mcp.GetTools(req.mcp_name, kGetToolsLimit);
  if (!tools) return base::Error(tools.error().What());
  return base::Ok(*tools);
}

base::Response CallTool(const CallToolRequest& req, mcpclient::MCPService& mcp) {
  // Arguments that are still null become an empty object, so a tool without parameters is called
  // with {} and not null; an object that was sent goes on unchanged.
  auto result =
      mcp.CallTool(req.mcp_name, req.tool_name, req.args.is_null() ? Json::object() : req.args, kCallToolLimit);
  if (!result) return base::Error(result.error().What());
  return base::Ok(*result);
}

}  // namespace

void MCPController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table mcp(mcp_service_, "mcpService");
  // The two routes open to GET are those without a request struct. Add and update share one
  // struct, so they accept the same keys and differ only in the service method they call.
  base::Mount(mux, "/api/v1/mcp/",
              {
                  mcp.Route("GetMCPConfig", base::kGetOrPost).Call(GetMCPConfig),
                  mcp.Route("GetAllMCPServers", base::kGetOrPost).Call(GetAllMCPServers),
                  mcp.Route<SaveMCPConfigRequest>("SaveMCPConfig").Call(SaveMCPConfig),
                  mcp.Route<MCPServerDataRequest>("AddMCPServer").Call(AddMCPServer),
                  mcp.Route<MCPServerDataRequest>("UpdateMCPServer").Call(UpdateMCPServer),
                  mcp.Route<DeleteMCPServerRequest>("DeleteMCPServer").Call(DeleteMCPServer),
                  mcp.Route<GetToolsRequest>("GetTools").Call(GetTools),
                  mcp.Route<CallToolRequest>("CallTool").Call(CallTool),
              });
}

}  // namespace routes
