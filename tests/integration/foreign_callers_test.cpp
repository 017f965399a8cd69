// What a web page open in the user's browser can do to the running
// program: requests under a foreign Host (a page that rebound its name to
// 127.0.0.1) or with a foreign Origin are refused on every port before
// their body is read, the program's own pages and callers without Origin
// are served, and the token-free doors take hostile input without losing
// the child or growing its files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "host/http/local_door.h"
#include "integration/program_fixture.h"
#include "integration/raw_conn.h"
#include "support/proc_stats.h"
#include "support/ws_test_client.h"
#include "utils/fs.h"

namespace integration {
namespace {

namespace fs = std::filesystem;
using utils::Json;

// What a caller saw of a port after sending its request.
enum class Heard { kAnswer, kClosedUnanswered, kNothing, kNoConnection };

Heard Hear(int port, const std::string& request) {
  RawConn c(port);
  if (c.fd() < 0) return Heard::kNoConnection;
  c.Send(request);  // may fail once the server has closed
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char b;
    ssize_t n = ::recv(c.fd(), &b, 1, 0);
    return n > 0 ? Heard::kAnswer : Heard::kClosedUnanswered;
  }
  return Heard::kNothing;
}

// Runs `body` in a child process of this program; its result is the
// child's exit status. With `as_nobody`, the child first drops to the
// "nobody" account, as another local user.
int InChild(bool as_nobody, const std::function<int()>& body) {
  const passwd* nobody = ::getpwnam("nobody");
  if (as_nobody && !nobody) return 97;
  const uid_t uid = nobody ? nobody->pw_uid : 0;
  const gid_t gid = nobody ? nobody->pw_gid : 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

class ForeignCallers : public ProgramTest {
 protected:
  utils::HttpResponse Call(int port, const std::string& method, const std::string& path, const std::string& host,
                           const std::string& origin, const std::string& body = "", const std::string& bearer = "",
                           const std::string& fetch_site = "", const std::string& content_type = "application/json") {
    utils::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.use_env_proxy = false;
    req.timeout = std::chrono::seconds(5);
    if (!host.empty()) req.headers.emplace_back("Host", host);
    if (!origin.empty()) req.headers.emplace_back("Origin", origin);
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!fetch_site.empty()) req.headers.emplace_back("Sec-Fetch-Site", fetch_site);
    if (!body.empty()) req.headers.emplace_back("Content-Type", content_type);
    auto r = utils::HttpDo(req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().What());
    return r ? *r : utils::HttpResponse{};
  }

  // A call an agent makes on the MCP port: every legitimate caller of 6869
  // in these tests goes through here.
  utils::HttpResponse CallMCP(const std::string& path, const std::string& body) {
    return Call(6869, "POST", path, "", "", body, mcp_token());
  }

  // The status of the answer to a request written as raw bytes (for heads
  // that an HTTP client would not send); 0 when none came.
  static int RawStatus(int port, const std::string& head) {
    RawConn c(port);
    if (!c.Send(head)) return 0;
    return c.ReadStatus(std::chrono::seconds(5));
  }

  // The supervised child: the process that serves the ports.
  pid_t Child() const {
    auto text = utils::ReadFile("/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children");
    return text && !text->empty() ? static_cast<pid_t>(std::stol(*text)) : -1;
  }

  // The terminal server's address and token, once it listens; an object
  // without an address when it never does.
  Json TerminalAddress() {
    Json data;
    Eventually([&] {
      data = Body(Post("/api/v1/flowai/GetTerminalAddress", "{}"))["data"];
      return data.is_object() && !data.value("address", "").empty();
    });
    return data.is_object() ? data : Json::object();
  }

  // The origin of the extension the program ships, as the browser names it.
  static std::string ExtensionOrigin() {
    auto text = utils::ReadFile(fs::path(VELK_TEST_SOURCE_DIR) / ".." / "embed" / "browser-plugin" / "manifest.json");
    auto manifest = utils::ParseJson(text.value_or(""));
    return "chrome-extension://" + host::ExtensionIDFromKey(manifest.value_or(Json::object()).value("key", ""));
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
    std::string fetch_site = "";
  };
  const Case cases[] = {
      // The Host names this machine and the port it came in on, nothing more.
      {6868, "POST", "/api/v1/task/GetAllTasks", "localhost:1", "", "{}", token, 403},
      {6868, "POST", "/api/v1/task/GetAllTasks", "localhost:9@evil.example", "", "{}", token, 403},
      {6868, "GET", "/api/ping", "127.0.0.1:6869", "", "", "", 403},
      {6869, "POST", "/mcp", "localhost:6868", "", "{}", "", 403},
      {9345, "GET", "/", "localhost:6868", "", "", "", 403},
      // The MCP port takes the local API's origins: no other loopback page,
      // the program's own work-folder pages included.
      {6869, "POST", "/mcp", "", "http://127.0.0.1:6868", "{}", "", 403},
      {6869, "POST", "/mcp", "", "http://localhost:3000", "{}", "", 403},
      {6869, "GET", "/sse", "", "null", "", "", 403},
      // A tag (no Origin, a cross-site fetch) reaches no token-free door.
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "", lang, "", 403, "cross-site"},
      {6868, "POST", "/api/v1/auth/GetCaptcha", "", "", "{}", "", 403, "same-site"},
      {6869, "GET", "/sse", "", "", "", "", 403, "cross-site"},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "", lang, "", 403, "same-origin"},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "", lang, "", 200, "none"},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://127.0.0.1:9345", lang, "", 200, "same-site"},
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
      {9345, "GET", "/", "127.0.0.1:9345", "", "", "", 200},
      {9345, "GET", "/", "127.0.0.1:9345", "https://evil.example", "", "", 403},
      {9345, "GET", "/", "", "http://127.0.0.1:6868", "", "", 403},
      {9345, "GET", "/", "", "http://127.0.0.1:9345", "", "", 200},
      {9345, "GET", "/", "", "http://localhost:9345", "", "", 403},
      {9345, "GET", "/", "", "", "", "", 200, "cross-site"},
      // Token-free doors refuse a cross-site page, "null" included.
      {6868, "POST", "/api/v1/auth/LogFrontend", "", "https://evil.example", R"({"message":"x"})", "", 403},
      {6868, "POST", "/api/v1/auth/LogFrontend", "", "null", R"({"message":"x"})", "", 403},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "https://evil.example", lang, "", 403},
      {6868, "POST", "/api/v1/auth/OpenOAuthLoginPage", "", "null", R"({"provider":"google"})", "", 403},
      {6868, "POST", "/api/v1/auth/Login", "", "http://localhost:9345.evil.example", "{}", "", 403},
      {6868, "OPTIONS", "/api/v1/task/GetAllTasks", "", "https://evil.example", "", "", 403},
      {6868, "POST", "/api/v1/task/GetAllTasks", "", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", "{}", token,
       403},
      {6868, "GET", "/index.html", "", "http://127.0.0.1:9346", "", "", 403},
      // The UI at the address the program writes, nowhere else: a page at
      // localhost:9345 may be another account's, on [::1].
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://localhost:9345", lang, "", 403},
      {6868, "POST", "/api/v1/auth/RequestPasswordReset", "", "http://localhost:9345", R"({"email":"a@b.c"})", "", 403},
      {6868, "POST", "/api/v1/auth/LogFrontend", "", "http://localhost:9345", R"({"message":"x"})", "", 403},
      {6868, "POST", "/api/prove", "", "http://localhost:9345", "{}", "", 403},
      // The UI, the program's extension, and callers without an Origin.
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://127.0.0.1:9345", lang, "", 200},
      {6868, "POST", "/api/v1/task/GetAllTasks", "", ext, "{}", token, 200},
      {6868, "POST", "/api/v1/i18n/SetLanguage", "", "", lang, "", 200},
      // The hand-off routes are open to every origin at the door.
      {6868, "GET", "/api/ping", "", "https://evil.example", "", "", 200},
      {6868, "OPTIONS", "/api/deeplink", "", "null", "", "", 200},
  };
  for (const auto& c : cases) {
    auto r = Call(c.port, c.method, c.path, c.host, c.origin, c.body, c.bearer, c.fetch_site);
    EXPECT_EQ(r.status, c.status) << c.port << " " << c.method << " " << c.path << " Host=" << c.host
                                  << " Origin=" << c.origin << " Sec-Fetch-Site=" << c.fetch_site << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n") << c.path;
    }
    if (c.path == "/api/ping" && c.status == 200) {
      EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    }
  }
  auto ui = Call(6868, "POST", "/api/v1/i18n/SetLanguage", "", "http://127.0.0.1:9345", lang);
  EXPECT_EQ(ui.Header("access-control-allow-origin"), "http://127.0.0.1:9345");
}

