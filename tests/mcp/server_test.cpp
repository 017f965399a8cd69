/*
 * Checks the built-in MCP server from the outside, over real HTTP on a loopback port, and its
 * parts (tool registry, dispatch table, JSON-RPC text helpers, log) on their own. The server tests
 * build their dependencies with the fixture, change groups or options where needed, and only then
 * call StartServer, since the tool tables are filled while the server is being built. Requests
 * then pass the Origin and Host checks, the token check, the route table and the JSON-RPC rules,
 * in that order, and the tests cover each stage's refusals. Most answers are compared as whole
 * bodies, so key order, the spelling of ids and the closing line feed are part of what is fixed.
 * Log checks read mcp_builtin.log from the temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "core/secrets/redact.h"
#include "host/logging/rotating_file.h"
#include "mcp/server/jsonrpc.h"
#include "mcp/server/tool_registry.h"
#include "mcp_fixture.h"
#include "mcpclient/agentconfig/tool_fetcher.h"
#include "mcpclient/registry/mcp_service.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace mcptest {
namespace {

using utils::Json;

// Takes the tool names from a tools/list answer in the order given, so comparing the result also
// checks the order.
std::vector<std::string> Names(const Json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["name"].get<std::string>());
  return out;
}

// The same for tools held in memory, from SSETools or a registry.
std::vector<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// In the order the server lists them. A tool that is added or moved in the group has to be changed
// here too.
const std::vector<std::string> kTaskTools = {
    "task_run",         "task_run_result",   "task_get",          "task_save",   "task_local_search",
    "task_update_step", "task_insert_steps", "task_delete_steps", "task_create", "task_market_search",
    "task_market_get",  "task_market_run",   "task_share"};
const std::vector<std::string> kDebugTools = {"task_debug_run",        "task_debug_run_resume",
                                              "task_debug_step",       "task_debug_stop",
                                              "task_debug_get_events", "task_backup",
                                              "task_restore",          "task_debug_run_from_step",
                                              "task_debug_get_status", "task_debug_get_step_detail"};

// Takes the first list by value, so the shared constants passed in stay as they are.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(MCPServerTest, EachTargetCarriesItsGroupsInOrder) {
  StartServer();
  std::vector<std::string> notification = {"send_notification"};
  // The combined path carries the notification and task groups but not the debug tools, which have
  // a path of their own.
  EXPECT_EQ(Names(Rpc("/mcp", "tools/list")["result"]["tools"]), Concat(notification, kTaskTools));
  EXPECT_EQ(Names(Rpc("/http/notification", "tools/list")["result"]["tools"]), notification);
  EXPECT_EQ(Names(Rpc("/http/task", "tools/list")["result"]["tools"]), kTaskTools);
  EXPECT_EQ(Names(Rpc("/http/task_debug", "tools/list")["result"]["tools"]), kDebugTools);
  // A group without rows is still served: its path answers with an empty list, not with a 404.
  EXPECT_TRUE(Rpc("/http/workflow", "tools/list")["result"]["tools"].empty());
  // The empty name stands for the combined /sse target; a group's name selects that group's
  // stream.
  EXPECT_EQ(Names(server->SSETools("")), Concat(notification, kTaskTools));
  EXPECT_EQ(Names(server->SSETools("task_debug")), kDebugTools);

  // Index 1 is task_run_result, the second name in kTaskTools. The required list is compared as
  // text to fix its order.
  auto def = Rpc("/http/task", "tools/list")["result"]["tools"][1];
  EXPECT_EQ(utils::DumpJson(def["inputSchema"]["required"]), R"(["task_id","run_id"])");
  EXPECT_EQ(def["inputSchema"]["properties"]["run_id"]["description"], "The run_id returned by task_run. Type: string");
}

TEST_F(MCPServerTest, EachTargetTakesItsGroupsFromTheTable) {
  auto services = Services();
  // Without a sender the notification group has no tools, so send_notification disappears from the
  // combined targets as well.
  services.notification_sender = nullptr;
  auto deps = WithoutWorkflowTools(Deps(services));
  // Counts how often the workflow rows are made: the function runs once for each target that
  // carries the group, not once for the server.
  int workflow_builds = 0;
  PutAhead(Group(deps, "task"),
           {{{"get_settings", "settings", {}}, [](const mcp::CallContext&, const mcp::CallToolRequest&) {
               return utils::Result<mcp::CallToolResult>(mcp::CallToolResult::Text("{}"));
             }}});
  Group(deps, "workflow").rows = [&](const std::shared_ptr<mcp::MCPLog>&) {
    ++workflow_builds;
    return std::vector<mcp::ToolRow>{{{"workflow_run", "run", {}}, nullptr}};
  };
  StartServer(deps);
  EXPECT_EQ(workflow_builds, 3);  // All server, Workflow server, /http/workflow
  EXPECT_TRUE(Rpc("/http/notification", "tools/list")["result"]["tools"].empty());
  // workflow_run is missing from /mcp but present on the combined stream: the two combined targets
  // don't hold the same groups.
  EXPECT_EQ(Names(Rpc("/mcp", "tools/list")["result"]["tools"]), Concat({"get_settings"}, kTaskTools));
  EXPECT_EQ(Names(server->SSETools("")), Concat(Concat({"get_settings"}, kTaskTools), {"workflow_run"}));
  auto r = Call("task", "task_share", Json{{"task_id", "t"}, {"status", "private"}});
  // The services have no remote task service, yet the call is answered as a tool result with
  // isError set, not as a JSON-RPC error, so the agent can read the reason.
  EXPECT_TRUE(IsError(r));
  EXPECT_EQ(Text(r), "TaskRemoteService is not initialized");
}

// A second tool of one name on any target stops the server from being
// built, naming the tool and the target, so no handler hides another.
TEST_F(MCPServerTest, ATargetWithTwoToolsOfOneNameFailsTheStart) {
  // The two workflow groups have separate paths and meet only on /sse, so that is the target the
  // error names.
  auto deps = Deps();
  Group(deps, "workflow").rows = Rows({{{"workflow_run", "run", {}}, nullptr}});
  Group(deps, "workflow_debug").rows = Rows({{{"workflow_run", "again", {}}, nullptr}});
  auto built = mcp::BuiltinMCPServer::New(deps);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().What(), "register tools on /sse: tool \"workflow_run\" is registered twice");

  // The doubled task_get would be on /mcp, /sse and the task group's own targets; the error names
  // /mcp, the first one found. Null handlers do here, as the build fails before a call could reach
  // them.
  deps = Deps();
  PutAhead(Group(deps, "task"), {{{"task_get", "a management tool under a task tool's name", {}}, nullptr}});
  built = mcp::BuiltinMCPServer::New(deps);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().What(), "register tools on /mcp: tool \"task_get\" is registered twice");
}

TEST_F(MCPServerTest, RouteTableAnswers) {
  StartServer();
  // The codes differ by path: an unknown group is 404 under /http but 400 under /sse and /message.
  // A missing session id is 400, an unknown one 404. Paths match exactly, so "/mcp/" is not
  // "/mcp".
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/http/other", 404, "404 page not found\n"},
      {"POST", "/mcp/", 404, "404 page not found\n"},
      {"GET", "/other", 404, "404 page not found\n"},
      {"GET", "/sse/task/extra", 400, "Unknown tool type\n"},
      {"POST", "/message/other", 400, "Unknown tool type\n"},
      {"GET", "/mcp", 405, "Method not allowed\n"},
      {"POST", "/message/task", 400, "Missing sessionId\n"},
      {"POST", "/message?sessionId=nope", 404, "Invalid session ID\n"},
  };
  for (const auto& c : cases) {
    auto res = Http(c.method, c.path, "{}");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(MCPServerTest, ForeignHostsAndOriginsAreRefusedAndBigBodiesToo) {
  mcp::BuiltinMCPServerOptions o;
  o.max_body_bytes = 1024;
  StartServer(Deps(), o);
  std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // The port is chosen at start, so Host values that should pass are put together from it.
  // "localhost:1" fails for its port alone.
  const std::string port = std::to_string(server->Port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://localhost.evil.example"}}, 403},
      {{{"Origin", "chrome-extension://abcdef"}}, 403},
      // Another loopback page, the local API's own pages included.
      {{{"Origin", "http://127.0.0.1:3000"}}, 403},
      {{{"Origin", "http://127.0.0.1:6868"}}, 403},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1.nip.io"}}, 403},
      {{{"Host", "localhost:1"}}, 403},
      // A tag on a page sends no Origin but says where it comes from.
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:9345"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Origin", "http://127.0.0.1:9345"}}, 200},
      {{{"Origin", "http://localhost:9345"}}, 403},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    // Http adds the token to each of these, so a 403 comes from the Origin, Host or fetch header
    // and not from a missing token.
    EXPECT_EQ(Http("POST", "/mcp", list, c.headers).status, c.status)
        << (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
  }
  EXPECT_EQ(Http("GET", "/sse", "", {{"Origin", "http://attacker.test"}}).status, 403);
  // Leading blanks are valid JSON, so 4096 of them before a good request leave size as the only
  // reason to refuse: the limit set above is 1024 bytes.
  EXPECT_EQ(Http("POST", "/mcp", std::string(4096, ' ') + list).status, 413);
}

// Any local process can reach the port and its tools start commands: a
// request that doesn't show the token is turned away on every route,
// before a tool runs or a stream takes a place.
TEST_F(MCPServerTest, CallersWithoutTheTokenAreRefused) {
  mcp::BuiltinMCPServerOptions o;
  // With room for a single stream, a refused GET /sse that kept its place would show in the
  // session count below.
  o.max_sse_streams = 1;
  StartServer(Deps(), o);
  const std::string token = server->Token();
  // A complete call that would be recorded in `notifications` if it ran, so an empty list
  // afterwards proves that no tool was reached.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_notification","arguments":{"message":"m","subject":"s"}}})";
  // Unknown paths are included: they must answer 401 and not 404, so a caller without the token
  // can't learn which paths exist.
  struct Route {
    std::string method, path;
  } routes[] = {
      {"POST", "/mcp"},
      {"POST", "/http/notification"},
      {"GET", "/sse"},
      {"GET", "/sse/task"},
      {"POST", "/message/task?sessionId=x"},
      {"GET", "/other"},
      {"GET", "/.well-known/oauth-authorization-server"},
  };
  // Near misses of the token: the same length with other characters, one character less, one more,
  // the wrong scheme, no scheme, and the right value under the wrong query name.
  struct Shown {
    std::string what, query;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"nothing", "", {}},
      {"a wrong token", "", {{"Authorization", "Bearer " + std::string(token.size(), 'a')}}},
      {"the token cut short", "", {{"Authorization", "Bearer " + token.substr(1)}}},
      {"the token with more after it", "", {{"Authorization", "Bearer " + token + "0"}}},
      {"another scheme", "", {{"Authorization", "Basic " + token}}},
      {"the bare token", "", {{"Authorization", token}}},
      {"a wrong query", "token=" + std::string(token.size(), '0'), {}},
      {"an empty query", "token=", {}},
      {"the token under another name", "key=" + token, {}},
  };
  for (const auto& r : routes) {
    for (const auto& s : refused) {
      std::string path = r.path;
      // Joins with "&" when the path already has a query: "/message/task?sessionId=x" becomes
      // "/message/task?sessionId=x&token=".
      if (!s.query.empty()) path += (path.find('?') == std::string::npos ? "?" : "&") + s.query;
      // RawHttp sends just these headers; Http would add the valid token to the cases that have no
      // Authorization.
      auto res = RawHttp(r.method, path, call, s.headers);
      EXPECT_EQ(res.status, 401) << r.method << " " << r.path << " with " << s.what;
      EXPECT_NE(res.body.find("invalid_token"), std::string::npos) << res.body;
      // The challenge header tells a client which scheme to use.
      EXPECT_TRUE(res.Header("www-authenticate").starts_with("Bearer")) << r.method << " " << r.path;
    }
  }
  EXPECT_TRUE(notifications.empty());
  // No stream was opened by the refused GET requests.
  EXPECT_EQ(server->SessionCount(), 0u);
  // The door's refusal comes first.
  EXPECT_EQ(RawHttp("POST", "/mcp", call, {{"Origin", "https://evil.example"}}).status, 403);

  // Header (any case of the scheme) or query: served.
  EXPECT_EQ(RawHttp("POST", "/http/notification", call, {{"Authorization", "bearer " + token}}).status, 200);
  EXPECT_EQ(RawHttp("POST", "/http/notification?token=" + token, call).status, 200);
  // Exactly the two served calls: the 7 routes with 9 attempts each, 63 refusals in all, added
  // nothing.
  EXPECT_EQ(notifications.size(), 2u);
  // With the token the unknown path is a plain 404, so the 401 it gave before came from the token
  // check.
  EXPECT_EQ(RawHttp("GET", "/other?token=" + token).status, 404);

  // No refusal line holds what the caller sent.
  auto log = utils::ReadFile(home.AppDir() / "mcp_builtin.log").value();
  EXPECT_NE(log.find("Refused a request without the MCP token"), std::string::npos);
  EXPECT_EQ(log.find(std::string(token.size(), 'a')), std::string::npos);
  // Searching for the token without its first character finds the shortened form as well as the
  // whole one.
  EXPECT_EQ(log.find(token.substr(1)), std::string::npos);
}

// The program registers its own endpoints in the registry of external
// servers, each testing its entry by connecting: with the token they reach
// the server and list its tools, with another they are stored disabled.
TEST_F(MCPServerTest, TheDefaultRegistryEntriesReachTheServerWithTheToken) {
  StartServer();
  // The right token first, then one of the same length that is wrong. Both rounds use the same
  // database, so the second has to turn off entries that the first left enabled.
  for (const std::string& token : {server->Token(), std::string(64, 'a')}) {
    mcpclient::MCPServiceOptions opts;
    opts.config_dir = home.AppDir();
    // Short delays keep the retries of the wrong token from slowing the test.
    opts.registration_delay = std::chrono::milliseconds(10);
    opts.retry_unit = std::chrono::milliseconds(5);
    opts.connect_limit = std::chrono::seconds(10);
    mcpclient::MCPService registry(opts);
    registry.EnsureDefaultMCPServers(std::to_string(server->Port()), token);
    const bool right = token == server->Token();
    // Registration runs in the background, so the state is polled: five entries must exist, and
    // each must be enabled exactly when the token is right.
    auto settled = [&] {
      auto all = registry.GetMCPConfig().value();
      if (all.size() != 5) return false;
      for (const auto& [key, c] : all)
        if (c.enabled != right) return false;
      return true;
    };
    EXPECT_TRUE(Eventually(settled, std::chrono::seconds(60))) << token;
    auto task = registry.GetMCPConfig().value()["velk_rpa_task"];
    if (right) {
      // An enabled entry also holds the tools it fetched, so finding task_run shows that a real
      // listing took place.
      EXPECT_NE(task.tools.find("task_run"), std::string::npos) << task.tools;
    }
  }
}

// The token is made once, owner-only, and the next start keeps it; a file
// that holds no valid token gets a new one.
TEST_F(MCPServerTest, TheTokenFileIsPrivateAndKept) {
  StartServer();
  const auto file = home.AppDir() / "mcp_token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves only the permission bits: 0600 is read and write for the owner, nothing for
  // group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = server->Token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(utils::ReadFile(file).value(), token + "\n");
  // No temporary file is left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(home.AppDir() / "mcp_token.tmp"));
  // The first server is destroyed before the next one starts on the same folder and token file.
  server.reset();

  ::chmod(file.c_str(), 0644);
  // The file was opened up to 0644 just before. This start must keep the token it holds and take
  // the permissions back to 0600.
  StartServer();
  EXPECT_EQ(server->Token(), token);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server.reset();

  // Empty, too short, and not a token at all: each is replaced, and the file then holds the new
  // token in the same form, with its line feed.
  for (const char* bad : {"", "short\n", "ZZ"}) {
    ASSERT_TRUE(utils::WriteFile(file, bad, 0600));
    StartServer();
    EXPECT_EQ(server->Token().size(), 64u) << bad;
    EXPECT_NE(server->Token(), token);
    EXPECT_EQ(utils::ReadFile(file).value(), server->Token() + "\n");
    server.reset();
  }
}

TEST_F(MCPServerTest, RegistryEnvelopesEchoIdsAndSortKeys) {
  StartServer();
  // Ids come back in the caller's own spelling. 9007199254740993 is 2^53 + 1, which a double would
  // round to ...992; 7.0 must not become 7, nor 1e2 become 100. An id also turns
  // "notifications/initialized" into a request, which gets an answer.
  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"notifications/initialized"})",
       R"({"id":9007199254740993,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"nope"})",
       R"({"error":{"code":-32601,"data":null,"message":"Method not found"},"id":"a\"b","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"\u00e9<x>","method":"notifications/initialized"})",
       R"({"id":"\u00e9<x>","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"nope"})",
       R"({"error":{"code":-32601,"data":null,"message":"Method not found"},"id":7.0,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
       R"({"error":{"code":-32602,"data":null,"message":"Invalid params"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"task_get","arguments":[1]}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"task_id is required and must be a non-empty string"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    auto res = Http("POST", "/mcp", c.request);
    EXPECT_EQ(res.status, 200) << c.request;
    EXPECT_EQ(res.Header("content-type"), "application/json");
    // Compared as text, because parsing would hide a changed id or another order of keys. Each
    // answer ends in one line feed.
    EXPECT_EQ(res.body, c.answer + "\n") << c.request;
  }
}

// What a body or its head gets that breaks a JSON-RPC or MCP rule, and the
// nearest case that keeps it, on the combined path and a group's path alike.
TEST_F(MCPServerTest, RegistryAnswersByTheJsonRpcRules) {
  StartServer();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  // `id` is pasted in as raw JSON, so "1" gives the number 1 and "null" the literal. An empty
  // message is replaced by the standard one for the code.
  auto error = [](int code, const std::string& id, std::string message = "") {
    if (message.empty()) message = code == -32700 ? "Parse error" : "Invalid Request";
    return utils::Format(R"({"error":{"code":%d,"data":null,"message":"%s"},"id":%s,"jsonrpc":"2.0"})", code, message,
                         id);
  };
  auto version = [](const std::string& v) { return Headers{{"MCP-Protocol-Version", v}}; };
  // Five elements give four answers in the order sent: the ping is answered, the notification gets
  // nothing, and the old jsonrpc version, the bare 3 and the null id are errors. Only the version
  // error can repeat its id, 2.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"1.0","id":2,"method":"ping"},3,)"
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"}])";
  const std::string batch_answer =
      "[" + pong + "," + error(-32600, "2") + "," + error(-32600, "null") + "," + error(-32600, "null") + "]";
  // A message that breaks the format gets status 400, while a well-formed request for an unknown
  // tool or method gets 200 with an error inside. The error repeats the id when it is usable, a
  // string or a whole number, and says null otherwise.
  struct Case {
    std::string what;
    Headers headers;  // besides the token and "Accept: application/json, text/event-stream"
    std::string body;
    long status;
    std::string answer;  // the whole body, without its line feed; empty for none
  } cases[] = {
      {"malformed JSON", {}, R"({"jsonrpc":"2.0","id":1,)", 400, error(-32700, "null")},
      {"not JSON", {}, "not json", 400, error(-32700, "null")},
      {"a second message after the first",
       {},
       ping + R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       400,
       error(-32700, "null")},
      {"text after the message", {}, ping + " trailing", 400, error(-32700, "null")},
      {"blanks after the message", {}, ping + " \r\n\t", 200, pong},
      {"a request without a method", {}, R"({"jsonrpc":"2.0","id":1,"params":{}})", 400, error(-32600, "1")},
      {"a method that is no text", {}, R"({"jsonrpc":"2.0","id":1,"method":5})", 400, error(-32600, "1")},
      {"jsonrpc 1.0", {}, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, error(-32600, "1")},
      {"no jsonrpc", {}, R"({"id":1,"method":"ping"})", 400, error(-32600, "1")},
      {"a notification with jsonrpc 1.0",
       {},
       R"({"jsonrpc":"1.0","method":"notifications/initialized"})",
       400,
       error(-32600, "null")},
      {"an id that is an object", {}, R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 400, error(-32600, "null")},
      {"an id that is null", {}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, error(-32600, "null")},
      {"an id that is a fraction", {}, R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, error(-32600, "null")},
      {"an id that is true", {}, R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400, error(-32600, "null")},
      {"an id that is a list", {}, R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400, error(-32600, "null")},
      {"an id that is null on a notification's method",
       {},
       R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
       400,
       error(-32600, "null")},
      {"a response with a null id", {}, R"({"jsonrpc":"2.0","id":null,"result":{}})", 400, error(-32600, "null")},
      {"an error answer with a null id",
       {},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x"}})",
       202,
       ""},
      {"a response with a fractional id", {}, R"({"jsonrpc":"2.0","id":2.5,"result":{}})", 400, error(-32600, "null")},
      {"a response with both result and error",
       {},
       R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})",
       400,
       error(-32600, "1")},
      {"null", {}, "null", 400, error(-32600, "null")},
      {"a lone value", {}, R"("text")", 400, error(-32600, "null")},
      {"an unknown tool",
       {},
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
       200,
       error(-32602, "3", "Unknown tool: nope")},
      {"a tool name that is no text",
       {},
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":7}})",
       200,
       error(-32602, "4", "Unknown tool: ")},
      {"an unknown method",
       {},
       R"({"jsonrpc":"2.0","id":5,"method":"nope"})",
       200,
       error(-32601, "5", "Method not found")},
      {"a batch without a version header", {}, batch, 200, batch_answer},
      {"a batch under 2024-11-05", version("2024-11-05"), batch, 200, batch_answer},
      {"a batch under 2025-03-26", version("2025-03-26"), batch, 200, batch_answer},
      {"a batch under 2025-06-18", version("2025-06-18"), batch, 400,
       error(-32600, "null", "Invalid Request: protocol version 2025-06-18 has no batches")},
      {"a batch under 2025-11-25", version("2025-11-25"), batch, 400,
       error(-32600, "null", "Invalid Request: protocol version 2025-11-25 has no batches")},
      {"initialize in a batch",
       {},
       R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},)"
       R"({"jsonrpc":"2.0","id":2,"method":"ping"}])",
       200,
       "[" + error(-32600, "1", "Invalid Request: initialize must not be part of a batch") +
           R"(,{"id":2,"jsonrpc":"2.0","result":{}}])"},
      {"an empty batch", {}, "[]", 400, error(-32600, "null")},
      {"a batch of notifications", {}, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", 202, ""},
      {"Accept without JSON",
       {{"Accept", "text/event-stream"}},
       ping,
       406,
       "Not Acceptable: the client must accept application/json"},
      {"Accept of a page",
       {{"Accept", "text/html"}},
       ping,
       406,
       "Not Acceptable: the client must accept application/json"},
      {"no Accept", {{"Accept", ""}}, ping, 406, "Not Acceptable: the client must accept application/json"},
      {"JSON weighed zero",
       {{"Accept", "application/json;q=0, */*"}},
       ping,
       406,
       "Not Acceptable: the client must accept application/json"},
      {"Accept of JSON alone", {{"Accept", "Application/JSON"}}, ping, 200, pong},
      {"Accept of anything", {{"Accept", "*/*"}}, ping, 200, pong},
      {"Accept of any application type", {{"Accept", "text/html;q=0.9, application/*;q=0.1"}}, ping, 200, pong},
  };
  for (const std::string path : {"/mcp", "/http/task"}) {
    for (const auto& c : cases) {
      const std::string what = path + ": " + c.what;
      Headers headers = c.headers;
      // A case's own Accept replaces the default, and an empty one counts as its own, so "no
      // Accept" is really tested.
      if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Accept"; }))
        headers.emplace_back("Accept", "application/json, text/event-stream");
      auto res = Http("POST", path, c.body, headers);
      EXPECT_EQ(res.status, c.status) << what;
      EXPECT_EQ(res.body, c.answer.empty() ? "" : c.answer + "\n") << what;
      // The 406 answers are plain text, so the JSON content type is only asked of bodies that are
      // an object or a list.
      if (c.answer.starts_with("{") || c.answer.starts_with("[")) {
        EXPECT_EQ(res.Header("content-type"), "application/json") << what;
      }
    }
  }
}

