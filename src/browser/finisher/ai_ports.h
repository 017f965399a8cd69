// What the finisher and the extension's AI steps need of the AI chat
// service and of the registry of external MCP servers: one conversation,
// with or without tools the model may call, and those tools' listing and
// calls. Either service may be missing from the process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace finisher {

// A function tool offered to the model.
struct FunctionTool {
  std::string name;
  std::string description;
  utils::Json parameters;  // the tool's input schema
};
// {"type": "function", "function": {"name", "description", "parameters"}}
utils::Json ToJson(const FunctionTool& t);

// Runs one tool call of the model: (tool name, arguments object).
using ToolExecutor = std::function<utils::Result<utils::Json>(const std::string& name, const utils::Json& arguments)>;

struct ChatWithToolsLoopResult {
  std::string content;                               // the final answer
  utils::Json tool_results = utils::Json::object();  // tool name -> its last result
  int iterations = 0;
};

class AIChatService {
 public:
  virtual ~AIChatService() = default;
  // A zero timeout means the service's default (600 s). `history` is the
  // JSON text of earlier messages, empty for none.
  virtual utils::Result<std::string> Chat(const std::string& provider, const std::string& message,
                                          const std::string& history, std::chrono::milliseconds timeout) = 0;
  virtual utils::Result<ChatWithToolsLoopResult> ChatWithToolsLoop(const std::string& provider,
                                                                   const std::string& message,
                                                                   const std::string& history,
                                                                   const std::vector<FunctionTool>& tools,
                                                                   ToolExecutor executor, int max_iterations,
                                                                   std::chrono::milliseconds timeout) = 0;
};

struct MCPTool {
  std::string name;
  std::string description;
  utils::Json input_schema = utils::Json::object();
};

class MCPToolService {
 public:
  virtual ~MCPToolService() = default;
  virtual utils::Result<std::vector<MCPTool>> GetTools(const std::string& server) = 0;
  virtual utils::Result<utils::Json> CallTool(const std::string& server, const std::string& tool,
                                              const utils::Json& arguments) = 0;
};

// The tools a selection (MCP server name -> names of its tools) offers the
// model: each tool a selected server lists whose name is selected, servers
// in the selection's order, a server's tools in its own order. A server
// with an empty list is not asked; one that can't list is left out.
// `server_of` says where a call of each tool name goes: the listed tools
// only, or every selected name (the model may call one its server didn't
// list); where two servers hold a name, the later one.
enum class RouteNames { kListed, kSelected };
struct SelectedTools {
  std::vector<FunctionTool> tools;
  std::map<std::string, std::string> server_of;
};
SelectedTools SelectTools(MCPToolService* mcp, const std::map<std::string, std::vector<std::string>>& selection,
                          RouteNames route);

}  // namespace finisher