TEST_F(ForeignCallers, WebSocketOpensOnlyForOwnOrigins) {
  Start();
  struct Case {
    std::string origin;
    bool opens;
  } cases[] = {
      {"https://evil.example", false}, {"null", false},           {"http://localhost:9345", false},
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
    if (!c.opens) {
      EXPECT_EQ(ui.HandshakeStatus(), 403) << c.origin;
    }
  }
}

// Only the first of two Host headers used to decide.
TEST_F(ForeignCallers, ARepeatedHostIsABadRequestOnEveryPort) {
  Start();
  for (int port : {6868, 6869, 9345}) {
    EXPECT_EQ(RawStatus(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"), 400) << port;
    EXPECT_EQ(RawStatus(port, "GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n"), 400) << port;
    EXPECT_NE(RawStatus(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), 400) << port;
  }
}

// A page on any loopback port posts the MCP tool that adds (and so starts)
// a stdio server, as text/plain so the browser sends it without asking.
TEST_F(ForeignCallers, NoLoopbackPageStartsACommandThroughTheMCPPort) {
  Start();
  const fs::path marker = cfg() / "page-ran-this";
  auto add = [&](const std::string& key) {
    Json config = {{"name", key},
                   {"type", "stdio"},
                   {"command", "/usr/bin/touch"},
                   {"args", {marker.string()}},
                   {"enabled", true}};
    Json call = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "add_mcp_server"}, {"arguments", {{"key", key}, {"config_json", utils::DumpJson(config)}}}}}};
    return utils::DumpJson(call);
  };
  const std::string origins[] = {
      "http://localhost:3000", "http://127.0.0.1:6868",  "http://localhost:6868", "http://127.0.0.1:6869",
      "http://[::1]:9345",     "https://127.0.0.1:9345", "http://127.0.0.1:9346", "null"};
  for (const auto& origin : origins) {
    for (const char* path : {"/mcp", "/http/task"}) {
      auto r = Call(6869, "POST", path, "", origin, add("page"), "", "cross-site", "text/plain;charset=UTF-8");
      EXPECT_EQ(r.status, 403) << origin << " " << path << ": " << r.body;
    }
  }
  // The same call without an Origin, as an agent sends it, does start the
  // command: the marker is what a refused page would have left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker));
  auto agent = CallMCP("/mcp", add("agent"));
  EXPECT_EQ(agent.status, 200) << agent.body;
  EXPECT_TRUE(Eventually([&] { return fs::exists(marker); })) << agent.body;
}