// Today's streamable HTTP without a stream, as clients of each protocol
// version speak it, on the combined path and a group's path alike.
TEST_F(MCPServerTest, RegistryPathsSpeakStreamableHTTP) {
  StartServer();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers json = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  // Adds one header to a copy of the usual pair, so the cases don't affect each other.
  auto with = [&](std::string name, std::string value) {
    Headers h = json;
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  // Builds an initialize request that differs only in the protocol version the client asks for.
  auto init = [](const std::string& version) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
  };
  // A known version is confirmed as asked. For 2099-01-01 the server offers 2025-11-25 instead of
  // failing, but an unknown version in the header is a 400.
  struct Case {
    std::string what, method, body;
    Headers headers;
    long status;
    std::string answer;  // the result's protocolVersion, or the whole body when it isn't JSON-RPC
  } cases[] = {
      {"initialized notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json, 202, ""},
      {"cancel notification", "POST",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", json, 202, ""},
      {"a response", "POST", R"({"jsonrpc":"2.0","id":"s1","result":{}})", json, 202, ""},
      {"an error response", "POST", R"({"jsonrpc":"2.0","id":"s1","error":{"code":-1,"message":"no"}})", json, 202, ""},
      {"a batch of notifications", "POST",
       R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"result":{}}])", json, 202,
       ""},
      {"ping", "POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", json, 200,
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"initialize 2024-11-05", "POST", init("2024-11-05"), json, 200, "2024-11-05"},
      {"initialize 2025-03-26", "POST", init("2025-03-26"), json, 200, "2025-03-26"},
      {"initialize 2025-06-18", "POST", init("2025-06-18"), json, 200, "2025-06-18"},
      {"initialize 2025-11-25", "POST", init("2025-11-25"), json, 200, "2025-11-25"},
      {"initialize unknown", "POST", init("2099-01-01"), json, 200, "2025-11-25"},
      {"a known version header", "POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       with("MCP-Protocol-Version", "2025-06-18"), 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"an unknown version header", "POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       with("MCP-Protocol-Version", "1999-01-01"), 400, "Unsupported MCP-Protocol-Version\n"},
      {"a batch with a request", "POST",
       R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":3,"method":"ping"}])", json,
       200, R"([{"id":3,"jsonrpc":"2.0","result":{}}])"},
      {"GET opens no stream", "GET", "", {{"Accept", "text/event-stream"}}, 405, "Method not allowed\n"},
      {"DELETE ends no session", "DELETE", "", with("Mcp-Session-Id", "x"), 405, "Method not allowed\n"},
  };
  for (const std::string path : {"/mcp", "/http/task"}) {
    for (const auto& c : cases) {
      const std::string what = path + ": " + c.what;
      auto res = Http(c.method, path, c.body, c.headers);
      EXPECT_EQ(res.status, c.status) << what;
      // Messages that need no answer are accepted with 202 and must have no body at all.
      if (c.status == 202) {
        EXPECT_EQ(res.body, "") << what;
        continue;
      }
      if (c.status == 405) {
        // A 405 has to name the methods that do work, and here that is POST alone.
        EXPECT_EQ(res.Header("allow"), "POST") << what;
      }
      // Only successful initialize answers go on to the checks below. Expected texts that end in a
      // line feed are plain and complete; JSON ones get theirs added.
      if (c.status != 200 || !c.what.starts_with("initialize")) {
        EXPECT_EQ(res.body, c.answer.ends_with("\n") ? c.answer : c.answer + "\n") << what;
        continue;
      }
      auto answer = utils::ParseJson(res.body);
      ASSERT_TRUE(answer) << what << ": " << res.body;
      EXPECT_EQ((*answer)["result"]["protocolVersion"], c.answer) << what;
      // listChanged is false here, unlike in the session dialect: without a stream the server
      // couldn't tell a client about a change.
      EXPECT_EQ((*answer)["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})")) << what;
      EXPECT_EQ(res.Header("content-type"), "application/json") << what;
    }
    // A whole session as a stateless client runs it: the list and a call
    // answer after the handshake.
    auto tools = Rpc(path, "tools/list");
    EXPECT_FALSE(tools["result"]["tools"].empty()) << path;
    auto call = Rpc(path, "tools/call", {{"name", "task_get"}, {"arguments", Json::object()}});
    // The missing task_id is reported inside the result, so the call itself succeeds as JSON-RPC.
    EXPECT_EQ(call["result"]["isError"], true) << path;
    EXPECT_EQ(call["result"]["content"][0]["type"], "text") << path;
  }
  // The program's own streamable client, as the agents' tool listing uses
  // it, goes through the whole handshake.
  auto fetched = agentconfig::FetchMCPToolsFromStreamableURL(
      mcpclient::Context::Background().WithTimeout(std::chrono::seconds(10)), "task", Url("/http/task"), {Auth()});
  // Checked before the loop below dereferences it; the error text says where the handshake failed.
  ASSERT_TRUE(fetched) << fetched.error().What();
  std::vector<std::string> names;
  for (const auto& t : *fetched) names.push_back(t.name);
  EXPECT_EQ(names, kTaskTools);
}

