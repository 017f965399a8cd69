// What a web page open in the user's browser can do to the running
// program: requests under a foreign Host (a page that rebound its name to
// 127.0.0.1) or with a foreign Origin are refused on every port, the
// program's own pages and callers without Origin are served, and the
// token-free doors take hostile input without losing the child.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/http/local_door.h"
#include "integration/program_fixture.h"
#include "support/ws_test_client.h"
#include "utils/fs.h"

namespace integration {
namespace {

namespace fs = std::filesystem;
using utils::Json;

class ForeignCallers : public ProgramTest {
 protected:
  utils::HttpResponse Call(int port, const std::string& method, const std::string& path, const std::string& host,
                           const std::string& origin, const std::string& body = "",
                           const std::string& bearer = "") {
    utils::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.use_env_proxy = false;
    req.timeout = std::chrono::seconds(5);
    if (!host.empty()) req.headers.emplace_back("Host", host);
    if (!origin.empty()) req.headers.emplace_back("Origin", origin);
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = utils::HttpDo(req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().What());
    return r ? *r : utils::HttpResponse{};
  }

  // The supervised child: the process that serves the ports.
  pid_t Child() const {
    auto text = utils::ReadFile("/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children");
    return text && !text->empty() ? static_cast<pid_t>(std::stol(*text)) : -1;
  }

