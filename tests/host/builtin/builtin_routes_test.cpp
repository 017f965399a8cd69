/*
 * Starts a real HTTP server on a loopback port for each test and checks the built-in routes by the
 * bytes they answer. Deps() builds the seams as lambdas that record into calls_ and logs_, Start()
 * hands them to the routes and the server, and Get, Post and Do then send requests to port_.
 * Handlers run on the server's side, so what they record is kept under a mutex. A test must set
 * pages_ and alter its deps before Start(), while the fake answers may change between two
 * requests, since a request returns only with its reply. Files lie in two temporary folders, one
 * served and one outside it, with links from the first into the second.
 */
#include "host/builtin/builtin_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/i18n/i18n.h"
#include "host/builtin/testpage_service.h"
#include "host/http/http_client.h"
#include "host/http/http_server.h"
#include "host/http/local_door.h"
#include "host/http/serve_mux.h"
#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/time.h"

namespace {

namespace fs = std::filesystem;
using host::Request;
using host::ResponseWriter;
using testhttp::Do;
using testhttp::Reply;
using utils::Json;

using testhttp::kAuth;
using testhttp::kPlugin;
// Header strings are raw lines that each end in CRLF, so they can be joined with + and passed on
// as one block, as in kAuth + kJson.
const std::string kJson = "Content-Type: application/json\r\n";
// A manifest key and the origin the browser gives its extension.
const std::string kExtensionKey = "AAAA";
// Chrome derives an extension's id from its manifest key, so this origin belongs to kExtensionKey:
// change one and the other must change with it.
const std::string kExtensionOrigin = "chrome-extension://hajoiamiieihkcebbobooenpljpcckig";

// What the fake seams were asked, and what they answer next.
struct Calls {
  // Guards seen, which the seams fill while the server handles a request. The answers below are
  // read without it, so a test changes them only between requests.
  std::mutex mu;
  std::vector<std::string> seen;
  // Shared by both task seams: one assignment of a failure makes the next send fail, whichever
  // route it takes.
  utils::Result<std::string> run = std::string("run-1");
  // A default Result<void> is a success, so notifications go through until a test stores a failure
  // here.
  utils::Result<void> notify;
  std::vector<std::string> clients = {"c1"};
  void Add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
};

// The fixture doesn't start the server itself: each test calls Start() once its files, pages and
// deps are ready. Members are destroyed in reverse order, so server_ goes before routes_, to which
// it holds a plain pointer.
class BuiltinRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLanguage("en");
    work_ = tmp_.path() / "work";
    fs::create_directories(work_ / "data" / "x" / "videos");
    fs::create_directories(work_ / "Notes");
    fs::create_directories(outside_.path() / "secret");
    Write(work_ / "index.html", "<!DOCTYPE html><title>viewer</title>");
    Write(work_ / "Notes" / "Plan.md", "# Plan\n");
    Write(work_ / "Notes" / "Page.html", "<p>x</p>");
    // The eight bytes are the PNG signature. The name ends in .bin, which says nothing of an
    // image, so an image/png answer has to come from the content.
    Write(work_ / "data.bin", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    std::string video;
    // Byte i is the letter i % 26, so the expected bytes of a range can be worked out: byte 0 is
    // 'a', byte 26 is 'a' again, and byte 999 is 'l' (999 % 26 = 11).
    for (int i = 0; i < 1000; ++i) video += static_cast<char>('a' + i % 26);
    Write(work_ / "data" / "x" / "videos" / "a.MP4", video);
    Write(outside_.path() / "secret" / "s.mp4", "outside bytes");
    Write(outside_.path() / "secret" / "s.html", "outside page");
    Write(outside_.path() / "secret" / "s.txt", "outside text");
    // One link for each kind of file the pages treat differently: a video, an HTML page and a text
    // document. All three have ordinary names inside the folder and targets outside it.
    fs::create_symlink(outside_.path() / "secret" / "s.mp4", work_ / "data" / "x" / "videos" / "link.mp4");
    fs::create_symlink(outside_.path() / "secret" / "s.html", work_ / "link.html");
    fs::create_symlink(outside_.path() / "secret" / "s.txt", work_ / "link.txt");
  }
  void TearDown() override {
    // The log lambda uses log_mu_ and logs_, which are declared after server_ and so destroyed
    // before it. Stopping here ends the requests while both still exist. A test that never called
    // Start() has no server, hence the check.
    if (server_) (void)server_->Stop();
  }

