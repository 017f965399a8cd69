/*
 * Picks the tools a model is offered from the selected MCP servers, records which server each tool
 * name belongs to, and renders a tool as function JSON.
 */
#include "browser/finisher/ai_ports.h"

#include <set>

namespace finisher {

utils::Json ToJson(const FunctionTool& t) {
  return utils::Json{{"type", "function"},
                     {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}};
}

SelectedTools SelectTools(MCPToolService* mcp, const std::map<std::string, std::vector<std::string>>& selection,
                          RouteNames route) {
  SelectedTools out;
  for (const auto& [server, names] : selection) {
    // Filled before the server is asked, so a selected name keeps its route even when mcp is null
    // or the listing fails.
    if (route == RouteNames::kSelected)
      for (const auto& name : names) out.server_of[name] = server;
    if (names.empty() || !mcp) continue;
    auto listed = mcp->GetTools(server);
    if (!listed) continue;
    const std::set<std::string> wanted(names.begin(), names.end());
    for (const auto& tool : *listed) {
      if (!wanted.contains(tool.name)) continue;
      out.tools.push_back({tool.name, tool.description, tool.input_schema});
      if (route == RouteNames::kListed) out.server_of[tool.name] = server;
    }
  }
  return out;
}

}  // namespace finisher
