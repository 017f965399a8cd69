// ToolDispatch: the tool table (definitions in order, handlers by name) and
// the JSON-RPC answers to initialize, tools/list and tools/call that both an
// MCP server object and a plain ToolRegistry give. The two differ only in a
// few codes and in how loosely a call's params are read; the dialect names
// which set applies.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/tool.h"

namespace mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";

class ToolDispatch : public ToolRegistrar {
 public:
  enum class Dialect {
    // A session server: a call needs a text name.
    kSessionServer,
    // A plain registry: a non-text name is empty and non-object arguments
    // are an empty object; handler errors are -32000.
    kPlainRegistry,
  };

  ToolDispatch(Dialect dialect, std::string name, std::string version)
      : dialect_(dialect), name_(std::move(name)), version_(std::move(version)) {}

  // A name already held is refused and remembered for UniqueNames.
  void AddTool(Tool tool, ToolHandler handler) override;
  // Fails naming the first tool that was registered twice.
  utils::Result<void> UniqueNames() const;
  std::vector<Tool> Tools() const;
  // Hands every listed tool that has a handler, in order, to `other`.
  void RegisterTo(ToolRegistrar& other) const;
  const std::string& Name() const { return name_; }
  // The stop token every call's context carries from now on.
  void SetStopToken(std::stop_token stop);

  // The answer to initialize, tools/list or tools/call (`params` null when
  // absent); none for any other method.
  std::optional<std::string> Answer(std::string_view method, const utils::Json& params, std::string_view id_text,
                                    const CallContext& ctx) const;

 private:
  std::string Call(const utils::Json& params, std::string_view id_text, const CallContext& ctx) const;

  const Dialect dialect_;
  const std::string name_;
  const std::string version_;
  mutable std::shared_mutex mu_;  // over the tables and the stop token
  std::vector<Tool> tools_;
  std::map<std::string, ToolHandler, std::less<>> handlers_;
  std::string repeated_;  // the first name registered twice
  std::stop_token stop_;
};

}  // namespace mcp
