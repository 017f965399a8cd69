// The shape of an MCP tool as this server offers it: its definition (name,
// description, input schema), the call it receives and the result it gives,
// and ToolRegistrar, the seam through which every tool group fills both an
// MCP server object and a plain JSON-RPC registry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace mcp {

struct ToolParam {
  std::string name;
  std::string type;  // "string", "number", "boolean"
  std::string description;
  bool required = false;
};

struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolParam> params;
};

// The MCP tool-definition form: name, description, inputSchema (type,
// properties, required when any) and the default annotations.
utils::Json ToJson(const Tool& tool);

struct CallToolRequest {
  std::string name;
  utils::Json arguments;  // as sent; as a rule an object
};

// One text item, with the error flag for a tool's own failure.
struct CallToolResult {
  std::string text;
  bool is_error = false;

  static CallToolResult Text(std::string text) { return {std::move(text), false}; }
  static CallToolResult Error(std::string text) { return {std::move(text), true}; }
};
utils::Json ToJson(const CallToolResult& result);

// The agent's side of one MCP connection, as a tool call sees it.
class ClientSession {
 public:
  virtual ~ClientSession() = default;
  virtual std::string SessionID() const = 0;
  // A short name of the transport, for log lines.
  virtual std::string Kind() const = 0;
  // The server allows sampling and the client declared the capability.
  virtual bool SupportsSampling() const = 0;
  // Sends sampling/createMessage and waits for the client's answer.
  virtual utils::Result<utils::Json> CreateMessage(const utils::Json& params, std::chrono::milliseconds deadline) = 0;
};

// What a handler knows of its call besides the arguments. Calls through a
// plain registry carry no session.
struct CallContext {
  std::shared_ptr<ClientSession> session;
  // Set when the server stops: a handler's long waits end at once, so
  // shut-down never waits for them.
  std::stop_token stop;
};

// An error return is reserved for faults below the tool; tools answer their
// own failures as results.
using ToolHandler = std::function<utils::Result<CallToolResult>(const CallContext&, const CallToolRequest&)>;

// A registrar refuses a name it already holds; the server's start fails
// then, so two tools never share a name.
class ToolRegistrar {
 public:
  virtual ~ToolRegistrar() = default;
  virtual void AddTool(Tool tool, ToolHandler handler) = 0;
};

// One tool of a group: its definition and the handler that answers it.
// Each group keeps its tools in one table of rows.
struct ToolRow {
  Tool tool;
  ToolHandler handler;
};
void AddTools(ToolRegistrar& registrar, const std::vector<ToolRow>& rows);

class MCPLog;

// Whether a group's own server may ask the agent for sampling.
enum class Sampling { kOff, kOn };

// One tool group as the server carries it: its key (the route and map
// key), the title its own server is named after, its sampling, and its
// rows for one more target that carries it, given the MCP log.
struct ToolGroup {
  std::string key;
  std::string title;
  Sampling sampling = Sampling::kOff;
  std::function<std::vector<ToolRow>(const std::shared_ptr<MCPLog>&)> rows;
};

// A handler that calls `method` of the group object `group` points to (a
// raw or shared pointer; the object must outlive the handler).
template <class GroupPtr, class Method>
ToolHandler BindTool(GroupPtr group, Method method) {
  return [group = std::move(group), method](const CallContext& c, const CallToolRequest& r) {
    return ((*group).*method)(c, r);
  };
}

}  // namespace mcp
