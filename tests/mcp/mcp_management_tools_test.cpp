// The MCP-server management and settings tools over a recording registry
// (and over the real one, for what an agent may read and write) and the
// real settings store.
#include "mcp/tools/mcp_management_tools.h"

#include <optional>
#include <gtest/gtest.h>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/secrets/sealed_json.h"
#include "mcpclient/registry/mcp_service.h"
#include "support/temp_dir.h"

namespace {

using utils::Json;

// Stands in for the registry in memory. It keeps what the tools hand over, so the test can check
// the configuration that arrived as well as the answer text.
class RecordingRegistry : public store::MCPServiceInterface {
 public:
  utils::Result<void> AddMCPServer(std::string_view key, const config::MCPConfig& cfg) override {
    // Recorded before the refusal below, so a failed add counts too: "bad" is in `added` but not
    // in `entries`.
    added.emplace_back(std::string(key), cfg);
    if (key == "bad") return utils::Fail("failed to connect and fetch tools: refused");
    entries[std::string(key)] = cfg;
    return {};
  }
  utils::Result<void> DeleteMCPServer(std::string_view key) override {
    // Erasing an absent key changes nothing and still succeeds, which is why deleting "never" is
    // answered as deleted.
    entries.erase(std::string(key));
    return {};
  }
  utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() override {
    // Set by a test to make reads fail. While it is empty, reads return the stored entries.
    if (read_error) return std::unexpected(*read_error);
    return entries;
  }

  std::optional<utils::Error> read_error;
  std::vector<std::pair<std::string, config::MCPConfig>> added;
  std::map<std::string, config::MCPConfig> entries;
};

// Collects the handlers as the tools register them, so a test can call a tool by name without a
// server. `names` keeps the order of registration, which the map would lose.
class Registrar : public mcp::ToolRegistrar {
 public:
  // A second tool of one name would replace the first handler but still add to `names`, so the
  // comparison of names shows it.
  void AddTool(mcp::Tool tool, mcp::ToolHandler handler) override {
    names.push_back(tool.name);
    handlers[tool.name] = std::move(handler);
  }
  mcp::CallToolResult Call(const std::string& name, const Json& args) {
    // `at` throws for a name that was not registered. A handler that returns an error instead of a
    // result fails the test here; a refusal meant for the agent arrives as a result with
    // `is_error` set.
    auto r = handlers.at(name)(mcp::CallContext{}, mcp::CallToolRequest{name, args});
    EXPECT_TRUE(r);
    return r ? *r : mcp::CallToolResult{};
  }
  std::vector<std::string> names;
  std::map<std::string, mcp::ToolHandler> handlers;
};

class MCPManagementToolsTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto log = mcp::MCPLog::Open(home_.AppDir(), false);
    ASSERT_TRUE(log);
    // Registered from a temporary: the handlers must not depend on it.
    mcp::MCPManagementTools{*log, &registry, &db}.RegisterTools(tools);
  }
  RecordingRegistry registry;
  store::DBService db;
  Registrar tools;
};