// A handler error is the registry's -32000; a thrown one is the server's 500
// and the next call is served.
TEST(ToolRegistryTest, HandlerErrorsAndFaults) {
  mcp::ToolRegistry reg;
  // Returns an error instead of a result. The caller sees it as a JSON-RPC error and not as a tool
  // result with isError.
  reg.AddTool({"fails", "", {}}, [](const mcp::CallContext&, const mcp::CallToolRequest&) {
    return utils::Result<mcp::CallToolResult>(utils::Fail("backend down"));
  });
  reg.AddTool({"echo", "", {}}, [](const mcp::CallContext& ctx, const mcp::CallToolRequest& r) {
    // A plain HTTP call belongs to no session, so handlers have to cope with a null pointer here.
    EXPECT_EQ(ctx.session, nullptr);
    return utils::Result<mcp::CallToolResult>(mcp::CallToolResult::Text(utils::DumpJson(r.arguments)));
  });
  // Passes a request straight to HandleHTTP, without a socket or the server's token check. The
  // Accept header is needed, since a request that doesn't accept JSON is turned away.
  auto call = [&](const std::string& body) {
    host::Request r;
    r.method = "POST";
    r.headers.Set("Accept", "application/json");
    r.body = body;
    host::ResponseWriter w;
    reg.HandleHTTP(w, r);
    return w.Body();
  };
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fails"}})"),
            R"({"error":{"code":-32000,"data":null,"message":"backend down"},"id":1,"jsonrpc":"2.0"})"
            "\n");
  // Arguments that are no object are replaced by an empty one before the handler runs: "x" arrives
  // as {}.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":"x"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{}"}]}})"
            "\n");
  // Copying into another registry keeps the order in which the tools were added.
  mcp::ToolRegistry copy;
  reg.RegisterTo(copy);
  EXPECT_EQ(Names(copy.Tools()), (std::vector<std::string>{"fails", "echo"}));
}

