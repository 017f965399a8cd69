/*
 * Launches the program as a child process, readies its folder beforehand and talks to it over HTTP
 * and the WebSocket. Control runs from SetUp through Prepare, which writes config, tokens, key and
 * database from the test process, to Spawn, and then to the polling in Start, which returns once
 * both ports answer. The request helpers build on Send or on a request of their own, and waiting
 * goes through Eventually. The folder in g_home and the process id in pid_ are the shared state:
 * pid_ above zero means there is a child still to be stopped and reaped.
 */
#include "integration/program_fixture.h"

#include "support/test_extension.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config/config.h"
#include "core/config/mcp_token.h"
#include "core/db/database.h"
#include "core/store/db_service.h"
#include "mcpclient/agentconfig/mcp_manager.h"
#include "utils/cmdutil/command.h"
#include "utils/crypto.h"
#include "utils/fs.h"

// POSIX leaves declaring environ to the program that uses it; Spawn hands it to the child, which
// is how the TMPDIR set in SetUp gets there.
extern char** environ;

namespace integration {

namespace {

// Lives from SetUp to TearDown, so a helper that reads it, such as ProgramLog, works only between
// the two.
testsupport::ConfigHome* g_home = nullptr;

// Any HTTP answer counts, whatever its status; a refused connection or a timeout reads as free.
bool PortTaken(int port) {
  utils::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.connect_timeout = std::chrono::milliseconds(300);
  req.timeout = std::chrono::milliseconds(500);
  req.use_env_proxy = false;
  return utils::HttpDo(req).has_value();
}

}  // namespace

void ProgramTest::SetUp() {
  g_home = new testsupport::ConfigHome();
  cfg_ = g_home->AppDir();
  cloud_ = std::make_unique<testsupport::FakeCloud>();
  // The program refuses to run from the temporary folder, and a checkout
  // may well lie under /tmp: give it a temporary folder of its own.
  const char* tmpdir = std::getenv("TMPDIR");
  // An optional keeps an unset TMPDIR apart from an empty one, so that TearDown can restore
  // either.
  old_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  std::filesystem::create_directories(g_home->path() / "tmp");
  ::setenv("TMPDIR", (g_home->path() / "tmp").c_str(), 1);
  // The ports are fixed, so a program already on them would answer in place of the one under test.
  // A failure here skips the test body, but TearDown still runs and finds no child to stop.
  for (int port : {6868, 6869, 9345})
    ASSERT_FALSE(PortTaken(port)) << "port " << port << " is taken by another program; stop it and run again";
}

void ProgramTest::TearDown() {
  // The child goes first: it still uses the folder and the fake cloud that are taken down below.
  Stop();
  if (old_tmpdir_)
    ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // Moves this process's database off rpa.db before the folder is deleted; value() makes a failure
  // loud.
  db::InitDB(g_home->path() / "unused.db").value();
  cloud_.reset();
  delete g_home;
  g_home = nullptr;
}

void ProgramTest::Prepare() {
  // SaveTask and Spawn both call this, so a test may store rows first or simply start; only the
  // first call does the work. The flag is set before the steps, so a failed Prepare is not tried
  // again.
  if (prepared_) return;
  prepared_ = true;
  std::filesystem::create_directories(cfg_);
  // The loader keeps server_url when it adds the tokens; it fills the
  // process-wide values, which an earlier test has set.
  {
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig() = config::Config{};
  }
  // The config names the fake cloud as the server before anything loads it, and the file is there
  // before the program starts.
  ASSERT_TRUE(
      utils::WriteFile(cfg_ / "config.json", utils::DumpJson(utils::Json{{"server_url", cloud_->BaseURL()}}), 0600));
  // Each test has its own folder and so its own key.
  utils::ResetKeyFileForTesting();
  ASSERT_TRUE(config::LoadConfig(cfg_ / "config.json"));
  plugin_token_ = config::GetPluginToken();
  api_token_ = config::GetAPIToken();
  auto mcp = config::LoadOrCreateMCPToken(cfg_);
  ASSERT_TRUE(mcp);
  mcp_token_ = *mcp;
  // The key file is set up for this folder before GetKey asks for the key, and the database is
  // opened last, once the key is there.
  utils::InitKeyFile(cfg_);
  ASSERT_TRUE(utils::GetKey());
  ASSERT_TRUE(db::InitDB(cfg_ / "rpa.db"));
}

void ProgramTest::Spawn() {
  Prepare();
  // A benchmark may compare another build of the program.
  const char* other = std::getenv("VELK_AGENT_BIN");
  // An empty variable counts as unset, so the built-in path is used.
  const std::string bin = other && *other ? other : VELK_AGENT_PATH;
  const std::string log = (g_home->path() / "program.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC makes ProgramLog show the latest start only. The actions run in order: descriptor 1
  // must already be the log when 2 is made a copy of it, or errors would go elsewhere.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
}

bool ProgramTest::StartAndAwaitEnd(std::chrono::milliseconds limit) {
  Spawn();
  int status = 0;
  // A successful waitpid also reaps the child, so pid_ must be cleared at once; Stop would
  // otherwise signal an id that may belong to another process. When the limit passes, pid_ stays
  // set and TearDown ends the child.
  const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (ended) {
    pid_ = -1;
    // As a shell reports it: exit code 3 gives 3, an end by SIGKILL (9) gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return ended;
}

bool ProgramTest::Pinged() {
  utils::HttpRequest req;
  req.url = "http://127.0.0.1:6868/api/ping";
  req.timeout = std::chrono::milliseconds(500);
  req.use_env_proxy = false;
  auto r = utils::HttpDo(req);
  return r && r->status == 200;
}

void ProgramTest::Start() {
  Spawn();
  // A failed assertion in Spawn leaves only Spawn, so control still arrives here; without a child
  // there is nothing to wait for.
  if (pid_ <= 0) return;
  ASSERT_TRUE(Eventually(Pinged, std::chrono::seconds(15))) << ProgramLog();
  // The MCP port comes up on its own start path, after 6868 may already
  // answer: a test that calls a tool right away needs it listening too.
  ASSERT_TRUE(Eventually(
      [&] {
        utils::HttpRequest req;
        req.url = "http://127.0.0.1:6869/mcp";
        req.timeout = std::chrono::milliseconds(500);
        req.use_env_proxy = false;
        // Any answer will do, an error status included: it shows that the port listens.
        return static_cast<bool>(utils::HttpDo(req));
      },
      std::chrono::seconds(15)))
      << ProgramLog();
}

void ProgramTest::Stop(int sig) {
  // Lets a test stop the program itself and TearDown call this again.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  // 150 polls 100 ms apart make the 15 s named in the failure below; after that the child is
  // killed and reaped, so the next test finds the ports free.
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the program did not stop within 15 s of " << cmdutil::SignalName(sig);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

utils::HttpResponse ProgramTest::Post(const std::string& path, const std::string& body, bool with_token) {
  // An empty bearer makes Send leave out the Authorization header altogether.
  return Send("POST", path, body, with_token ? plugin_token_ : "");
}

utils::Json ProgramTest::PostJson(const std::string& path, const utils::Json& body) {
  auto r = Post(path, utils::DumpJson(body));
  // These checks record a failure but do not end the test; a body that is not JSON comes back as
  // null.
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << path;
  return utils::ParseJson(r.body).value_or(utils::Json());
}

utils::Json ProgramTest::CallGroupTool(const std::string& group, const std::string& name, const utils::Json& args) {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:6869/http/" + group;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + mcp_token_}};
  req.body = utils::DumpJson(utils::Json{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}});
  req.use_env_proxy = false;
  auto r = utils::HttpDo(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  // A failed request becomes a null document, so it takes the same way out as an answer without
  // "result", such as a JSON-RPC error.
  auto answer = r ? utils::ParseJson(r->body) : utils::Result<utils::Json>(utils::Json());
  return answer && answer->contains("result") ? (*answer)["result"] : utils::Json();
}

utils::HttpResponse ProgramTest::Get(const std::string& path, bool with_token) {
  return Send("GET", path, "", with_token ? plugin_token_ : "");
}

utils::HttpResponse ProgramTest::Send(const std::string& method, const std::string& path, const std::string& body,
                                      const std::string& bearer) {
  utils::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:6868" + path;
  req.body = body;
  req.use_env_proxy = false;
  // Set for every method but GET, even when the body is empty.
  if (method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  auto r = utils::HttpDo(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return r ? *r : utils::HttpResponse{};
}

utils::Result<void> ProgramTest::ConnectUI(testsupport::WSTestClient& ui, const std::string& token,
                                           testsupport::WSDialOptions options) {
  // These three overwrite whatever the caller put in the options; the rest is kept.
  options.token = token;
  options.name = "BrowserFrontend";
  options.origin = testsupport::kUIOrigin;
  VELK_TRY(ui.Connect(6868, options));
  // Registered after the handshake: the program's list of clients, sent to
  // every UI once it is, says this one is in it.
  if (!ui.ReceiveType("clients-updated", std::chrono::seconds(10)))
    return utils::Fail("the program never listed the UI client");
  return {};
}

void ProgramTest::SaveTask(const utils::Json& task) {
  Prepare();
  store::DBService db;
  auto r = db.SaveTask(utils::DumpJson(task));
  ASSERT_TRUE(r) << r.error().What();
}

// The condition is tried once more after the deadline, so it runs at least once even with a zero
// timeout. A slow condition can overrun the limit, as time is checked only between calls.
bool ProgramTest::Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool ProgramTest::ExtensionsListed(size_t count) {
  return Eventually([&] {
    auto clients = Body(Post("/api/v1/task/GetConnectedClients", "{}"));
    // At least `count`, so clients beyond those expected do not fail the wait.
    return clients["data"].is_array() && clients["data"].size() >= count;
  });
}

bool ProgramTest::ConnectExtension(testsupport::TestExtension& ext, const std::string& name) {
  auto listed = Body(Post("/api/v1/task/GetConnectedClients", "{}"));
  // Counted before connecting: with 2 clients listed, the wait is for 3, so earlier ones cannot
  // pass for the new one.
  const size_t before = listed["data"].is_array() ? listed["data"].size() : 0;
  return ext.Connect(6868, plugin_token(), name).has_value() && ExtensionsListed(before + 1);
}

bool ProgramTest::OwnMCPServersRegistered() {
  const auto& own = agentconfig::DefaultMCPEntries();
  return Eventually(
      [&] {
        auto n = db::Run([&](db::Conn& c) -> utils::Result<size_t> {
          // Reads the program's own database file from the test process; a row counts once it is
          // enabled and its tool list is no longer empty.
          db::Stmt st = c.Prepare("SELECT \"key\" FROM mcp_servers WHERE enabled = 1 AND tools != '[]'");
          size_t found = 0;
          while (st.Step()) {
            const std::string key = db::Text(st.Col(0));
            // Adds 1 when the row's key is among the program's own entries, so servers added by
            // others do not count.
            found += std::ranges::any_of(own, [&](const auto& e) { return e.key == key; });
          }
          return found;
        });
        return n && *n == own.size();
      },
      std::chrono::seconds(60));
}

std::string ProgramTest::ProgramLog() const {
  // Read afresh on each call while the program may still be writing; a missing file gives an empty
  // string.
  std::ifstream in(g_home->path() / "program.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace integration