TEST_F(MCPManagementToolsTest, ArgumentsAndAnswers) {
  // The order counts as well as the names, since the vectors are compared element by element.
  EXPECT_EQ(tools.names, (std::vector<std::string>{"add_mcp_server", "delete_mcp_server", "update_mcp_server",
                                                   "get_mcp_servers", "get_settings"}));
  // A `text` that ends in "*" is compared only up to the star, for messages that end in the JSON
  // parser's own words.
  struct Case {
    std::string tool;
    Json args;
    std::string text;
    bool error;
  } cases[] = {
      {"add_mcp_server", Json::array(), "arguments must be a JSON object", true},
      {"add_mcp_server", {{"config_json", "{}"}}, "key is required", true},
      {"add_mcp_server", {{"key", "k"}, {"config_json", Json::object()}}, "config_json is required", true},
      {"add_mcp_server", {{"key", "k"}, {"config_json", "{oops"}}, "Invalid config_json: *", true},
      {"add_mcp_server",
       {{"key", "k"}, {"config_json", R"({"name":"K","type":"stdio","command":"x"})"}},
       "MCP server 'k' added successfully.",
       false},
      {"add_mcp_server",
       {{"key", "bad"}, {"config_json", R"({"enabled":true})"}},
       "Failed to add server: failed to connect and fetch tools: refused",
       true},
      {"update_mcp_server",
       {{"key", "new"}, {"config_json", R"({"type":"sse","url":"http://h/sse","enabled":true})"}},
       "MCP server 'new' updated successfully.",
       false},
      {"update_mcp_server", "x", "arguments must be a JSON object", true},
      {"delete_mcp_server", "x", "Arguments must be a JSON object", true},
      {"delete_mcp_server", {{"key", ""}}, "key is required", true},
      {"delete_mcp_server", {{"key", "never"}}, "MCP server 'never' deleted successfully.", false},
      {"get_mcp_servers", "x", "Arguments must be a JSON object", true},
      {"get_mcp_servers", {{"key", "zzz"}}, "MCP server 'zzz' not found", true},
  };
  for (const auto& c : cases) {
    auto r = tools.Call(c.tool, c.args);
    EXPECT_EQ(r.is_error, c.error) << c.tool << " " << c.args.dump();
    // For "Invalid config_json: *" the star is dropped and the first 21 characters are compared.
    if (c.text.ends_with("*")) {
      EXPECT_EQ(r.text.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << r.text;
    } else {
      EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args.dump();
    }
  }
  // A configuration without "enabled" reaches the registry disabled.
  ASSERT_EQ(registry.added.size(), 3u);
  // The calls with bad arguments never got this far, so the three records are "k", "bad" and
  // "new", in that order. The last came from update_mcp_server, which also goes through
  // AddMCPServer.
  EXPECT_FALSE(registry.added[0].second.enabled);
  EXPECT_EQ(registry.added[0].second.command, "x");
  EXPECT_TRUE(registry.added[2].second.enabled);

  // One entry, or all in key order, as indented JSON.
  Json one = Json::parse(tools.Call("get_mcp_servers", {{"key", "k"}}).text);
  EXPECT_EQ(one["name"], "K");
  // A key that is not a string counts as no key, so 5 lists all entries instead of answering "not
  // found".
  auto all = tools.Call("get_mcp_servers", {{"key", 5}}).text;
  EXPECT_LT(all.find("\"k\""), all.find("\"new\""));
  EXPECT_NE(all.find("\n  \""), std::string::npos);

  // Stored entries that can't be read are the error, not an empty list.
  registry.read_error = utils::Error("no such table: mcp_servers");
  // The recorded entries are still there, so an answer that listed them would mean the read error
  // was lost.
  auto unread = tools.Call("get_mcp_servers", Json::object());
  EXPECT_TRUE(unread.is_error);
  EXPECT_EQ(unread.text, "Failed to get MCP servers: no such table: mcp_servers");
}

TEST_F(MCPManagementToolsTest, SettingsNameOnlyKnownProvidersAndTheirModels) {
  // Only the command lines the settings add: nothing to name.
  EXPECT_TRUE(Json::parse(tools.Call("get_settings", Json::object()).text)["configuredProviders"].is_null());
  // "mystery" is stored beside "deepseek" but is no known provider, so it must be missing from the
  // answer below.
  ASSERT_TRUE(db.SaveAIConfig(
      {{"deepseek", {{"apiKey", "sk-hidden"}, {"baseUrl", "http://secret.host"}}}, {"mystery", {{"apiKey", "x"}}}}));
  std::string text = tools.Call("get_settings", Json::object()).text;
  // Both sides are parsed first, so the layout of the text doesn't matter, while an additional
  // member would fail the comparison.
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"configuredProviders":[
      {"name":"deepseek","models":["deepseek-chat","deepseek-reasoner"]}]})"));
  // Searched in the raw text, so a key or address would be found in whatever member it turned up.
  EXPECT_EQ(text.find("sk-hidden"), std::string::npos);
  EXPECT_EQ(text.find("secret.host"), std::string::npos);
}

// What an agent reads and writes through the real registry.
class MCPManagementToolsOverRegistryTest : public dbtest::DbTest {
 protected:
  // The same tools as above, now over the real service, so that masking, header checks and storage
  // take part.
  void SetUp() override {
    DbTest::SetUp();
    auto log = mcp::MCPLog::Open(home_.AppDir(), false);
    ASSERT_TRUE(log);
    mcpclient::MCPServiceOptions opts;
    opts.config_dir = home_.AppDir();
    registry = std::make_unique<mcpclient::MCPService>(opts);
    mcp::MCPManagementTools{*log, registry.get(), &db}.RegisterTools(tools);
  }
  std::unique_ptr<mcpclient::MCPService> registry;
  store::DBService db;
  Registrar tools;
};

TEST_F(MCPManagementToolsOverRegistryTest, AgentsReadNoSecretsAndCantSaveSplittingHeaders) {
  // Secrets sit in two places of the URL: the user part before "@" and the query values. The query
  // names stay readable, but even a harmless value such as "eu" is masked.
  const std::string url = "https://bob:pw@mcp.invalid/mcp?token=abc&region=eu";
  // There is no "enabled" member, so the entry is stored disabled, and the add succeeds although
  // names under .invalid never resolve.
  Json cfg{{"name", "Remote"}, {"type", "http"}, {"url", url}, {"env", {{"Authorization", "Bearer xyz"}}}};
  ASSERT_FALSE(tools.Call("add_mcp_server", {{"key", "remote"}, {"config_json", cfg.dump()}}).is_error);

  // Both forms of the answer are checked: without a key it is an object of entries by key, with a
  // key it is the entry itself.
  for (const Json& args : {Json::object(), Json{{"key", "remote"}}}) {
    std::string text = tools.Call("get_mcp_servers", args).text;
    for (const char* secret : {"pw", "abc", "eu", "xyz"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    Json shown = Json::parse(text);
    if (args.empty()) shown = shown["remote"];
    EXPECT_EQ(shown["url"], "https://********@mcp.invalid/mcp?token=********&region=********");
    EXPECT_EQ(shown["env"]["Authorization"], "********");
  }

  for (const char* tool : {"add_mcp_server", "update_mcp_server"}) {
    Json bad = cfg;
    // Sent as it stands, the CR LF would end the X-Key header and begin a second one.
    bad["env"]["X-Key"] = "a\r\nX-Injected: 1";
    auto r = tools.Call(tool, {{"key", "remote"}, {"config_json", bad.dump()}});
    EXPECT_TRUE(r.is_error) << tool;
    // Only the end is compared, because the words before the colon may differ between adding and
    // updating.
    EXPECT_TRUE(r.text.ends_with(R"(: invalid header value for "X-Key")")) << r.text;
  }
  // Read from the database, past the tools: the two refused saves changed nothing, and the masking
  // belongs to the answers only, since the stored URL is whole and the sealed environment opens to
  // the real header.
  auto rows = db::GetAllMCPServers();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].url, url);
  EXPECT_EQ(secrets::OpenSealedJson((*rows)[0].env).value_or(nullptr), Json({{"Authorization", "Bearer xyz"}}));
}

}  // namespace