  // A failed ASSERT returns from this helper only, so the test is marked as failed but its body
  // runs on.
  static void Write(const fs::path& p, const std::string& data) { ASSERT_TRUE(utils::WriteFile(p, data)); }

  // The routes as the composition root mounts them, with every seam
  // present unless a test clears it first.
  host::BuiltinRouteDeps Deps() {
    // The lambdas capture the fixture and the pages go in as a pointer, so the deps must not be
    // used after the test that built them.
    host::BuiltinRouteDeps d;
    d.run_task = [this](const std::string& task, bool debug) {
      calls_.Add("any " + task + " " + (debug ? "debug" : "normal"));
      return calls_.run;
    };
    d.run_task_on_client = [this](const std::string& task, const std::string& client,
                                  bool debug) -> utils::Result<std::string> {
      // Recorded before the client is looked up, so a request for an unknown client still shows up
      // in calls_.seen.
      calls_.Add("client " + client + " " + task + " " + (debug ? "debug" : "normal"));
      if (std::find(calls_.clients.begin(), calls_.clients.end(), client) == calls_.clients.end())
        return utils::Fail("client " + client + " not found");
      return calls_.run;
    };
    d.send_notification = [this](const std::string& message, const std::string& subject) {
      // The bar keeps the two arguments apart, so an empty subject stays visible: message "done"
      // without a subject is recorded as "notify done|".
      calls_.Add("notify " + message + "|" + subject);
      return calls_.notify;
    };
    d.validate_grant = [this](const std::string& token, const std::string& op,
                              const std::string& path) -> utils::Result<std::string> {
      // Three outcomes: no token and an unknown token fail with different messages, and "good"
      // returns the path as the approved one, but just for the operation upload.local_file. A
      // route that asked for another operation would be refused.
      if (token.empty()) return utils::Fail("missing local resource approval token");
      if (token == "good" && op == "upload.local_file") return path;
      return utils::Fail("local resource approval token not found or expired");
    };
    // Deliberately textual: the route must not trust it with links.
    d.is_work_dir_path = [this](const std::string& path) { return path.rfind(work_.string() + "/", 0) == 0; };
    // A pointer to the member, so a TestPageService that a test assigns to pages_ is the one the
    // routes use.
    d.test_pages = &pages_;
    d.work_dir = work_;
    d.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(line);
    };
    return d;
  }

  void Start(host::BuiltinRouteDeps deps) {
    // Built before the server, whose deps take the plain pointer below; routes_ keeps the
    // ownership.
    routes_ = std::make_unique<host::BuiltinRoutes>(std::move(deps));
    host::HTTPServerOptions o;
    // Port 0 lets the system choose a free port, so tests running side by side don't collide. The
    // real number is known only after Start() and is read into port_ then.
    o.port = 0;
    host::HTTPServerDeps d;
    d.plugin_token = [] { return kPlugin; };
    d.login_token = [] { return std::string(); };
    d.routes = {routes_.get()};
    // The server's own lines are dropped, so logs_ holds just what the routes write and a test may
    // count its entries.
    d.log = [](const std::string&) {};
    server_ = std::make_unique<host::HTTPServer>(o, std::move(d));
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }

  // Sends no token unless the caller passes one. A request that gets no reply is recorded as a
  // failure and yields an empty Reply, so the checks after it still run.
  Reply Get(const std::string& target, const std::string& headers = "") {
    auto r = Do(port_, "GET", target, headers);
    EXPECT_TRUE(r) << target;
    return r.value_or(Reply{});
  }
  // Unlike Get, this sends the token and the JSON content type by default; passing headers
  // replaces both, which is how a test posts without a token.
  Reply Post(const std::string& target, const std::string& body, const std::string& headers = kAuth + kJson) {
    auto r = Do(port_, "POST", target, headers, body);
    EXPECT_TRUE(r) << target;
    return r.value_or(Reply{});
  }
  static Json Body(const Reply& r) {
    auto j = utils::ParseJson(r.body);
    EXPECT_TRUE(j) << r.body;
    return j.value_or(Json());
  }
  // Takes log_mu_, which is not recursive, so it must not be called while the test holds that
  // lock.
  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mu_);
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  testsupport::TempDir tmp_, outside_;
  fs::path work_;
  host::TestPageService pages_{fs::path()};
  Calls calls_;
  std::unique_ptr<host::BuiltinRoutes> routes_;
  std::unique_ptr<host::HTTPServer> server_;
  std::uint16_t port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(BuiltinRoutesTest, WorkFolderPages) {
  pages_ = host::TestPageService(work_);
  Start(Deps());

  auto index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<!DOCTYPE html><title>viewer</title>");
  EXPECT_EQ(Get("/data.bin").Header("content-type"), "image/png");  // sniffed

  // Documents open in the folder's viewer unless asked for raw.
  auto md = Get("/Notes/Plan.md");
  EXPECT_EQ(md.status, 302);
  // The slash in the file's path stays unescaped in the query.
  EXPECT_EQ(md.Header("location"), "/?file=Notes/Plan.md");
  auto raw = Get("/Notes/Plan.md?raw=true");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "# Plan\n");

  // Paths keep their case.
  EXPECT_EQ(Get("/Notes/Page.html").status, 200);
  // The file on disk is Notes/Page.html. A lookup that folded case would find it and answer 200.
  auto lower = Get("/notes/page.html");
  EXPECT_EQ(lower.status, 404);
  EXPECT_EQ(lower.body, "Page not found\n");
  EXPECT_TRUE(Logged("failed to get test page: "));

  // Links can't lead out of the folder, neither to pages nor to videos.
  EXPECT_EQ(Get("/link.html").status, 404);
  // raw=true asks for the file itself rather than the viewer, so the link has to be followed and
  // judged.
  EXPECT_EQ(Get("/link.txt?raw=true").status, 404);
  auto video_link = Get("/data/x/videos/link.mp4");
  // The two refusals differ: a page link that leads outside looks like a missing page (404), a
  // video link is named as forbidden (403).
  EXPECT_EQ(video_link.status, 403);
  EXPECT_EQ(video_link.body, "Forbidden\n");

  // Videos answer byte ranges so players can seek.
  auto part = Get("/data/x/videos/a.MP4", "Range: bytes=0-99\r\n");
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_EQ(part.Header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(part.body.substr(0, 3), "abc");
  // A range without a start counts from the end: the last 4 of 1000 bytes are 996 to 999, and 996
  // % 26 = 8 is the letter 'i', so the body is "ijkl".
  auto tail = Get("/data/x/videos/a.MP4", "Range: bytes=-4\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, std::string("ijkl"));
  EXPECT_EQ(Get("/data/x/videos/A.mp4").status, 404);

  // An /api/ path that no route claims ends here once admitted.
  EXPECT_EQ(Get("/api/nothing", kAuth).status, 404);
  // The same path without the token gives 401 instead of 404, so a caller who isn't admitted
  // doesn't learn which routes exist.
  EXPECT_EQ(Get("/api/nothing").status, 401);
}

// Agents keep their settings (the MCP token among them) and memory files
// in the work folder; its pages show none of it, however the path is
// spelled or wherever a link in the folder leads.
TEST_F(BuiltinRoutesTest, WorkFolderPagesHideWhatIsWrittenForAgents) {
  pages_ = host::TestPageService(work_);
  for (const char* dir : {".gemini", ".qwen", ".codex", ".claude/skills", "sub/.cache"})
    fs::create_directories(work_ / dir);
  // All files hold the same text, so only their names and links can make the answers differ.
  // page.json is the counterpart: an ordinary JSON name that must still be served.
  for (const char* file :
       {".gemini/settings.json", ".qwen/settings.json", ".codex/config.toml", ".mcp.json", ".claude/skills/a.html",
        "sub/.cache/x.mp4", "opencode.json", "openclaw.json", "GEMINI.md", "QWEN.md", "CLAUDE.md", "CODEX.md",
        "AGENTS.md", "Notes/opencode.json", "page.json", "opencode.jsonc", "OpenClaw.json5", "notes.jsonc", "clip.mp4"})
    Write(work_ / file, "{\"secret\":\"s3cret\"}");
  // The link's own name is on no list, so it is refused only if the route looks at where the link
  // leads.
  fs::create_symlink(work_ / ".gemini" / "settings.json", work_ / "settings-link.json");
  // A second name for a settings file, and for a video: a hard link reads
  // as the file it is.
  fs::create_hard_link(work_ / ".gemini" / "settings.json", work_ / "settings-copy.json");
  // Two hard links are equal names of one file, and following links can't tell which came first.
  // The list below therefore expects 403 for both names, clip.mp4 as well as clip-copy.mp4.
  fs::create_hard_link(work_ / "clip.mp4", work_ / "clip-copy.mp4");
  Start(Deps());
  // Besides plain names the list has other spellings: %2e decodes to the leading dot, and
  // OpenCode.JSON was never written in that spelling, yet must give 403 and not 404. GEMINI.md is
  // asked for with and without raw, because the redirect to the viewer must not come first.
  const std::string hidden[] = {
      "/.gemini/settings.json",
      "/%2egemini/settings.json",
      "/.qwen/settings.json",
      "/.codex/config.toml",
      "/.mcp.json",
      "/.claude/skills/a.html",
      "/sub/.cache/x.mp4",
      "/opencode.json",
      "/openclaw.json",
      "/OpenCode.JSON",
      "/Notes/opencode.json",
      "/GEMINI.md?raw=true",
      "/GEMINI.md",
      "/QWEN.md?raw=true",
      "/CLAUDE.md?raw=true",
      "/CODEX.md?raw=true",
      "/AGENTS.md?raw=true",
      "/settings-link.json",
      "/.gemini/",
      "/opencode.jsonc",
      "/openclaw.json5",
      "/notes.jsonc",
      "/settings-copy.json",
      "/clip-copy.mp4",
      "/clip.mp4",
  };
  for (const auto& path : hidden) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "Forbidden\n") << path;
  }
  // The control case: without it, a route that refused every path would pass the loop above.
  EXPECT_EQ(Get("/page.json").status, 200);
}

