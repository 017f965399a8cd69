/*
 * Exercises the MCP client from its parts up to real servers. The event-stream parser and the
 * context are tested alone; the client's limits run against a scripted in-process transport;
 * process handling, paging and HTTP faults run against a fake node server; and a reference server
 * is driven over stdio, SSE and streamable HTTP. Client tests share one order of calls: create,
 * Start, then Initialize where a handshake is needed, then requests, each under a Context with a
 * deadline. Results come back as values or as errors whose text is often compared in full, so a
 * changed message breaks tests here.
 */
#include "mcpclient/client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mcpclient/clients.h"
#include "mcpclient/mcp_test_support.h"
#include "mcpclient/sse_parser.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/fs.h"
#include "utils/log.h"

// POSIX leaves it to the program to declare this variable; Connect copies the current environment
// from it.
extern char** environ;

namespace mcpclient {
namespace {

using namespace std::chrono_literals;
using utils::Json;

// The deadline counts from this call, so a context kept in a variable and passed to several calls
// gives them one shared budget.
Context Within(std::chrono::milliseconds d) { return Context::Background().WithTimeout(d); }

InitializeRequest Init() {
  InitializeRequest r;
  r.client_info = {"velk-agent", "1.0.0"};
  return r;
}

TEST(SSEParserTest, EventsSurviveAnySplit) {
  // Four events come out of this stream. The keep-alive comment yields none, two data lines are
  // joined by a newline, the space after the colon is optional, an event without a name is a
  // "message", and a bare "data" line still gives an event with empty data.
  const std::string stream =
      ": keep-alive\r\n"
      "event: endpoint\r\ndata: /message?sessionId=1\r\n\r\n"
      "data: {\"a\":\n"
      "data: 1}\n\n"
      "event:message\ndata:x\n\n"
      "data\n\n";
  std::vector<SSEEvent> whole;
  SSEParser().Feed(stream, [&](const SSEEvent& e) { whole.push_back(e); });
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].event, "endpoint");
  EXPECT_EQ(whole[0].data, "/message?sessionId=1");
  EXPECT_EQ(whole[1].event, "message");
  EXPECT_EQ(whole[1].data, "{\"a\":\n1}");
  EXPECT_EQ(whole[2].data, "x");
  EXPECT_EQ(whole[3].data, "");

  // Byte by byte, "\r\n" falls across chunks everywhere.
  std::vector<SSEEvent> bytes;
  SSEParser p;
  // One parser takes all the bytes, so partial lines and partial events must be kept between calls
  // to Feed.
  for (char c : stream) p.Feed(std::string_view(&c, 1), [&](const SSEEvent& e) { bytes.push_back(e); });
  ASSERT_EQ(bytes.size(), whole.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i].event, whole[i].event);
    EXPECT_EQ(bytes[i].data, whole[i].data);
  }
}

// Like the stdio transport's line limit: a line or an event past the cap
// ends the stream instead of growing the buffer.
TEST(SSEParserTest, LinesAndEventsAreCapped) {
  // The cap below is 16. "data: 0123456789" is exactly 16 characters and fits. In the third case
  // each line has only 11 characters, but the joined data would be 15 plus two newlines, 17. The
  // last case has no newline, so an unfinished line must be counted as well.
  struct Case {
    std::string stream;
    bool fits;
  } cases[] = {
      {"data: 0123456789\n\n", true},
      {"data: 0123456789abcdef\n", false},                 // one long line
      {"data: 01234\ndata: 56789\ndata: abcde\n", false},  // an event of short lines
      {": 0123456789abcdef", false},                       // a comment counts too
  };
  for (const auto& c : cases) {
    SSEParser p(16);
    int events = 0;
    bool fits = true;
    // Feed stands before the && so that it runs for each byte even after a failure, while one
    // false result keeps fits false.
    for (char ch : c.stream) fits = p.Feed(std::string_view(&ch, 1), [&](const SSEEvent&) { ++events; }) && fits;
    EXPECT_EQ(fits, c.fits) << c.stream;
    if (!c.fits) {
      // Going past the cap is final: a later, well-formed event is refused and not delivered.
      EXPECT_FALSE(p.Feed("\n\ndata: x\n\n", [&](const SSEEvent&) { ++events; }));
    }
    EXPECT_EQ(events, c.fits ? 1 : 0) << c.stream;
  }
}