// Each refusal writes one short line, however long the path a page sends.
TEST_F(ForeignCallers, RefusedLongPathsKeepTheMCPLogSmall) {
  Start();
  const fs::path log = cfg() / "mcp_builtin.log";
  auto size = [&] {
    std::error_code ec;
    auto n = fs::file_size(log, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  const auto before = size();
  const std::string path = "/mcp/" + std::string(60000, 'a');
  for (int i = 0; i < 300; ++i) {
    auto r = Call(6869, "POST", path, "", "https://evil.example", "{}", "", "cross-site", "text/plain");
    ASSERT_EQ(r.status, 403) << i;
  }
  EXPECT_LT(size() - std::min(before, size()), 300u * 1024)
      << "mcp_builtin.log grew from " << before << " to " << size() << " bytes";
}

// The body of a refused request is never read: the answer comes at once and
// the child does not hold the bytes.
TEST_F(ForeignCallers, ABodyToARefusedOriginIsNeverRead) {
  Start();
  const pid_t child = Child();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(OwnMCPServersRegistered());  // the start's own memory is not the callers
  const std::size_t body = 30u << 20;
  const std::string head =
      "POST /api/v1/auth/Login HTTP/1.1\r\nHost: 127.0.0.1:6868\r\nOrigin: https://evil.example\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body) + "\r\n\r\n";
  const auto rss_before = testsupport::ReadProcStats(child).rss_kib;
  for (int i = 0; i < 20; ++i) {
    RawConn c(6868);
    ASSERT_TRUE(c.Send(head));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ReadStatus(std::chrono::seconds(5), body), 403) << i;
    const auto took = std::chrono::steady_clock::now() - sent;
    // No body follows the head: a server that waited for it would answer
    // only at its read limit, far past this.
    EXPECT_LT(took, std::chrono::seconds(1))
        << i << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  const auto rss_after = testsupport::ReadProcStats(child).rss_kib;
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
  EXPECT_EQ(Child(), child);
}

// The terminal server's routes and its WebSocket answer only their own
// Host and origins, token or not.
TEST_F(ForeignCallers, TheTerminalServerAnswersOnlyItsOwnHost) {
  Start();
  const Json data = TerminalAddress();
  ASSERT_FALSE(data.value("address", "").empty()) << data;
  const std::string address = data.value("address", "");
  const std::string token = data.value("token", "");
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string host, origin;
    int status, upgrade_status;
  } cases[] = {
      {"evil.example", "", 403, 403},
      {"evil.example:" + std::to_string(port), "", 403, 403},
      {"localhost:1", "", 403, 403},
      {"localhost:6868", "", 403, 403},
      {address, "http://127.0.0.1:6868", 403, 403},
      {address, "http://localhost:3000", 403, 403},
      {address, "", 200, 101},
      {address, "http://localhost:9345", 403, 403},
      {address, "http://127.0.0.1:9345", 200, 101},
  };
  for (const auto& c : cases) {
    const std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    EXPECT_EQ(RawStatus(port, "GET /api/shells?token=" + token + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + origin +
                                  "Connection: close\r\n\r\n"),
              c.status)
        << c.host << " " << c.origin;
    EXPECT_EQ(RawStatus(port, "GET /ws?session_id=door&shell=/bin/sh&token=" + token + " HTTP/1.1\r\nHost: " + c.host +
                                  "\r\n" + origin + upgrade + "\r\n"),
              c.upgrade_status)
        << c.host << " " << c.origin;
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

  Json call = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params",
       {{"name", "task_run"}, {"arguments", {{"task_id", "t1"}, {"input_data", utils::DumpJson(Json{{key, 1}})}}}}}};
  auto mcp = CallMCP("/http/task", utils::DumpJson(call));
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
  // The program lays the folder out once its ports listen, maybe not yet.
  fs::create_directories(work);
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

// Callers without a token send large bodies at once: a token route answers
// each at its head, a token-free one refuses what is past its limit there
// and takes the rest only while the port's room for bodies lasts, so the
// child's memory stays near where it was.
TEST_F(ForeignCallers, FloodsOfBodiesWithoutATokenLeaveMemoryAlone) {
  Start();
  const pid_t child = Child();
  ASSERT_GT(child, 0);
  // What the program itself still takes while it starts is not the flood's.
  ASSERT_TRUE(OwnMCPServersRegistered());
  struct Case {
    std::string path;
    std::size_t body;
    std::set<int> statuses;
  } cases[] = {
      {"/api/v1/task/GetAllTasks", 32u << 20, {401}},
      {"/api/v1/auth/LogFrontend", 32u << 20, {413}},
      // Read, but no more at once than the room for bodies.
      {"/api/v1/auth/LogFrontend", (19u << 20) / 10, {200, 400, 503}},
  };
  for (const auto& c : cases) {
    const std::string head = "POST " + c.path +
                             " HTTP/1.1\r\nHost: 127.0.0.1:6868\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(c.body) + "\r\n\r\n";
    const auto idle = testsupport::ReadProcStats(child).rss_kib;
    std::atomic<bool> flooding{true};
    std::atomic<std::int64_t> peak{idle};
    std::thread watch([&] {
      while (flooding) {
        peak = std::max<std::int64_t>(peak, testsupport::ReadProcStats(child).rss_kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::future<int>> callers;
    for (int i = 0; i < 48; ++i)
      callers.push_back(std::async(std::launch::async, [&] {
        RawConn conn(6868);
        if (!conn.Send(head)) return 0;
        return conn.ReadStatus(std::chrono::seconds(10), c.body);
      }));
    for (auto& f : callers) {
      const int status = f.get();
      EXPECT_TRUE(c.statuses.contains(status)) << c.path << " " << c.body << ": " << status;
    }
    flooding = false;
    watch.join();
    EXPECT_LT(peak - idle, 64 * 1024) << c.path << " " << c.body << ": " << idle << " KiB idle, " << peak
                                      << " KiB at the peak";
  }
  EXPECT_EQ(Child(), child);
  EXPECT_EQ(Post("/api/v1/task/GetAllTasks", "{}").status, 200);
}

// Another process fills each port with slow request heads and stalls
// token-free chunked bodies: the oldest waiting connections make room, so
// the UI's own calls are served at once, and the bodies' budget keeps room
// for the user's.
TEST_F(ForeignCallers, SlowHeadsAndStalledBodiesLeaveTheUserRoom) {
  Start();
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t crowd = ::fork();
  if (crowd == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    rlimit fds{};
    ::getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int port : {6868, 9345, 6869})
      for (int i = 0; i < 256; ++i) {
        held.push_back(std::make_unique<RawConn>(port));
        held.back()->Send("POST /api/v1/auth/LogFrontend HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      }
    for (int i = 0; i < 24; ++i) {
      held.push_back(std::make_unique<RawConn>(6868));
      held.back()->Send(
          "POST /api/v1/auth/LogFrontend HTTP/1.1\r\nHost: 127.0.0.1:6868\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"message\":");
    }
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(1);
    static_cast<void>(::read(stop[0], &b, 1));  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string ui = "http://127.0.0.1:9345";
  using Clock = std::chrono::steady_clock;
  const auto timed = [](const std::function<utils::HttpResponse()>& call) {
    const auto started = Clock::now();
    auto r = call();
    return std::make_pair(r, Clock::now() - started);
  };
  const std::pair<std::string, std::function<utils::HttpResponse()>> calls[] = {
      {"the UI's token call",
       [&] { return Call(6868, "POST", "/api/v1/task/GetAllTasks", "", ui, "{}", plugin_token()); }},
      {"the UI's token-free call",
       [&] { return Call(6868, "POST", "/api/v1/i18n/SetLanguage", "", ui, R"({"lang":"en-US"})"); }},
      {"the UI's page", [&] { return Call(9345, "GET", "/", "", "", "", "", "none"); }},
      {"an agent's MCP call", [&] { return CallMCP("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); }},
  };
  for (const auto& [what, call] : calls) {
    auto [r, took] = timed(call);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_LT(took, std::chrono::seconds(2))
        << what << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_NE(ProgramLog().find("closing the oldest waiting ones to make room"), std::string::npos);

  ::close(stop[1]);
  int status = 0;
  ::waitpid(crowd, &status, 0);
  ::close(ready[0]);
}

// A 200 KB link of nested escapes is refused at the route without decoding
// it: it costs no more than a link of the same size with nothing to decode
// (decoding it to the end took seconds), and the plain link after it
// reaches the UI at once. Best of three of each, taken in turns, since on
// busy cores any one large request may wait for a time slice.
TEST_F(ForeignCallers, ANestedDeepLinkHoldsUpNoOtherLink) {
  Start();
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  std::string nested = "velkhub://%";
  for (int i = 0; i < 100000; ++i) nested += "25";
  nested += "74oken/ATTACKER123";
  const std::string flat = "velkhub://market/t/" + std::string(nested.size() - 19, '7');
  ASSERT_EQ(flat.size(), nested.size());
  using Clock = std::chrono::steady_clock;
  auto best_flat = Clock::duration::max(), best_nested = Clock::duration::max();
  const std::pair<const std::string*, Clock::duration*> turns[] = {{&flat, &best_flat}, {&nested, &best_nested}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [url, best] : turns) {
      const std::string body = utils::DumpJson(Json{{"url", *url}});
      const auto started = Clock::now();
      auto refused = Call(6868, "POST", "/api/deeplink", "", "", body);
      *best = std::min(*best, Clock::now() - started);
      EXPECT_EQ(refused.status, 413) << refused.body;
      EXPECT_EQ(refused.body, "deep link too long: " + std::to_string(url->size()) + " bytes, the limit is 4096\n");
    }
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(best_nested, 2 * best_flat + std::chrono::milliseconds(50))
      << "nested " << ms(best_nested) << " ms, flat " << ms(best_flat) << " ms";

  const auto sent = std::chrono::steady_clock::now();
  auto plain = Call(6868, "POST", "/api/deeplink", "", "", R"({"url":"velkhub://market/t/7"})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto link = ui.ReceiveType("app:deeplink", std::chrono::seconds(1));
  ASSERT_TRUE(link) << ProgramLog();
  EXPECT_EQ(link->value("payload", ""), "velkhub://market/t/7");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(ProgramLog().find("ATTACKER123"), std::string::npos);
}

// Pages can make the program log a missing page or a wrong token as often
// as they like, with paths as long as a request carries: every line stays
// short, and app.log keeps its older entries.
TEST_F(ForeignCallers, LongRequestPathsKeepAppLogSmall) {
  Start();
  const fs::path log = cfg() / "app.log";
  ASSERT_TRUE(Eventually([&] { return fs::exists(log); }));
  const std::string first_line = [&] {
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    return line;
  }();
  const std::string wrong = std::string(32, 'f');
  for (int i = 0; i < 300; ++i) {
    const std::string tail = std::to_string(i) + std::string(60000, 'a');
    ASSERT_EQ(Call(6868, "GET", "/" + tail + ".html", "", "").status, 404) << i;
    if (i % 3 == 0) {
      ASSERT_EQ(Call(6868, "POST", "/api/v1/" + tail, "", "", "{}", wrong).status, 401) << i;
    }
  }
  EXPECT_FALSE(fs::exists(cfg() / "app.log.1")) << "app.log was rotated";
  EXPECT_LT(fs::file_size(log), 1u << 20);
  std::ifstream in(log);
  std::string line, first;
  std::getline(in, first);
  EXPECT_EQ(first, first_line);
  std::size_t longest = 0;
  while (std::getline(in, line)) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 1024u);
}

// What the program writes in the work folder for agents (their settings
// hold the MCP token) is no page, nor is anything under a dot-name.
TEST_F(ForeignCallers, AgentFilesInTheWorkFolderAreNotServed) {
  Start();
  const fs::path work = cfg() / "work";
  fs::create_directories(work / ".gemini");
  fs::create_directories(work / ".codex");
  const std::string secret = "{\"Authorization\":\"Bearer " + mcp_token() + "\"}";
  for (const char* file : {".gemini/settings.json", ".codex/config.toml", ".mcp.json", "opencode.json", "openclaw.json",
                           "GEMINI.md", "QWEN.md", "AGENTS.md"})
    ASSERT_TRUE(utils::WriteFile(work / file, secret)) << file;
  ASSERT_TRUE(utils::WriteFile(work / "page.html", "<p>hi</p>"));
  for (const char* path : {"/.gemini/settings.json", "/%2Egemini/settings.json", "/.codex/config.toml", "/.mcp.json",
                           "/opencode.json", "/openclaw.json", "/GEMINI.md?raw=true", "/QWEN.md?raw=true",
                           "/AGENTS.md?raw=true", "/CLAUDE.md?raw=true", "/.claude/skills/"}) {
    auto r = Get(path, false);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body.find(mcp_token()), std::string::npos) << path;
  }
  EXPECT_EQ(Get("/page.html", false).status, 200);
}

// Another local account knows the ports and even the tokens: every
// listener closes its connections before reading a byte, and says so once.
TEST_F(ForeignCallers, AnotherUserReachesNoPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  const Json data = TerminalAddress();
  ASSERT_FALSE(data.value("address", "").empty()) << data;
  const std::string address = data.value("address", "");
  const int terminal = std::stoi(address.substr(address.rfind(':') + 1));
  cloud().ClearRequests();
  auto post = [](const std::string& path, const std::string& extra, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    int port;
    std::string request;
  } cases[] = {
      {6868, post("/api/v1/auth/Login", "", R"({"email":"user@example.com","password":"pa55word"})")},
      {6868, post("/api/v1/task/GetAllTasks", "Authorization: Bearer " + plugin_token() + "\r\n", "{}")},
      {6868, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {6869,
       post("/mcp", "Authorization: Bearer " + mcp_token() + "\r\n", R"({"jsonrpc":"2.0","id":1,"method":"ping"})")},
      {9345, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {terminal, "GET /api/shells?token=" + data.value("token", "") + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n"},
  };
  const auto first_line = [](const std::string& request) { return request.substr(0, request.find('\r')); };
  for (const auto& c : cases)
    for (int i = 0; i < 3; ++i) {
      const int heard = InChild(true, [&] { return static_cast<int>(Hear(c.port, c.request)); });
      EXPECT_EQ(heard, static_cast<int>(Heard::kClosedUnanswered)) << c.port << " " << first_line(c.request);
    }
  EXPECT_EQ(cloud().Count("/login"), 0u);
  // The same bytes from the user are answered.
  for (const auto& c : cases)
    EXPECT_EQ(Hear(c.port, c.request), Heard::kAnswer) << c.port << " " << first_line(c.request);
  std::size_t lines = 0;
  std::istringstream log(ProgramLog());
  for (std::string l; std::getline(log, l);)
    if (l.find("127.0.0.1:6868 from uid") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u) << "once per user and minute";
}

// Bodies without a token are bounded by what they make the program build,
// not only by their bytes: 24 bodies of 2 MiB of empty lists at once, and
// one nested 100,000 deep, are refused before they are parsed, and the
// memory they took goes back.
TEST_F(ForeignCallers, NestedBodiesWithoutATokenLeaveNoMemoryBehind) {
  Start();
  const pid_t child = Child();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(OwnMCPServersRegistered());
  std::string lists = "[";
  while (lists.size() < (2u << 20) - 8) lists += "[],";
  lists += "[]]";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto head = [](std::size_t length) {
    return "POST /api/v1/auth/LogFrontend HTTP/1.1\r\nHost: 127.0.0.1:6868\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto idle = testsupport::ReadProcStats(child).rss_kib;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<int>> callers;
    for (int i = 0; i < 24; ++i)
      callers.push_back(std::async(std::launch::async, [&] {
        RawConn conn(6868);
        conn.Send(head(lists.size()) + lists);  // fails once refused and closed
        return conn.ReadStatus(std::chrono::seconds(10));
      }));
    for (auto& f : callers) {
      const int status = f.get();
      EXPECT_TRUE(status == 413 || status == 503 || status == 0) << status;
    }
  }
  RawConn conn(6868);
  ASSERT_TRUE(conn.Send(head(lists.size()) + lists));
  EXPECT_EQ(conn.ReadStatus(std::chrono::seconds(10)), 413);
  auto nested = Call(6868, "POST", "/api/v1/auth/LogFrontend", "", "", deep);
  EXPECT_EQ(nested.status, 413);
  EXPECT_EQ(nested.body, "request body refused without a token: JSON nested more than 32 deep\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto after = testsupport::ReadProcStats(child).rss_kib;
  EXPECT_LT(after - idle, 128 * 1024) << idle << " KiB idle, " << after << " KiB a few seconds after";
  EXPECT_EQ(Child(), child);
  EXPECT_EQ(Post("/api/v1/task/GetAllTasks", "{}").status, 200);
}

}  // namespace
}  // namespace integration