// One tool table answers for session servers and plain registries; only
// the call's looseness and codes differ. Both keep the first of two tools
// of one name and report the second.
TEST(ToolDispatchTest, TheTwoDialectsShareTheTable) {
  using D = mcp::ToolDispatch::Dialect;
  // Both tables get the same tools in the loop below, so differences in their answers come from
  // the dialect alone.
  mcp::ToolDispatch session(D::kSessionServer, "s", "2"), plain(D::kPlainRegistry, "p", "1");
  for (auto* t : {&session, &plain}) {
    EXPECT_TRUE(t->UniqueNames());
    t->AddTool({"echo", "first", {}}, [](const mcp::CallContext&, const mcp::CallToolRequest& r) {
      if (r.arguments.contains("fail")) return utils::Result<mcp::CallToolResult>(utils::Fail("down"));
      return utils::Result<mcp::CallToolResult>(mcp::CallToolResult::Text(utils::DumpJson(r.arguments)));
    });
    // The null handler must not replace the first one: the calls further down still reach the
    // working "echo".
    t->AddTool({"echo", "second", {}}, nullptr);
    ASSERT_EQ(t->Tools().size(), 1u);
    EXPECT_EQ(t->Tools()[0].description, "first");
    // AddTool itself reports nothing; the clash is kept and comes out when UniqueNames is asked,
    // which is how the server can refuse to be built.
    EXPECT_EQ(t->UniqueNames().error().What(), "tool \"echo\" is registered twice");
  }
  // The id is passed as raw JSON text. Without params there is no version to confirm, and the
  // answer falls back to 2024-11-05.
  EXPECT_EQ(*session.Answer("initialize", Json(), "1", {}),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"name":"s","version":"2"}}})");
  // The plain dialect gives no answer to ping, so a holder of the table that serves ping must
  // answer it itself.
  EXPECT_FALSE(plain.Answer("ping", Json(), "1", {}));

  // The session dialect passes [1] on as it is, and the plain one replaces it with {}. A name of 7
  // is invalid params in one and an unknown tool with an empty name in the other. A handler's
  // failure is -32603 against -32000.
  struct Case {
    const char* params;
    const char* session_answer;
    const char* plain_answer;
  } cases[] = {
      {R"({"name":"echo","arguments":[1]})", R"("result":{"content":[{"type":"text","text":"[1]"}]})",
       R"("result":{"content":[{"type":"text","text":"{}"}]})"},
      {R"({"name":7})", R"("error":{"code":-32602,"data":null,"message":"Invalid params"})",
       R"("error":{"code":-32602,"data":null,"message":"Unknown tool: "})"},
      {R"({"name":"nope"})", R"("error":{"code":-32602,"data":null,"message":"Unknown tool: nope"})",
       R"("error":{"code":-32602,"data":null,"message":"Unknown tool: nope"})"},
      {R"({"name":"echo","arguments":{"fail":1}})", R"("error":{"code":-32603,"data":null,"message":"down"})",
       R"("error":{"code":-32000,"data":null,"message":"down"})"},
      {"[]", R"("error":{"code":-32602,"data":null,"message":"Invalid params"})",
       R"("error":{"code":-32602,"data":null,"message":"Invalid params"})"},
  };
  for (const auto& c : cases) {
    auto params = utils::ParseJson(c.params).value();
    // Only the part after the envelope is searched for, so one expected text does for the whole
    // answer.
    EXPECT_NE(session.Answer("tools/call", params, "1", {})->find(c.session_answer), std::string::npos) << c.params;
    EXPECT_NE(plain.Answer("tools/call", params, "1", {})->find(c.plain_answer), std::string::npos) << c.params;
  }
}