// Under CI a missing node or npm fails the tests that need them.
TEST(RequiredToolTest, AMissingToolFailsUnderCI) {
  const char* old = std::getenv("CI");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("CI", "true", 1);
  // The macro catches the fatal failure and checks its text, so the failure doesn't count against
  // this test. It runs the statement in a static function, which is why no local variable may be
  // used in it.
  EXPECT_FATAL_FAILURE(VELK_SKIP_OR_FAIL_IN_CI("node is not installed"), "needed under CI: node is not installed");
  // A variable that was unset is removed again rather than left as an empty string.
  if (old)
    ::setenv("CI", saved.c_str(), 1);
  else
    ::unsetenv("CI");
}

TEST(ContextTest, DeadlinesAndCancellationFlowToChildren) {
  Context parent = Context::Background().WithCancel();
  // The child has an hour of its own left, so only the parent's cancellation can finish it, and
  // the error kind must say so.
  Context child = parent.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(utils::ErrorKind::kCanceled));

  // A child can't outlive its parent's deadline: the 10ms limit wins over the later hour.
  Context shortest = Within(10ms).WithTimeout(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(shortest.Done());
  EXPECT_EQ(shortest.Err().What(), "context deadline exceeded");
}

// The scripted fake over stdio: what the reference server can't show.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running.
    if (!agentstest::HaveNode()) VELK_SKIP_OR_FAIL_IN_CI("node is not installed");
  }
  // Gives a client that has been through the handshake, or null if it couldn't be created. A
  // failed Start or Initialize is recorded but the client is still returned. Both steps share one
  // 10s budget.
  std::unique_ptr<Client> Connect(std::vector<std::string> env_extra = {}) {
    StdioOptions opts;
    opts.command = "node";
    opts.args = {agentstest::FakeServerScript(), "stdio"};
    // The list is the whole current environment with the extras appended, so node is started with
    // variables such as PATH still in place.
    if (!env_extra.empty()) {
      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      env.insert(env.end(), env_extra.begin(), env_extra.end());
      opts.env = env;
    }
    auto c = NewStdioClient(opts);
    EXPECT_TRUE(c.has_value()) << c.error().What();
    if (!c) return nullptr;
    auto ctx = Within(10s);
    EXPECT_TRUE((*c)->Start(ctx).has_value());
    auto init = (*c)->Initialize(ctx, Init());
    EXPECT_TRUE(init.has_value()) << init.error().What();
    return std::move(*c);
  }
};

TEST_F(FakeServerTest, FollowsPagesAndAnswersTheServersOwnRequests) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto tools = c->ListTools(Within(10s));
  ASSERT_TRUE(tools.has_value()) << tools.error().What();
  // The fake hands its tools out over several pages; ListTools follows them and returns one list
  // in page order.
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[2].name, "c");
  EXPECT_EQ(InputSchemaCore((*tools)[0].input_schema),
            Json::parse(R"({"type":"object","properties":{"message":{"type":"string"}}})"));

  // The server asked roots/list right after the handshake. Our answer comes
  // from the client's responder, not in line with our calls: ask the server
  // what it got until it has it.
  Json got;
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    auto reply = c->CallTool(Within(10s), "roots_reply", Json::object());
    ASSERT_TRUE(reply.has_value()) << reply.error().What();
    got = Json::parse(reply->Text());
    // The tool returns JSON null until our reply has reached the server, so null means ask again,
    // for at most 10s.
    if (!got.is_null() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, Json::parse(R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})"));

  auto echo = c->CallTool(Within(10s), "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->Text(), "echo:hi");
  EXPECT_FALSE(echo->is_error);

  // A tool that fails is still an answered call, with is_error set and the reason in its text. A
  // tool the server doesn't know is a protocol error, so the call itself fails. Neither ends the
  // connection, as the final ping shows.
  auto failed = c->CallTool(Within(10s), "fail", Json::object());
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->Text(), "it broke");

  auto unknown = c->CallTool(Within(10s), "nope", Json::object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().What(), "tools/call: unknown tool nope (code -32602)");
  EXPECT_TRUE(c->Ping(Within(5s)).has_value());
}

