/*
 * Turns tool definitions and results into the JSON objects the protocol sends, and feeds a table
 * of rows to a registrar.
 */
#include "mcp/server/tool.h"

namespace mcp {

utils::Json ToJson(const Tool& tool) {
  utils::Json properties = utils::Json::object();
  utils::Json required = utils::Json::array();
  for (const auto& p : tool.params) {
    // Properties are keyed by name, so parameter names within one tool have to differ; a later one
    // would replace the earlier.
    properties[p.name] = utils::Json{{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  utils::Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return utils::Json{
      {"name", tool.name},
      {"description", tool.description},
      {"inputSchema", std::move(schema)},
      {"annotations",
       {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", false}, {"openWorldHint", true}}},
  };
}

void AddTools(ToolRegistrar& registrar, const std::vector<ToolRow>& rows) {
  for (const auto& row : rows) registrar.AddTool(row.tool, row.handler);
}

utils::Json ToJson(const CallToolResult& result) {
  utils::Json out = {{"content", utils::Json::array({utils::Json{{"type", "text"}, {"text", result.text}}})}};
  // Left out on success, so a missing flag means the tool succeeded.
  if (result.is_error) out["isError"] = true;
  return out;
}

}  // namespace mcp
