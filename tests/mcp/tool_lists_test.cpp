// Every target's tool list as agents read it (names, descriptions, schemas,
// order), pinned in tests/data/mcp/tool_lists.json, with every group built
// as the program builds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/store/mcp_service_interface.h"
#include "mcp_fixture.h"
#include "utils/fs.h"

namespace mcptest {
namespace {

using utils::Json;

// Listing never reaches the registry of MCP servers.
class NoServers : public store::MCPServiceInterface {
 public:
  utils::Result<void> AddMCPServer(std::string_view, const config::MCPConfig&) override { return {}; }
  utils::Result<void> DeleteMCPServer(std::string_view) override { return {}; }
  utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() override {
    return std::map<std::string, config::MCPConfig>{};
  }
};

TEST_F(MCPServerTest, EveryTargetListsTheToolsAgentsKnow) {
  NoServers registry;
  auto services = Services();
  services.mcp_service = &registry;
  StartServer(Deps(services));

  // Each group's list is pinned once; every other target carries the same
  // definitions in its groups' order.
  Json lists = Json::object();
  for (const std::string key : {"notification", "task", "task_debug", "workflow", "workflow_debug"}) {
    lists[key] = Rpc("/http/" + key, "tools/list")["result"]["tools"];
    Json sse = Json::array();
    for (const auto& t : server->SSETools(key)) sse.push_back(mcp::ToJson(t));
    EXPECT_EQ(sse, lists[key]) << key;
  }
  auto joined = [&](std::initializer_list<const char*> keys) {
    Json all = Json::array();
    for (const char* k : keys) all.insert(all.end(), lists[k].begin(), lists[k].end());
    return all;
  };
  EXPECT_EQ(Rpc("/mcp", "tools/list")["result"]["tools"], joined({"notification", "task"}));
  Json all_server = Json::array();
  for (const auto& t : server->SSETools("")) all_server.push_back(mcp::ToJson(t));
  EXPECT_EQ(all_server, joined({"notification", "task", "workflow", "workflow_debug"}));

  const std::filesystem::path pinned = std::filesystem::path(VELK_TEST_DATA) / "mcp" / "tool_lists.json";
  const std::string actual = utils::DumpJsonIndent(lists, false) + "\n";
  auto expected = utils::ReadFile(pinned);
  if (!expected || *expected != actual) {
    const auto written = std::filesystem::current_path() / "tool_lists.actual.json";
    std::ofstream(written) << actual;
    FAIL() << "the tool lists differ from " << pinned << "; this run's are in " << written;
  }
}

}  // namespace
}  // namespace mcptest