  // The origin of the extension the program ships, as the browser names it.
  static std::string ExtensionOrigin() {
    auto text = utils::ReadFile(fs::path(VELK_TEST_SOURCE_DIR) / ".." / "embed" / "browser-plugin" / "manifest.json");
    auto manifest = utils::ParseJson(text.value_or(""));
    return "chrome-extension://" + service::ExtensionIDFromKey(manifest.value_or(Json::object()).value("key", ""));
  }
};

TEST_F(ForeignCallers, HostAndOriginDecideOnEveryPort) {
  Start();
  const std::string ext = ExtensionOrigin();
  ASSERT_NE(ext, "chrome-extension://");
  const std::string lang = R"({"lang":"en-US"})";
  const std::string token = plugin_token();
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    int port;
    std::string method, path, host, origin, body, bearer;
    long status;
  };
  const Case cases[] = {
      // A rebound name reaches nothing, token or not.
      {6868, "POST", "/api/v1/i18n/SetLanguage", "evil.example:6868", "", lang, "", 403},
      {6868, "POST", "/api/v1/task/GetAllTasks", "evil.example:6868", "", "{}", token, 403},
      {6868, "GET", "/api/ping", "evil.example", "", "", "", 403},
      {6868, "GET", "/index.html", "127.0.0.1.nip.io:6868", "", "", "", 403},
      {9345, "GET", "/", "evil.example:9345", "", "", "", 403},
      {6869, "POST", "/mcp", "evil.example:6869", "", "{}", "", 403},
      // 6869 runs commands: a caller shows the MCP token, which the local
      // token is not.
      {6869, "POST", "/mcp", "", "", list, "", 401},
      {6869, "POST", "/mcp", "", "", list, token, 401},
      {6869, "GET", "/sse/task", "", "", "", "", 401},
      {6869, "POST", "/mcp", "", "", list, mcp_token(), 200},
      // The machine's own names, with and without the port.
      {6868, "POST", "/api/v1/task/GetAllTasks", "localhost:6868", "", "{}", token, 200},
      {6868, "POST", "/api/v1/task/GetAllTasks", "[::1]:6868", "", "{}", token, 200},
      {6868, "POST", "/api/v1/task/GetAllTasks", "127.0.0.1", "", "{}", token, 200},
      {6868, "POST", "/api/v1/task/GetAllTasks", "localhost", "", "{}", token, 200},
      {9345, "GET", "/", "localhost:9345", "", "", "", 200},
      {9345, "GET", "/", "127.0.0.1:9345", "https://evil.example", "", "", 200},
      // Token-free doors refuse a cross-site page, "null" included.
      {6868, "POST", "/api/v1/auth/LogFrontend", "", "https://evil.example", R"({"message":"x"})", "", 403},
      {6868, "POST", "/api/v1/auth/LogFrontend", "", "null", R"({"message":"x"})", "", 403},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "https://evil.example", lang, "", 403},
      {6868, "POST", "/api/v1/auth/OpenOAuthLoginPage", "", "null", R"({"provider":"google"})", "", 403},
      {6868, "POST", "/api/v1/auth/Login", "", "http://localhost:9345.evil.example", "{}", "", 403},
      {6868, "OPTIONS", "/api/v1/task/GetAllTasks", "", "https://evil.example", "", "", 403},
      {6868, "POST", "/api/v1/task/GetAllTasks", "", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", "{}",
       token, 403},
      {6868, "GET", "/index.html", "", "http://127.0.0.1:9346", "", "", 403},
      // The UI under both names, the program's extension, and callers
      // without an Origin.
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://127.0.0.1:9345", lang, "", 200},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://localhost:9345", lang, "", 200},
      {6868, "POST", "/api/v1/task/GetAllTasks", "", ext, "{}", token, 200},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "", lang, "", 200},
      // The hand-off routes are open to every origin at the door.
      {6868, "GET", "/api/ping", "", "https://evil.example", "", "", 200},
      {6868, "OPTIONS", "/api/deeplink", "", "null", "", "", 200},
  };
  for (const auto& c : cases) {
    auto r = Call(c.port, c.method, c.path, c.host, c.origin, c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.port << " " << c.method << " " << c.path << " Host=" << c.host
                                  << " Origin=" << c.origin << ": " << r.body;
    if (c.status == 403) EXPECT_EQ(r.body, "Forbidden\n") << c.path;
    if (c.path == "/api/ping" && c.status == 200) EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  }
  auto ui = Call(6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://localhost:9345", lang);
  EXPECT_EQ(ui.Header("access-control-allow-origin"), "http://localhost:9345");
}

TEST_F(ForeignCallers, WebSocketOpensOnlyForOwnOrigins) {
  Start();
  struct Case {
    std::string origin;
    bool opens;
  } cases[] = {
      {"https://evil.example", false}, {"null", false},         {"http://localhost:9345", true},
      {"http://127.0.0.1:9345", true}, {ExtensionOrigin(), true}, {"", true},
  };
  for (const auto& c : cases) {
    testsupport::WSTestClient ui;
    testsupport::WSDialOptions o;
    o.token = plugin_token();
    o.name = "BrowserFrontend";
    o.origin = c.origin;
    auto r = ui.Connect(6868, o);
    EXPECT_EQ(r.has_value(), c.opens) << c.origin;
    if (!c.opens) EXPECT_EQ(ui.HandshakeStatus(), 403) << c.origin;
  }
}

// 200,000 dots would nest a document as deep, whose copy overflows the
// child's stack; the key path is refused where it enters instead.
TEST_F(ForeignCallers, AnEndlessKeyPathIsRefusedAndTheChildLives) {
  SaveTask(Json{{"taskId", "t1"}, {"title", "t"}, {"steps", Json::array()}});
  Start();
  const pid_t child = Child();
  ASSERT_GT(child, 0);
  const std::string key = std::string(200000, '.');

  Json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params",
                {{"name", "task_run"},
                 {"arguments", {{"task_id", "t1"}, {"input_data", utils::DumpJson(Json{{key, 1}})}}}}}};
  auto mcp = Call(6869, "POST", "/http/task", "", "", utils::DumpJson(call), mcp_token());
  ASSERT_EQ(mcp.status, 200) << ProgramLog();
  auto answer = utils::ParseJson(mcp.body).value_or(Json());
  EXPECT_EQ(answer["result"]["isError"], true) << mcp.body;
  EXPECT_NE(mcp.body.find("key path has 200001 segments, more than the 128 allowed"), std::string::npos) << mcp.body;

  auto route = PostJson("/api/v1/task/RunTaskWithState", {{"taskId", "t1"}, {"initialState", {{key, 1}}}});
  EXPECT_EQ(route["success"], false);
  EXPECT_EQ(route.value("error", ""), "initialState: key path has 200001 segments, more than the 128 allowed");

  EXPECT_EQ(Get("/api/ping", false).status, 200);
  EXPECT_EQ(Child(), child) << "the child was restarted:\n" << ProgramLog();
}

// The work folder is written by agents and served without a token: a FIFO
// must not hold a server thread, nor a huge file be read into memory.
TEST_F(ForeignCallers, WorkPagesServeBoundedRegularFilesOnly) {
  Start();
  const fs::path work = cfg() / "work";
  ASSERT_EQ(::mkfifo((work / "pipe.html").c_str(), 0600), 0);
  {
    std::ofstream big(work / "big.bin");
    big.seekp((256ll << 20));
    big.put('x');  // sparse: one byte past the cap costs no disk
  }
  ASSERT_TRUE(utils::WriteFile(work / "page.html", "<p>hi</p>"));

  const auto started = std::chrono::steady_clock::now();
  auto fifo = Get("/pipe.html", false);
  EXPECT_EQ(fifo.status, 400);
  EXPECT_EQ(fifo.body, "Path is not a regular file\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  auto big = Get("/big.bin", false);
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("File too large"), std::string::npos) << big.body;

  auto page = Get("/page.html", false);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>hi</p>");
  EXPECT_EQ(page.Header("content-length"), "9");
}

}  // namespace
}  // namespace integration