TEST(JsonRpcTest, RawMembersAndIds) {
  // Built to mislead a simple search: an inner "id" comes before the outer one, blanks surround
  // the colon, and strings hold closing brackets.
  std::string text = R"( {"a":{"id":1},"id" : -12.50e3 , "b":"}","id2":[1,{"x":"]"}]} )";
  // The number comes back as written, "-12.50e3" and not -12500, which is what lets answers repeat
  // an id exactly.
  EXPECT_EQ(mcp::jsonrpc::MemberText(text, "id").value(), "-12.50e3");
  EXPECT_EQ(mcp::jsonrpc::MemberText(text, "id2").value(), R"([1,{"x":"]"}])");
  // "x" exists only inside a nested object, and only members of the outermost one count.
  EXPECT_FALSE(mcp::jsonrpc::MemberText(text, "x"));
  auto elems = mcp::jsonrpc::ElementTexts(R"([ {"id":1} , 2,"x,]" ])");
  ASSERT_EQ(elems.size(), 3u);
  // The comma and bracket inside the string neither split the element nor end the list.
  EXPECT_EQ(elems[2], R"("x,]")");
}

TEST_F(MCPServerTest, AFaultInOneCallIsThatCallsOnly) {
  auto deps = Deps();
  Group(deps, "workflow").rows =
      Rows({{{"workflow_get", "", {}}, [](const mcp::CallContext&, const mcp::CallToolRequest& req) {
               // Throws the caller's own text, so the test decides what the server has to log.
               if (req.arguments.contains("boom")) throw std::runtime_error(req.arguments["boom"].get<std::string>());
               return utils::Result<mcp::CallToolResult>(mcp::CallToolResult::Text("fine"));
             }}});
  StartServer(deps);
  auto boom = [&](const std::string& text) {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", "workflow_get"}, {"arguments", {{"boom", text}}}}}};
    auto res = Http("POST", "/http/workflow", call.dump());
    // A thrown exception becomes a plain 500 whose body says nothing about the cause; that goes to
    // the log only.
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "Internal Server Error\n");
  };
  boom("bad state");
  // A caller's text inside an exception is cut and escaped: it can neither
  // flood the log nor forge a line of its own.
  boom(std::string(60000, 'x') + "\nFORGED line");
  // The server goes on serving the same tool after two exceptions.
  EXPECT_EQ(Text(Call("workflow", "workflow_get", Json::object())), "fine");
  auto log = utils::ReadFile(home.AppDir() / "mcp_builtin.log").value();
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  auto cut = log.find("PANIC: \"xxx");
  ASSERT_NE(cut, std::string::npos);
  // From the match up to the end of its line. The 60,000 characters must have shrunk to at most
  // 300, with the closing quote and dots showing the cut.
  const std::string cutLine = log.substr(cut, log.find('\n', cut) - cut);
  EXPECT_LE(cutLine.size(), 300u);
  EXPECT_TRUE(cutLine.ends_with("\"...")) << cutLine;
  // A short message is logged whole: the closing quote is followed directly by the line's end,
  // without dots.
  auto panic = log.find("PANIC: \"bad state\"\n");
  ASSERT_NE(panic, std::string::npos);
  // A stack trace follows: one frame a line, each with its address.
  std::regex frame(R"(^.*\[0x[0-9a-f]+\]$)");
  // Reads from the first fault to the end of the log and counts the lines that end in an address
  // like [0x1f]. At least three are asked for, as the depth of a stack depends on the build.
  std::istringstream rest(log.substr(panic));
  std::string line;
  int frames = 0;
  while (std::getline(rest, line)) frames += std::regex_match(line, frame);
  EXPECT_GE(frames, 3) << log.substr(panic);
}