// A path a caller chose reaches the log cut, escaped and quoted.
TEST_F(BuiltinRoutesTest, MissingPagesLogShortLines) {
  pages_ = host::TestPageService(work_);
  Start(Deps());
  // The escapes decode to a line break and "[forged]", which in a raw log would look like a line
  // of its own. The 60000 letters before them test the cut.
  EXPECT_EQ(Get("/" + std::string(60000, 'a') + "%0a%5bforged%5d.html").status, 404);
  std::lock_guard lock(log_mu_);
  // An ASSERT, because the checks below index logs_[0].
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_LT(logs_[0].size(), 400u) << logs_[0].substr(0, 400);
  EXPECT_TRUE(logs_[0].starts_with("failed to get test page: \"")) << logs_[0].substr(0, 400);
  // The closing quote comes before the dots, so the mark of the cut can't be mistaken for part of
  // the path.
  EXPECT_TRUE(logs_[0].ends_with("\"...")) << logs_[0].substr(0, 400);
}

TEST_F(BuiltinRoutesTest, WorkFolderCorsOnlyForOurOrigins) {
  pages_ = host::TestPageService(work_);
  // The key is set through a free function and not held by the fixture, so TearDown doesn't take
  // it back; the last line of this test clears it.
  host::SetOwnExtensionKey(kExtensionKey);
  Start(Deps());
  struct Case {
    std::string origin;
    int status;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:9345", 200, true},
      {kExtensionOrigin, 200, true},
      {"", 200, false},
      // Other pages are turned away at the door, localhost:9345 too: no
      // address the program writes, and maybe another account's page.
      {"https://evil.example", 403, false},
      {"http://localhost:9345", 403, false},
      {"http://localhost:9346", 403, false},
      {"chrome-extension://abcdefghijklmnop", 403, false},
  };
  for (const auto& c : cases) {
    // An empty origin means that no Origin header is sent at all, as with a plain navigation: the
    // page is served, but without CORS headers.
    auto r = Get("/", c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.origin;
    // The allowed origin is echoed exactly and never answered as "*", which would let any page
    // read the work folder.
    EXPECT_EQ(r.Header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
    EXPECT_EQ(r.Has("access-control-expose-headers"), c.allowed) << c.origin;
  }
  // No such page exists: the preflight is answered without looking for the file. Pages answer it
  // with 204, whereas the API routes in the tests below use 200.
  auto pre = Do(port_, "OPTIONS", "/any/page.html", "Origin: http://127.0.0.1:9345\r\n");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->Header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
  host::SetOwnExtensionKey("");
}

TEST_F(BuiltinRoutesTest, SendTaskRoutes) {
  Start(Deps());

  auto any = Post("/api/tasks/send", R"({"taskId":"t1","debug":true})");
  EXPECT_EQ(any.status, 200);
  EXPECT_EQ(any.Header("content-type"), "application/json");
  // The whole body is compared, so the order of the fields and the final line break count too.
  // Inside data the keys come sorted, debug before taskId, though the request had them the other
  // way round.
  EXPECT_EQ(any.body, R"({"success":true,"message":"Task sent to any client","data":{"debug":true,"taskId":"t1"},)"
                      R"("timestamp":"2024-01-01T12:00:00Z"})"
                      "\n");
  EXPECT_EQ(any.Header("access-control-allow-origin"), "*");

  auto named = Post("/api/tasks/send-to-client", R"({"taskId":"t2","clientId":"c1"})");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(Body(named)["message"], "Task sent to specific client");
  // The request left debug out; it reads as false and is still reported.
  EXPECT_EQ(utils::DumpJson(Body(named)["data"]), R"({"clientId":"c1","debug":false,"taskId":"t2"})");

  auto unknown = Post("/api/tasks/send-to-client", R"({"taskId":"t2","clientId":"c9"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(Body(unknown)["success"], false);
  EXPECT_EQ(Body(unknown)["message"], "client c9 not found");

  calls_.run = utils::Fail("Cannot read task: record not found");
  auto failed = Post("/api/tasks/send", R"({"taskId":"missing"})");
  EXPECT_EQ(failed.status, 500);
  // A failure carries the seam's message unchanged and has no data field.
  EXPECT_EQ(failed.body, R"({"success":false,"message":"Cannot read task: record not found",)"
                         R"("timestamp":"2024-01-01T12:00:00Z"})"
                         "\n");

  // The named client is the one asked, never any other.
  std::lock_guard lock(calls_.mu);
  // The order shows there is no fallback: after client c9 failed, no "any t2" call follows.
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"any t1 debug", "client c1 t2 normal", "client c9 t2 normal",
                                                   "any missing normal"}));
}