TEST_F(FakeServerTest, RepeatedCursorAndSilentServerEndWithErrors) {
  auto c = Connect({"FAKE_REPEAT_CURSOR=1"});
  ASSERT_TRUE(c);
  // The tools already received are not returned as a partial list; the repeated cursor makes the
  // whole call an error.
  auto tools = c->ListTools(Within(10s));
  ASSERT_FALSE(tools.has_value());
  EXPECT_EQ(tools.error().What(), "tools/list: the server repeated its page cursor");

  auto start = std::chrono::steady_clock::now();
  auto hung = c->CallTool(Within(300ms), "hang", Json::object());
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().What(), "tools/call: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The connection stays usable after a call gave up.
  EXPECT_TRUE(c->Ping(Within(5s)).has_value());
}

TEST_F(FakeServerTest, AnExitingServerFailsPendingCallsWithItsReason) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto r = c->CallTool(Within(10s), "exit", Json::object());
  ASSERT_FALSE(r.has_value());
  // The pending call learns of the exit at once instead of waiting out its deadline, and the error
  // carries the exit status and the server's parting words.
  EXPECT_EQ(r.error().What(), "tools/call: connection closed: server process exited: exit status 3: bye from the fake");
  auto again = c->Ping(Within(5s));
  ASSERT_FALSE(again.has_value());
}

bool GoneOrZombie(pid_t pid) {
  std::string stat = agentstest::ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The line reads like "123 (node) Z 1 ...". The name in brackets may itself hold spaces and
  // brackets, so the last ')' is searched for; the state letter stands two characters after it. A
  // zombie counts as ended because it only waits for its parent to collect it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST_F(FakeServerTest, ClosingEndsTheServerAndWhatItStarted) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto r = c->CallTool(Within(10s), "spawn", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error().What();
  pid_t grandchild = std::stoi(r->Text());
  // Without this check a grandchild that never ran would make the test pass for nothing.
  ASSERT_FALSE(GoneOrZombie(grandchild));
  c->Close();
  // The grandchild may take a moment to vanish after Close, so it is polled rather than checked
  // once.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!GoneOrZombie(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(GoneOrZombie(grandchild));
  EXPECT_FALSE(c->Ping(Within(1s)).has_value());
}

TEST(StdioClientTest, AProgramThatCantStartFailsAtCreation) {
  // A missing program is reported here, before Start is ever called, and the error names the path.
  auto c = NewStdioClient({"/nonexistent/mcp-server", {}, std::nullopt, ""});
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().What().find("/nonexistent/mcp-server"), std::string::npos) << c.error().What();
}

// The fake server in one of its HTTP modes, ended with the test.
class FakeHttpServer {
 public:
  // The server writes its port to a file in the temporary directory, and the constructor waits up
  // to 10s for that. If the start fails or takes too long, Port() stays empty, which is why tests
  // assert on it before they build a URL.
  explicit FakeHttpServer(const std::string& mode) {
    cmdutil::Command cmd;
    cmd.path = "node";
    cmd.args = {agentstest::FakeServerScript(), mode, (dir_ / "port").string()};
    if (auto p = cmdutil::Start(cmd)) proc_ = *p;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (proc_ && Port().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  // The kill comes first because the server isn't expected to exit by itself, and Wait would then
  // block. Wait collects the ended process.
  ~FakeHttpServer() {
    if (!proc_) return;
    (void)cmdutil::KillProcessTree(proc_->pid());
    (void)proc_->Wait();
  }
  std::string Port() const { return agentstest::ReadText(dir_ / "port"); }

 private:
  // Outlives the server process, since the destructor's body ends it before the members are
  // destroyed.
  testsupport::TempDir dir_;
  std::optional<cmdutil::Process> proc_;
};

TEST(SSEClientTest, AnEndpointOnAnotherHostIsRefused) {
  if (!agentstest::HaveNode()) VELK_SKIP_OR_FAIL_IN_CI("node is not installed");
  FakeHttpServer server("sse-foreign");
  ASSERT_FALSE(server.Port().empty());
  auto c = NewSSEClient({"http://127.0.0.1:" + server.Port() + "/sse", {}, 5000ms});
  ASSERT_TRUE(c.has_value());
  // The endpoint arrives as an event on the stream, and Start already checks it, so no message is
  // posted to the other host.
  auto started = (*c)->Start(Within(10s));
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().What().find("is not on"), std::string::npos) << started.error().What();
}

// Our POST only hands a message over: an answer that goes on and on is cut
// off with an error rather than read into memory for half a minute.
TEST(SSEClientTest, AnEndlessPostAnswerIsCutOff) {
  if (!agentstest::HaveNode()) VELK_SKIP_OR_FAIL_IN_CI("node is not installed");
  FakeHttpServer server("sse-bloat");
  ASSERT_FALSE(server.Port().empty());
  auto c = NewSSEClient({"http://127.0.0.1:" + server.Port() + "/sse", {}, 5000ms});
  ASSERT_TRUE(c.has_value());
  // The stream itself is fine, so Start succeeds; the fault shows only with the first POST, which
  // Initialize makes.
  ASSERT_TRUE((*c)->Start(Within(10s)).has_value());
  auto init = (*c)->Initialize(Within(10s), Init());
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().What(), "initialize: SSE message endpoint: answer larger than 65536 bytes");
}