// A long poll (60 s), a step wait (30 s) and a step edit (30 s) nobody
// answers must not hold shut-down.
TEST_F(MCPServerTest, StopWakesLongWaitsOfTools) {
  StartServer();
  coordinator->RegisterTaskSession("t1", nullptr);
  // Atomic, because the handlers that publish run on the server's threads.
  std::atomic<int> published{0};
  for (const char* topic : {"mcp:debug_step", "mcp:update_task_step"})
    bus.Subscribe(topic, [&](const Json&) { ++published; });
  // The second and third call each publish one event on the topics above. The long poll publishes
  // on neither, so it can't be counted.
  const std::pair<std::string, Json> calls[] = {
      {"/http/task_debug",
       {{"name", "task_debug_get_events"}, {"arguments", {{"task_id", "t1"}, {"wait_seconds", 60}}}}},
      {"/http/task_debug", {{"name", "task_debug_step"}, {"arguments", {{"task_id", "t1"}}}}},
      {"/http/task",
       {{"name", "task_update_step"},
        {"arguments", {{"task_id", "t1"}, {"target_step_id", "s1"}, {"step_data", R"({"a":1})"}}}}},
  };
  std::vector<std::thread> callers;
  for (const auto& [path, params] : calls) {
    callers.emplace_back([this, path, params] {
      // Built by hand because the fixture's RawHttp expects an answer and gives up after 40
      // seconds. These requests are meant to be cut off, and 90 seconds outlasts the longest wait
      // of 60, so the client never ends one first.
      utils::HttpRequest req;
      req.method = "POST";
      req.url = Url(path);
      req.headers = {Auth()};
      req.body = utils::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}});
      req.use_env_proxy = false;
      req.timeout = std::chrono::seconds(90);
      (void)utils::HttpDo(req);  // cut off by the stop
    });
  }
  // Two events mean that the step and the edit are inside their handlers and waiting. Stopping
  // sooner might only refuse connections.
  ASSERT_TRUE(Eventually([&] { return published == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the long poll is waiting by now

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Stop());
  // Part of the measured time, since the destructor is what waits for the handlers.
  server.reset();  // waits for the handlers
  // Five seconds is far below the shortest wait of 30, so a wait that merely ran out can't pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (auto& t : callers) t.join();
}

TEST_F(MCPServerTest, StopIsSafeAnyTimeAndAPortInUseIsReported) {
  auto s = mcp::BuiltinMCPServer::New(Deps());
  ASSERT_TRUE(s);
  // Stopping a server that was never started succeeds.
  EXPECT_TRUE((*s)->Stop());
  StartServer();
  auto second = mcp::BuiltinMCPServer::New(Deps());
  ASSERT_TRUE(second);
  std::string addr = ":" + std::to_string(server->Port());
  // The port is held by the running server, so listening fails. The error repeats the address as
  // it was given, here without a host.
  auto r = (*second)->Start(addr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("listen on " + addr + ": ")) << r.error().What();
  EXPECT_TRUE(server->Stop());
  // A second stop finds nothing left to do and succeeds too.
  EXPECT_TRUE(server->Stop());
}

TEST_F(MCPServerTest, ALogThatCannotBeOpenedFailsConstruction) {
  auto deps = Deps();
  // The parent folder is absent as well, so the log can't be created there. The error comes from
  // New, before a port is opened.
  deps.config_dir = home.path() / "missing" / "dir";
  auto s = mcp::BuiltinMCPServer::New(deps);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().What().starts_with("failed to open mcp log file: ")) << s.error().What();
}