TEST_F(BuiltinRoutesTest, NotificationRoute) {
  Start(Deps());
  auto ok = Post("/api/notifications/send", R"({"message":"done","subject":"Run"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"success":true,"message":"Notification sent successfully","timestamp":"2024-01-01T12:00:00Z"})"
                     "\n");
  calls_.notify = utils::Fail("smtp: connection refused");
  auto failed = Post("/api/notifications/send", R"({"message":"done"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["message"], "smtp: connection refused");
  std::lock_guard lock(calls_.mu);
  // The second request had no subject, which reaches the seam as an empty string and not as an
  // error.
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"notify done|Run", "notify done|"}));
}

TEST_F(BuiltinRoutesTest, PostRoutesRefuseWhatTheyCannotRead) {
  Start(Deps());
  for (std::string path : {"/api/tasks/send", "/api/tasks/send-to-client", "/api/notifications/send"}) {
    // Sent with the token so that the request passes the door and the 405 comes from the route.
    auto get = Get(path, kAuth);
    EXPECT_EQ(get.status, 405) << path;
    EXPECT_EQ(get.body, "Method not allowed\n") << path;
    EXPECT_EQ(Do(port_, "PUT", path, kAuth)->status, 405) << path;

    // Browsers send a preflight without credentials, so it must be answered with no token.
    auto pre = Do(port_, "OPTIONS", path);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200) << path;
    EXPECT_EQ(pre->Header("access-control-allow-methods"), "POST, OPTIONS") << path;
    EXPECT_EQ(pre->Header("access-control-allow-headers"), "Content-Type") << path;

    // The empty headers replace Post's defaults, and the missing token is reported before the body
    // is judged.
    EXPECT_EQ(Post(path, "{}", "").status, 401) << path;
  }
  // Empty and cut-off bodies, JSON that isn't an object, and fields of the wrong type.
  // "debug":"yes" and "taskId":5 must not be converted to a bool or a string.
  const std::pair<std::string, std::string> bad[] = {
      {"/api/tasks/send", ""},
      {"/api/tasks/send", "not json"},
      {"/api/tasks/send", "[1,2]"},
      {"/api/tasks/send", R"({"taskId":5})"},
      {"/api/tasks/send", R"({"taskId":"t","debug":"yes"})"},
      {"/api/tasks/send-to-client", R"({"taskId":"t","clientId":["c1"]})"},
      {"/api/tasks/send-to-client", "{"},
      {"/api/notifications/send", R"({"message":7})"},
      {"/api/notifications/send", R"({"message":"m","subject":false})"},
      {"/api/notifications/send", "{"},
  };
  for (const auto& [path, body] : bad) {
    auto r = Post(path, body);
    EXPECT_EQ(r.status, 400) << path << " " << body;
    EXPECT_EQ(r.body, R"({"success":false,"message":"Invalid request format","timestamp":"2024-01-01T12:00:00Z"})"
                      "\n")
        << path << " " << body;
  }
  std::lock_guard lock(calls_.mu);
  // A request that can't be read must not reach a seam, not even with the fields that were valid.
  EXPECT_TRUE(calls_.seen.empty());
}