// A transport in the test's hands: the client's requests are answered by
// the test's function, the server's own requests are handed in by the
// test, and our replies to them can be held up as a slow pipe would.
class ScriptedTransport : public Transport {
 public:
  using Answer = std::function<Json(const Json& request)>;
  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {}
  // The closed handler is dropped: this transport never reports a lost connection.
  void SetHandlers(MessageHandler on_message, ClosedHandler) override { on_message_ = std::move(on_message); }
  utils::Result<void> Start(const Context&) override { return {}; }
  // Sorts messages by shape. A method with an id is a request from the client, answered on the
  // spot; a method without one is a notification and is swallowed; anything else is a reply to the
  // server, which is counted and then blocks while held.
  utils::Result<void> Send(const Json& message, const Context&) override {
    if (message.contains("method")) {
      // The answer reaches the client before Send returns, on the same thread.
      if (message.contains("id")) on_message_(answer_(message));
      return {};
    }
    std::unique_lock lk(mu_);
    // Counting comes before the wait, so a test can see that a reply has arrived while its sender
    // is still stuck.
    ++replies_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    return {};
  }
  // Releasing here keeps a thread that is held up in Send from blocking the client's shutdown.
  void Close() override { Release(); }
  void Deliver(const Json& m) { on_message_(m); }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits up to `d` for `n` replies; the count then.
  size_t Replies(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    // Running out of time is no error; the caller compares the count. With n of 0 the condition
    // holds at once, so Replies(0, 0ms) simply reads the count.
    cv_.wait_for(lk, d, [&] { return replies_ >= n; });
    return replies_;
  }

 private:
  Answer answer_;
  MessageHandler on_message_;
  // Guards held_ and replies_; a waiter on cv_ is woken when a reply arrives or the hold ends.
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t replies_ = 0;
};

// The id is copied from the request, which is how the client matches the answer to its call.
Json Result(const Json& request, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// The server's own requests wait for our one responder: while it is held
// up, they queue only up to the cap, and the drop is logged once.
TEST(ClientLimitsTest, TheServersRequestsQueueOnlyUpToTheCap) {
  auto owned = std::make_unique<ScriptedTransport>([](const Json& r) { return Result(r, Json::object()); });
  // Taken before ownership moves into the client, and valid for as long as the client lives.
  ScriptedTransport& t = *owned;
  std::string logged;
  std::mutex log_mu;
  utils::SetLogOutputs({[&](std::string_view line) {
    // Log lines may come from the client's own threads as well as from this one.
    std::lock_guard lk(log_mu);
    logged += line;
  }});
  Client c(std::move(owned));
  ASSERT_TRUE(c.Start(Within(5s)).has_value());
  // The hold must be in place before the first request, or its reply would pass straight through
  // and the responder would go on emptying the queue.
  t.Hold();
  t.Deliver(Json{{"jsonrpc", "2.0"}, {"id", "first"}, {"method", "ping"}});
  ASSERT_EQ(t.Replies(1, 5s), 1u) << "the responder is now held up";
  for (int i = 0; i < 5000; ++i) t.Deliver(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}});
  t.Release();
  // The first request has already left the queue and sits in Send, so it comes on top of the cap.
  // The remainder of the 5000 must have been dropped.
  const size_t want = 1 + kMaxServerRequests;
  EXPECT_EQ(t.Replies(want, 5s), want);
  // Time for surplus replies to turn up; the wait above returns as soon as the expected number is
  // reached.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.Replies(0, 0ms), want) << "requests past the cap were queued";
  // One request larger than the byte cap is dropped on its own.
  t.Deliver(Json{{"jsonrpc", "2.0"}, {"id", std::string(kMaxServerRequestBytes, 'i')}, {"method", "ping"}});
  // Shows that a drop doesn't close the queue: a small request sent after the oversized one is
  // still answered, which gives exactly one more reply.
  t.Deliver(Json{{"jsonrpc", "2.0"}, {"id", "last"}, {"method", "ping"}});
  EXPECT_EQ(t.Replies(want + 1, 5s), want + 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.Replies(0, 0ms), want + 1);
  c.Close();
  // The sink refers to local variables of this test, so it is removed before they go.
  utils::SetLogOutputs({});
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("dropping the server's requests", at)) != std::string::npos; ++at) ++lines;
  // One line stands for the thousands dropped in the flood, the other for the single oversized
  // request.
  EXPECT_EQ(lines, 2u) << "one line per backlog: " << logged.substr(0, 500);
}