TEST(MCPLogTest, SecretsAreMasked) {
  // Values are masked in JSON, query, header and link form, and the text around them stays:
  // "shareKey=s3cr3t&x=1" keeps its "&x=1". A name that merely contains "Tokens", such as
  // maxTokens, is left alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(download {"share_key":"abc123","task_id":"t1"})", R"(download {"share_key":"***","task_id":"t1"})"},
      {"shareKey=s3cr3t&x=1", "shareKey=***&x=1"},
      {"Authorization: Bearer eyJhbGciOi", "Authorization: ***"},
      {"call with Bearer abc.def", "call with Bearer ***"},
      {R"({"apiKey": "sk-1", "password":"p"})", R"({"apiKey": "***", "password":"***"})"},
      {"velkhub://token/abcdef", "velkhub://token/***"},
      {"maxTokens: 1000, task_id=t1", "maxTokens: 1000, task_id=t1"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::RedactSecrets(c.in), c.out) << c.in;

  testsupport::TempDir dir;
  auto log = mcp::MCPLog::Open(dir.path(), false);
  ASSERT_TRUE(log);
  (*log)->Logf("[TaskTools] market get %s", R"({"share_key":"k-1"})");
  auto text = utils::ReadFile(dir.path() / "mcp_builtin.log").value();
  // The pattern covers the whole file, so it holds exactly one line: prefix, date and time, the
  // source file and line that called Logf, then the message with its key masked.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\[MCP-BUILTIN\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d server_test\.cpp:\d+: )"
                                        R"(\[TaskTools\] market get \{"share_key":"\*\*\*"\}\n)")))
      << text;
}

// Refusals are logged with what the caller sent; the file stays bounded
// whatever arrives, and private.
TEST(MCPLogTest, TheLogRotatesAtItsLimit) {
  testsupport::TempDir dir;
  auto log = mcp::MCPLog::Open(dir.path(), false);
  ASSERT_TRUE(log);
  // One line of 1,048,576 characters, written twelve times, makes a little over 12 MiB: enough to
  // go past the limit.
  const std::string path(1 << 20, 'p');
  for (int i = 0; i < 12; ++i) (*log)->Logf("refused %s", path);
  const auto file = dir.path() / "mcp_builtin.log";
  EXPECT_LE(std::filesystem::file_size(file), host::kAppLogLimit);
  // The rotated file may stop short of the limit, because a line that no longer fits goes whole
  // into the next file. Lines are just over 1 MiB, so a margin of 2 MiB is enough.
  EXPECT_GE(std::filesystem::file_size(dir.path() / "mcp_builtin.log.1"), host::kAppLogLimit - (2u << 20));
  // The file made by the rotation must be owner-only too, which is mode 0600, not just the first
  // one.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace mcptest