TEST_F(BuiltinRoutesTest, AbsentServicesAreNamed) {
  auto deps = Deps();
  // An empty std::function throws when called, so the routes have to test each seam before using
  // it.
  deps.run_task = nullptr;
  deps.run_task_on_client = nullptr;
  deps.send_notification = nullptr;
  deps.validate_grant = nullptr;
  deps.test_pages = nullptr;
  Start(std::move(deps));
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/tasks/send", R"({"taskId":"t"})", 500, "task service not initialized"},
      {"/api/tasks/send-to-client", R"({"taskId":"t","clientId":"c1"})", 500, "task service not initialized"},
      {"/api/notifications/send", R"({"message":"m"})", 500, "notification service not initialized"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(Body(r)["message"], c.message) << c.path;
  }
  // The file lies in the work folder, where no approval would be needed, yet without the approval
  // service the route serves nothing.
  auto file = Get("/api/file?path=" + (work_ / "index.html").string(), kAuth);
  EXPECT_EQ(file.status, 500);
  EXPECT_EQ(file.body, "Local resource approval service unavailable\n");
  EXPECT_EQ(Get("/").status, 404);
}

TEST_F(BuiltinRoutesTest, FileRoute) {
  Write(work_ / "empty.txt", "");
  Write(work_ / "report.csv", "a,b\n1,2\n");
  Start(Deps());
  host::SetOwnExtensionKey(kExtensionKey);
  const std::string ext = kAuth + "Origin: " + kExtensionOrigin + "\r\n";
  auto file = [&](const std::string& query, const std::string& headers) { return Get("/api/file?" + query, headers); };

  // Inside the work folder no approval is needed.
  auto info = file("path=" + (work_ / "report.csv").string(), ext);
  EXPECT_EQ(info.status, 200);
  Json j = Body(info);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["filename"], "report.csv");
  EXPECT_EQ(j["mimeType"], "text/csv; charset=utf-8");
  // "a,b\n" and "1,2\n" are 4 bytes each.
  EXPECT_EQ(j["totalSize"], 8);
  EXPECT_TRUE(utils::Time::Parse(j["timestamp"].get<std::string>()));
  EXPECT_EQ(info.Header("access-control-allow-origin"), kExtensionOrigin);
  EXPECT_EQ(info.Header("access-control-expose-headers"), "X-File-Name, X-Mime-Type, X-Total-Size");

  auto stream = file("stream=true&path=" + (work_ / "report.csv").string(), kAuth);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body, "a,b\n1,2\n");
  // The stream is sent as plain bytes; the file's real type travels in X-Mime-Type, which the
  // expose header above lets the extension read.
  EXPECT_EQ(stream.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(stream.Header("x-file-name"), "report.csv");
  EXPECT_EQ(stream.Header("x-mime-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(stream.Header("x-total-size"), "8");

  auto empty = file("stream=true&path=" + (work_ / "empty.txt").string(), kAuth);
  EXPECT_EQ(empty.status, 200);
  // An empty file is a valid answer: 200 with a length of 0, not an error.
  EXPECT_EQ(empty.Header("content-length"), "0");
  EXPECT_EQ(empty.Header("x-total-size"), "0");

  // Outside it only a live grant for exactly that file opens it.
  const std::string secret = (outside_.path() / "secret" / "s.txt").string();
  auto refused = file("path=" + secret, kAuth);
  EXPECT_EQ(refused.status, 403);
  // Refusals of this route leave the timestamp empty, unlike the POST routes.
  EXPECT_EQ(refused.body, R"({"success":false,"message":"missing local resource approval token","timestamp":""})"
                          "\n");
  EXPECT_TRUE(Logged("Security Block: unauthorized local file upload access path=\"" + secret + "\""));
  EXPECT_EQ(Body(file("approvalToken=stale&path=" + secret, kAuth))["message"],
            "local resource approval token not found or expired");
  EXPECT_EQ(Body(file("approvalToken=good&path=" + secret, kAuth))["filename"], "s.txt");

  // A link in the work folder is judged by where it leads.
  auto link = file("stream=true&path=" + (work_ / "link.txt").string(), kAuth);
  // The seam for the work folder compares text only and would accept this path, since it starts
  // with the folder's name. The 403 shows that the link was resolved before the question was
  // asked.
  EXPECT_EQ(link.status, 403);
  EXPECT_EQ(link.body.find("outside text"), std::string::npos);

  // The work folder has no file "x", so the 403 rows also show that the origin is judged before
  // the file is looked up. "localhost.evil.example" would pass a comparison that only looked at
  // how the host begins.
  struct Case {
    std::string query, headers;
    int status;
    std::string body;
  } cases[] = {
      {"path=", kAuth, 400,
       R"({"success":false,"message":"Missing 'path' parameter","timestamp":""})"
       "\n"},
      {"path=" + (work_ / "data").string(), kAuth, 400,
       R"({"success":false,"message":"Path is a directory, not a file","timestamp":""})"
       "\n"},
      {"path=" + (work_ / "x").string(), "Origin: https://evil.example\r\n" + kAuth, 403, "Forbidden\n"},
      {"path=" + (work_ / "x").string(), "Origin: http://localhost.evil.example\r\n" + kAuth, 403, "Forbidden\n"},
      {"path=" + (work_ / "x").string(), "Origin: https://localhost\r\n" + kAuth, 403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = file(c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  auto missing = file("path=" + (work_ / "nope.txt").string(), "Origin: http://127.0.0.1:9345\r\n" + kAuth);
  EXPECT_EQ(missing.status, 404);
  // rfind with position 0 matches at the start only, so this tests for a prefix; the path after it
  // varies with the temporary folder.
  EXPECT_EQ(Body(missing)["message"].get<std::string>().rfind("File not found: ", 0), 0u);

  auto post = Post("/api/file?path=" + (work_ / "report.csv").string(), "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method not allowed. Only GET requests are supported for file access.\n");
  EXPECT_EQ(Get("/api/file?path=" + (work_ / "report.csv").string()).status, 401);
}

// Every answer of the hand-off routes may be read by any page, refusals
// included.
TEST_F(BuiltinRoutesTest, HandOffRoutesAnswerWithOpenCors) {
  auto deps = Deps();
  deps.bring_to_front = [this] { calls_.Add("front"); };
  deps.publish_deeplink = [this](const std::string& url) { calls_.Add("link " + url); };
  deps.plugin_token = [] { return std::string(32, 'a'); };
  Start(std::move(deps));
  const std::string page = "Origin: http://127.0.0.1:9345\r\n";
  // Matches the plugin_token seam above, while the case with 32 times 'b' has the right length but
  // the wrong value.
  const std::string local = "Authorization: Bearer " + std::string(32, 'a') + "\r\n";
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string reply, methods;
  } cases[] = {
      {"GET", "/api/ping", "", "", 200, "{\"success\":true,\"message\":\"pong\"}\n", "GET, OPTIONS"},
      {"OPTIONS", "/api/ping", "", "", 200, "", "GET, OPTIONS"},
      {"POST", "/api/activate", "", "", 200, "{\"success\":true}\n", "POST, OPTIONS"},
      {"POST", "/api/activate", page, "", 403, "Forbidden\n", "POST, OPTIONS"},
      {"GET", "/api/activate", "", "", 405, "Method not allowed\n", "POST, OPTIONS"},
      {"OPTIONS", "/api/activate", "", "", 200, "", "POST, OPTIONS"},
      {"POST", "/api/deeplink", kJson, R"({"url":"velkhub://open"})", 200, "{\"success\":true}\n", "POST, OPTIONS"},
      {"POST", "/api/deeplink", kJson, "", 400, "", "POST, OPTIONS"},
      {"POST", "/api/deeplink", page + kJson, R"({"url":"velkhub://x"})", 403, "Forbidden\n", "POST, OPTIONS"},
      {"PUT", "/api/deeplink", kJson, "{}", 405, "Method not allowed\n", "POST, OPTIONS"},
      {"POST", "/api/deeplink", kJson, R"({"url":"velkhub://token/)" + std::string(5000, 'x') + R"("})", 413,
       "deep link too long: 5016 bytes, the limit is 4096\n", "POST, OPTIONS"},
      // A sign-in link needs the local token, which only the user's second
      // launch can read.
      {"POST", "/api/deeplink", kJson, R"({"url":"velkhub://token/abc"})", 401,
       "Unauthorized: a sign-in link needs the local token\n", "POST, OPTIONS"},
      {"POST", "/api/deeplink", "Authorization: Bearer " + std::string(32, 'b') + "\r\n" + kJson,
       R"({"url":"VELKHUB://%74oken/abc"})", 401, "Unauthorized: a sign-in link needs the local token\n",
       "POST, OPTIONS"},
      {"POST", "/api/deeplink", local + kJson, R"({"url":"velkhub://token/abc"})", 200, "{\"success\":true}\n",
       "POST, OPTIONS"},
  };
  for (const auto& c : cases) {
    auto r = Do(port_, c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.reply) << c.method << " " << c.target;
    EXPECT_EQ(r->Header("access-control-allow-origin"), "*") << c.method << " " << c.target;
    EXPECT_EQ(r->Header("access-control-allow-methods"), c.methods) << c.method << " " << c.target;
  }
  // Each accepted link is published first and then brings the window to the front; the first
  // "front" is from activate. The refused requests left no entry.
  EXPECT_EQ(calls_.seen,
            (std::vector<std::string>{"front", "link velkhub://open", "front", "link velkhub://token/abc", "front"}));
  EXPECT_TRUE(Logged("Refused a deeplink of 5016 bytes, the limit is 4096: \"velkhub://token/***\""));
  EXPECT_FALSE(Logged("xxxx"));
}

// A FIFO in the work folder must be refused, not waited on for a writer,
// and a page above the size cap is refused rather than read.
TEST_F(BuiltinRoutesTest, FileRoutesServeOnlyRegularFiles) {
  const fs::path fifo = work_ / "data" / "x" / "videos" / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work_ / "pipe.html").c_str(), 0600), 0);
  // A cap of 16 bytes falls between the two pages: index.html has 36 and Page.html has 8.
  pages_ = host::TestPageService(work_, 16);
  Start(Deps());
  // All replies are collected before the first check.
  auto info = Get("/api/file?path=" + fifo.string(), kAuth);
  auto stream = Get("/api/file?stream=true&path=" + fifo.string(), kAuth);
  auto media = Get("/data/x/videos/pipe.mp4");
  auto page = Get("/pipe.html");
  auto folder = Get("/Notes");
  auto big = Get("/index.html");
  auto small = Get("/Notes/Page.html");
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, "Path is not a regular file\n");
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(folder.body, "Path is a directory, not a file\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "File too large: 36 bytes, the limit is 16\n");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "<p>x</p>");
  // Releases a server thread stuck in open, should one be.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  // O_RDWR opens a FIFO on Linux without waiting for a peer and counts as a writer, which lets a
  // reader blocked in open() go on.
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(info.status, 400);
  EXPECT_EQ(info.body, R"({"success":false,"message":"Path is not a regular file","timestamp":""})"
                       "\n");
  EXPECT_EQ(stream.status, 400);
  // The video route treats a FIFO as missing, while the page and file routes name the reason with
  // a 400.
  EXPECT_EQ(media.status, 404);
}

// A cloud stand-in on loopback with a user agreement that answers as told.
class FakeCloud : public host::Controller {
 public:
  // The handler captures this object, so it must outlive the server it is mounted on; the test
  // declares it before that server.
  void RegisterRoutes(host::ServeMux& mux) override {
    mux.HandleFunc("/user-agreement", [this](ResponseWriter& w, const Request& r) {
      seen_auth = r.Header("Authorization");
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(status);
      w.Write("<h1>Terms</h1>");
    });
  }
  // Set by the test between requests; the body stays the same for each status.
  int status = 200;
  std::string seen_auth;
};

TEST_F(BuiltinRoutesTest, UserAgreementPassesTheCloudThrough) {
  FakeCloud cloud;
  host::HTTPServerOptions o;
  o.port = 0;
  host::HTTPServerDeps d;
  d.routes = {&cloud};
  d.log = [](const std::string&) {};
  host::HTTPServer cloud_server(o, std::move(d));
  ASSERT_TRUE(cloud_server.Start());
  std::string base = "http://127.0.0.1:" + std::to_string(cloud_server.Port());

  auto deps = Deps();
  deps.server_base_url = [&base] { return base; };
  Start(std::move(deps));

  auto ok = Get("/api/user-agreement");  // no token needed
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<h1>Terms</h1>");
  EXPECT_EQ(ok.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.Header("access-control-allow-origin"), "*");
  // The server has a plugin token of its own but must not send it along to the cloud.
  EXPECT_TRUE(cloud.seen_auth.empty());

  cloud.status = 404;
  // The cloud's error passes through with its status and body, not replaced by an error of our
  // own.
  auto missing = Get("/api/user-agreement");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<h1>Terms</h1>");

  // With the cloud stopped nothing listens on its port, so the next request fails to connect.
  ASSERT_TRUE(cloud_server.Stop());
  auto down = Get("/api/user-agreement");
  EXPECT_EQ(down.status, 500);
  // This route reports its own failure under "error", where the POST routes use "message".
  EXPECT_EQ(Body(down)["error"].get<std::string>().rfind("Failed to request server: ", 0), 0u) << down.body;

  // The cloud is still down here, so the preflight must be answered locally.
  auto pre = Do(port_, "OPTIONS", "/api/user-agreement");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->Header("access-control-allow-methods"), "GET, OPTIONS");
}

}  // namespace