// A server whose cursors go round, or whose list never ends, is stopped
// with an error instead of being paged until the caller's deadline.
TEST(ClientLimitsTest, ToolPagingEndsOnACycleAndAtTheSizeCap) {
  // In the first case the cursors run p1, p2, p1, so comparing only with the previous cursor
  // wouldn't notice. In the second they grow as x, xx, xxx and never repeat. Each page there
  // carries a description of 1 MiB, so the 64 MiB cap is reached after about 64 pages.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& cursor)> next;
    std::string tool_text;
    std::string error;
  } cases[] = {
      {"cycle", [](const std::string& c) { return c == "p1" ? std::string("p2") : std::string("p1"); }, "t",
       "tools/list: the server's page cursors go round in a cycle"},
      {"endless", [](const std::string& c) { return c + "x"; }, std::string(1 << 20, 'd'),
       "tools/list: the tool list is larger than 67108864 bytes"},
  };
  for (const auto& k : cases) {
    Client c(std::make_unique<ScriptedTransport>([&](const Json& r) {
      // The first request carries no cursor, which is passed to next as an empty string.
      const std::string cursor = r.contains("params") ? r["params"].value("cursor", "") : "";
      return Result(r, Json{{"tools", Json::array({{{"name", "t"}, {"description", k.tool_text}}})},
                            {"nextCursor", k.next(cursor)}});
    }));
    ASSERT_TRUE(c.Start(Within(5s)).has_value());
    // The full error text is compared below, so running into this 20s deadline would fail the test
    // too.
    auto tools = c.ListTools(Within(20s));
    ASSERT_FALSE(tools.has_value()) << k.what;
    EXPECT_EQ(tools.error().What(), k.error) << k.what;
  }
}

TEST(HttpClientsTest, BadURLsAreRefusedAtCreation) {
  // An empty string, a URL without a scheme, and two schemes other than HTTP. Both kinds of client
  // must refuse them before any connection is tried.
  for (std::string url : {"", "localhost:6869/sse", "ftp://h/x", "file:///etc/passwd"}) {
    EXPECT_FALSE(NewSSEClient({url, {}, 1000ms}).has_value()) << url;
    EXPECT_FALSE(NewStreamableHTTPClient({url, {}, 1000ms}).has_value()) << url;
  }
}

TEST(HttpClientsTest, AHeaderThatWouldSplitTheRequestIsNeverSent) {
  // Nothing listens there: a request that went out would fail to connect.
  detail::Headers bad{{"X-Key", "a\r\nX-Injected: 1"}};
  auto sse = NewSSEClient({"http://127.0.0.1:1/sse", bad, 1000ms});
  ASSERT_TRUE(sse.has_value());
  // The SSE client opens its stream in Start, so the bad header is refused there.
  auto started = (*sse)->Start(Within(5s));
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().What().find(R"(invalid header value for "X-Key")"), std::string::npos)
      << started.error().What();

  auto http = NewStreamableHTTPClient({"http://127.0.0.1:1/mcp", bad, 1000ms});
  ASSERT_TRUE(http.has_value());
  // The streamable client succeeds here although nothing listens, so Start makes no connection;
  // the header is refused at the first request, in Initialize.
  ASSERT_TRUE((*http)->Start(Within(5s)).has_value());
  auto init = (*http)->Initialize(Within(5s), Init());
  ASSERT_FALSE(init.has_value());
  EXPECT_NE(init.error().What().find(R"(invalid header value for "X-Key")"), std::string::npos) << init.error().What();
}

// The reference server, over each of its transports.
enum class Kind { kStdio, kSSE, kStreamableHTTP };

class ReferenceServerTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ReferenceServerTest, ListsToolsAndCallsOne) {
  std::string why;
  auto entry = agentstest::ReferenceServer(&why);
  if (!entry) VELK_SKIP_OR_FAIL_IN_CI(why);

  // Declared before the client, so that on leaving the test the client is destroyed while the
  // server still exists.
  std::unique_ptr<agentstest::ServerProcess> server;
  utils::Result<std::unique_ptr<Client>> c = std::unexpected(utils::Error("unset"));
  switch (GetParam()) {
    case Kind::kStdio:
      // Over stdio the client launches the server itself. For the two HTTP transports the test
      // runs the server and must wait until it is ready before connecting.
      c = NewStdioClient({"node", {*entry, "stdio"}, std::nullopt, ""});
      break;
    case Kind::kSSE:
      server = std::make_unique<agentstest::ServerProcess>(*entry, "sse");
      ASSERT_TRUE(server->WaitReady(30));
      c = NewSSEClient({"http://localhost:" + std::to_string(server->port()) + "/sse", {}, 5000ms});
      break;
    case Kind::kStreamableHTTP:
      server = std::make_unique<agentstest::ServerProcess>(*entry, "streamableHttp");
      ASSERT_TRUE(server->WaitReady(30));
      c = NewStreamableHTTPClient({"http://localhost:" + std::to_string(server->port()) + "/mcp", {}, 5000ms});
      break;
  }
  ASSERT_TRUE(c.has_value()) << c.error().What();
  Client& client = **c;
  // One 30s budget covers everything from the handshake to the last call.
  auto ctx = Within(30s);
  ASSERT_TRUE(client.Start(ctx).has_value());
  auto init = client.Initialize(ctx, Init());
  ASSERT_TRUE(init.has_value()) << init.error().What();
  EXPECT_EQ(init->protocol_version, kProtocolVersion20241105);
  EXPECT_EQ(init->server_info.value("name", ""), "mcp-servers/everything");

  auto tools = client.ListTools(ctx);
  ASSERT_TRUE(tools.has_value()) << tools.error().What();
  bool has_echo = false;
  for (const auto& t : *tools)
    if (t.name == "echo") {
      has_echo = true;
      EXPECT_EQ(InputSchemaCore(t.input_schema).value("type", ""), "object");
    }
  EXPECT_TRUE(has_echo);

  // The angle brackets and the ampersand must come back unchanged, which shows that no step
  // escapes them.
  auto echo = client.CallTool(ctx, "echo", Json{{"message", "hello <world> & more"}});
  ASSERT_TRUE(echo.has_value()) << echo.error().What();
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(echo->Text(), "Echo: hello <world> & more");
  EXPECT_TRUE(client.Ping(ctx).has_value());

  // The server asks for our roots shortly after the handshake; the client
  // must still work once that exchange has happened.
  std::this_thread::sleep_for(600ms);
  auto sum = client.CallTool(ctx, "get-sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum.has_value()) << sum.error().What();
  // Only the digit is looked for, so the wording of the server's answer is free to differ.
  EXPECT_NE(sum->Text().find("5"), std::string::npos) << sum->Text();
  client.Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, ReferenceServerTest,
                         ::testing::Values(Kind::kStdio, Kind::kSSE, Kind::kStreamableHTTP), [](const auto& info) {
                           // The returned text becomes the end of the test's name, as in
                           // ListsToolsAndCallsOne/SSE. GoogleTest requires these names to be
                           // unique, not empty, and made of letters, digits or underscores.
                           switch (info.param) {
                             case Kind::kStdio:
                               return std::string("Stdio");
                             case Kind::kSSE:
                               return std::string("SSE");
                             default:
                               return std::string("StreamableHTTP");
                           }
                         });

}  // namespace
}  // namespace mcpclient
