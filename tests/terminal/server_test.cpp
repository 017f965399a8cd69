/*
 * Runs a whole terminal server on a local port and talks to it over real HTTP and WebSocket
 * connections, with real shells behind them. Start() has to come first in each test: it listens,
 * runs Serve() on its own thread and keeps the port and token that Target() and Sessions() build
 * their requests from. The tests then act as clients, compare frames, close codes and HTTP
 * statuses, and read the session list for the server's own view. Sessions that end some time after
 * their connection are polled for with Eventually.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "support/eventually.h"
#include "terminal/hosting/terminal_server.h"
#include "terminal/term_client.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;
using termtest::HttpDo;
using termtest::TermClient;

using testsupport::Eventually;

// Takes the first marker in the text, or -1 when there is none. The closing ":END" matters: output
// arrives in pieces, and without it a number cut in the middle would pass for a pid.
int PidIn(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("PID=([0-9]+):END"))) return -1;
  return std::stoi(m[1]);
}

// Prints the shell's pid without the typed command line matching.
constexpr const char* kEchoPid = "echo \"P\"\"ID=$$:E\"\"ND\"\n";

class TerminalServerTest : public ::testing::Test {
 protected:
  void Start(terminal::TerminalServerOptions options = {}) {
    server_ = std::make_unique<terminal::TerminalServer>(std::move(options));
    // Listening comes before the thread starts, so the address is known below and clients can
    // connect even if Serve() has not run yet.
    ASSERT_TRUE(server_->Listen().has_value());
    serve_ = std::thread([s = server_.get()] { s->Serve(); });
    const auto address = server_->Address();
    port_ = static_cast<std::uint16_t>(std::stoi(address.address.substr(address.address.rfind(':') + 1)));
    token_ = address.token;
  }
  void TearDown() override {
    // The server goes first because its end is what makes Serve() return; a join before that would
    // wait forever. The joinable check covers a Start() that failed before it made the thread.
    server_.reset();
    if (serve_.joinable()) serve_.join();
  }

  // The parts are joined without escaping, so `extra` must start with "&" and hold text that is
  // ready for a URL.
  std::string Target(const std::string& session, const std::string& extra = "&shell=/bin/sh") const {
    return "/ws?session_id=" + session + extra + "&token=" + token_;
  }
  utils::Json Sessions() const {
    auto answer = HttpDo(port_, "GET", "/api/terminal/sessions?token=" + token_);
    // An EXPECT also counts inside a polled condition: one answer other than 200 fails the test
    // even if a later poll succeeds.
    EXPECT_EQ(answer.status, 200);
    return utils::ParseJson(answer.body).value_or(utils::Json());
  }

  std::unique_ptr<terminal::TerminalServer> server_;
  std::thread serve_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(TerminalServerTest, EchoAndResizeOverARealWebSocket) {
  Start();
  TermClient c;
  ASSERT_TRUE(c.Connect(port_, Target("tab1")).has_value());
  c.SendData("echo hi\n");
  // Once as the terminal echoes the typed line, once from the shell.
  EXPECT_TRUE(c.WaitOutput("hi\r\n", 5s, 2).has_value());

  c.SendResize(100, 30);
  // stty prints rows before columns, so 100 columns by 30 rows reads "30 100".
  c.SendData("stty size\n");
  EXPECT_TRUE(c.WaitOutput("30 100").has_value());
  c.SendResize(0, 50);  // dropped: the size stays
  // WaitOutput takes the frames it reads off the queue and starts with empty text, so this match
  // has to come from the second stty.
  c.SendData("stty size\n");
  EXPECT_TRUE(c.WaitOutput("30 100").has_value());

  auto list = Sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "tab1");
  EXPECT_EQ(list[0]["status"], "Active");
  EXPECT_EQ(list[0]["cols"], 100);
  EXPECT_EQ(list[0]["rows"], 30);
}

TEST_F(TerminalServerTest, TakeOverReplaysHistoryAndKeepsTheShell) {
  Start();
  TermClient first;
  ASSERT_TRUE(first.Connect(port_, Target("tab")).has_value());
  first.SendData(kEchoPid);
  auto before = first.WaitOutput(":END");
  ASSERT_TRUE(before.has_value());
  const int pid = PidIn(*before);
  ASSERT_GT(pid, 0);

  TermClient second;
  ASSERT_TRUE(second.Connect(port_, Target("tab", "&shell=/bin/sh&cwd=/tmp")).has_value());
  // The replayed history has to be the first frame, ahead of live output. It holds the marker the
  // first client's command printed, which is how the old pid can be found in it.
  auto history = second.Next();
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->op_code, protocol::kOpData);
  EXPECT_EQ(PidIn(history->payload), pid);

  ASSERT_TRUE(first.WaitClosed());
  // 4001 lies in the range WebSocket leaves to applications, so a client can tell a take-over from
  // an ordinary close.
  EXPECT_EQ(first.CloseCode(), 4001);
  EXPECT_EQ(first.CloseReason(), "Session taken over");
  // The old connection has ended by now; the shell must have outlived it.
  std::this_thread::sleep_for(200ms);
  // Next() has already taken the history off the queue, so the marker found below is printed by a
  // shell that still runs.
  second.SendData(kEchoPid);
  auto after = second.WaitOutput(":END");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(PidIn(*after), pid);
  auto list = Sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "Active");
  EXPECT_EQ(list[0]["cwd"], "");  // a take-over keeps the session's own folder
}

TEST_F(TerminalServerTest, ADifferentShellReplacesTheSession) {
  Start();
  TermClient first;
  ASSERT_TRUE(first.Connect(port_, Target("tab")).has_value());
  first.SendData(kEchoPid);
  auto before = first.WaitOutput(":END");
  ASSERT_TRUE(before.has_value());

  TermClient second;
  // Same session id, other shell: this needs /bin/dash on the machine and among the shells the
  // server offers.
  ASSERT_TRUE(second.Connect(port_, Target("tab", "&shell=/bin/dash")).has_value());
  second.SendData(kEchoPid);
  auto after = second.WaitOutput(":END");
  ASSERT_TRUE(after.has_value());
  // PidIn takes the first marker, so history replayed from the old shell would show the old pid
  // and fail here too.
  EXPECT_NE(PidIn(*after), PidIn(*before));
  auto list = Sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["shell"], "/bin/dash");
}

TEST_F(TerminalServerTest, OversizeMessageEndsTheConnectionAndTheShell) {
  Start();
  TermClient c;
  ASSERT_TRUE(c.Connect(port_, Target("big")).has_value());
  // Waiting for output proves the shell is up, so the empty list at the end means it went away and
  // not that it had yet to start.
  c.SendData("echo ready\n");
  ASSERT_TRUE(c.WaitOutput("ready").has_value());
  // Sent without a packet header: the size of the WebSocket message alone must end the connection,
  // with 1009, the standard code for a message too big.
  c.SendRaw(std::string(70'000, 'x'));
  ASSERT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.CloseCode(), 1009);
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }));
}

TEST_F(TerminalServerTest, AShellThatExitsEndsItsConnectionNormally) {
  Start();
  TermClient c;
  ASSERT_TRUE(c.Connect(port_, Target("gone")).has_value());
  c.SendData("echo ready\n");
  ASSERT_TRUE(c.WaitOutput("ready").has_value());
  c.SendData("exit\n");
  ASSERT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.CloseCode(), 1000);
  EXPECT_EQ(c.CloseReason(), "shell exited");
  // The close frame can reach the client before the session has left the list, hence the polling.
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }));
}

TEST_F(TerminalServerTest, DroppedInputIsReportedAndOtherFramesAnswered) {
  Start();
  TermClient c;
  ASSERT_TRUE(c.Connect(port_, Target("paste")).has_value());
  // The packet header adds 6 bytes, which is why the error speaks of 30,006. The message is
  // dropped whole, but the connection stays open for the frames below.
  c.SendData(std::string(30'000, 'a'));
  auto error = c.WaitError();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "rate limit exceeded: message of 30006 bytes dropped");

  // The length is given because the bytes hold zeros; without it the string would end after the
  // first two.
  c.SendRaw(std::string("\x02\x01\x00\x00\x00\x00", 6));         // bad version: dropped
  c.SendRaw(protocol::Encoder{}.Encode(protocol::kOpPong, ""));  // unknown from a client: ignored
  c.SendRaw(protocol::Encoder{}.Encode(protocol::kOpPing, "anything"));
  std::optional<protocol::Packet> pong;
  // Prompt and echo frames may come before the pong, so up to 20 frames are looked at. An empty
  // result from Next() does not end the loop.
  for (int i = 0; i < 20 && !(pong && pong->op_code == protocol::kOpPong); ++i) pong = c.Next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->op_code, protocol::kOpPong);
  // The answer does not carry the ping's payload back.
  EXPECT_TRUE(pong->payload.empty());
  // The quotes vanish when the shell runs the line. The echoed input shows st''ill, so "still" can
  // come only from the command's output.
  c.SendData("echo st''ill\n");
  EXPECT_TRUE(c.WaitOutput("still").has_value());
}

TEST_F(TerminalServerTest, RefusesUnknownShellsAndFolders) {
  Start();
  struct Case {
    std::string extra, error;
  };
  const Case cases[] = {
      {"&shell=/usr/bin/env", "failed to create session: shell \"/usr/bin/env\" is not one of the available shells"},
      {"&shell=/bin/sh&cwd=/nonexistent/dir",
       "failed to create session: cwd \"/nonexistent/dir\" is not an existing folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    TermClient client;
    // The upgrade itself succeeds. The refusal arrives as an error frame, and then the connection
    // closes.
    ASSERT_TRUE(client.Connect(port_, Target("bad", c.extra)).has_value());
    EXPECT_EQ(client.WaitError(), c.error);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_TRUE(Sessions().empty());

  // "cwd" wins over "dir"; a session without an id gets a time-based one.
  TermClient named;
  // Written out by hand because Target() puts in a session_id every time. The "dir" folder does
  // not exist, so using it would fail the session.
  ASSERT_TRUE(named.Connect(port_, "/ws?shell=/bin/sh&cwd=/tmp&dir=/nonexistent&token=" + token_).has_value());
  named.SendData("pwd\n");
  EXPECT_TRUE(named.WaitOutput("/tmp\r\n").has_value());
  auto list = Sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["id"].get<std::string>().starts_with("session-"));
}

TEST_F(TerminalServerTest, OriginAndTokenGuardEveryRoute) {
  Start();
  const termtest::HeaderList ui = {{"Origin", "http://127.0.0.1:9345"}};
  // Refused on the head, and still readable by the UI.
  auto refused = HttpDo(port_, "POST", "/api/shells", ui);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:9345");
  EXPECT_EQ(HttpDo(port_, "GET", "/api/shells?token=" + std::string(32, '0'), ui).status, 401);
  EXPECT_EQ(HttpDo(port_, "GET", "/api/terminal/sessions").status, 401);

  auto shells =
      HttpDo(port_, "GET", "/api/shells", {{"Origin", "http://127.0.0.1:9345"}, {"Authorization", "Bearer " + token_}});
  EXPECT_EQ(shells.status, 200);
  EXPECT_EQ(shells.Header("Content-Type"), "application/json");
  EXPECT_EQ(shells.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:9345");
  ASSERT_TRUE(shells.body.ends_with("\n"));
  auto doc = utils::ParseJson(shells.body);
  ASSERT_TRUE(doc.has_value());
  // The route must give the same list, in the same order, as the manager itself.
  EXPECT_EQ((*doc)["shells"], utils::Json(server_->Manager()->GetAvailableShells()));

  // Browsers send a preflight without credentials, so this one has no token and must still be
  // answered, with 204.
  auto preflight = HttpDo(port_, "OPTIONS", "/api/shells", ui);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:9345");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
  EXPECT_FALSE(preflight.Header("Access-Control-Allow-Headers").empty());

  // localhost:9345 is no address the program writes: a page there may be
  // another account's, on [::1].
  for (const std::string origin : {"http://evil.example", "http://localhost:9345"}) {
    const termtest::HeaderList evil = {{"Origin", origin}};
    // The token is right here, so the 403 comes from the origin alone.
    EXPECT_EQ(HttpDo(port_, "GET", "/api/shells?token=" + token_, evil).status, 403) << origin;
    EXPECT_EQ(HttpDo(port_, "OPTIONS", "/api/shells", evil).status, 403) << origin;
    TermClient foreign;
    EXPECT_FALSE(foreign.Connect(port_, Target("x"), evil).has_value()) << origin;
    EXPECT_EQ(foreign.HandshakeStatus(), 403) << origin;
  }
  TermClient no_token;
  // An accepted origin does not replace the token: the upgrade is refused with 401.
  EXPECT_FALSE(no_token.Connect(port_, "/ws?session_id=x&shell=/bin/sh", ui).has_value());
  EXPECT_EQ(no_token.HandshakeStatus(), 401);
  EXPECT_TRUE(Sessions().empty());
}

// A page that rebinds its name to 127.0.0.1 reaches neither a route nor
// the upgrade, token or not.
TEST_F(TerminalServerTest, HostNamesThisMachineAndPortOnEveryRouteAndUpgrade) {
  Start();
  // Each case's headers replace the ones the client would send, so a Host given here is the one
  // the server sees. The Sec-Fetch-Site case keeps the normal Host and is refused for that header
  // alone. The case with "@" has the right name and port at its start, so comparing just the
  // beginning would let it through.
  struct Case {
    termtest::HeaderList headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "evil.example:" + std::to_string(port_)}}, 403},
      {{{"Host", "localhost:1"}}, 403},
      {{{"Host", "localhost:" + std::to_string(port_) + "@evil.example"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Host", "localhost:" + std::to_string(port_)}}, 200},
      {{{"Host", "[::1]"}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDo(port_, "GET", "/api/shells?token=" + token_, c.headers).status, c.status) << c.headers[0].second;
    TermClient ws;
    auto opened = ws.Connect(port_, Target("h"), c.headers);
    // The upgrade must agree with the plain route: it opens where the route gives 200 and
    // otherwise fails with the same status.
    EXPECT_EQ(opened.has_value(), c.status == 200) << c.headers[0].second;
    if (!opened) {
      EXPECT_EQ(ws.HandshakeStatus(), c.status) << c.headers[0].second;
    }
  }
}

// One slot per address: a new session ends every other one, so two
// connections can't both keep theirs for long; one that holds its slot can.
TEST_F(TerminalServerTest, ConnectionSlotsAreGivenBackOnce) {
  terminal::TerminalServerOptions options;
  options.endpoint.max_conns_per_ip = 1;
  Start(options);
  TermClient a;
  ASSERT_TRUE(a.Connect(port_, Target("a")).has_value());
  TermClient refused;
  EXPECT_FALSE(refused.Connect(port_, Target("b")).has_value());
  EXPECT_EQ(refused.HandshakeStatus(), 429);

  a.Close();
  // The slot comes back once the server has seen a's close, which a loaded
  // machine delays: until then b is refused like any second connection.
  std::unique_ptr<TermClient> b;
  for (auto until = std::chrono::steady_clock::now() + 5s; !b && std::chrono::steady_clock::now() < until;) {
    auto next = std::make_unique<TermClient>();
    if (next->Connect(port_, Target("b")).has_value()) {
      b = std::move(next);
    } else {
      EXPECT_EQ(next->HandshakeStatus(), 429);
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(b) << "a's slot was never given back";
  // b holds the slot now: the next one must be refused again.
  TermClient c;
  // If a's end gave the slot back twice, the count would fall below the connections really open
  // and c would get in.
  EXPECT_FALSE(c.Connect(port_, Target("c")).has_value());
  EXPECT_EQ(c.HandshakeStatus(), 429);
}

TEST_F(TerminalServerTest, PongsKeepAConnectionAliveAndSilenceEndsIt) {
  terminal::TerminalServerOptions options;
  // A limit many pings long: a pong that waits on a busy machine's
  // scheduler must not look like silence.
  options.endpoint.read_timeout = 2s;
  options.endpoint.ping_period = 150ms;
  Start(options);
  TermClient live;
  ASSERT_TRUE(live.Connect(port_, Target("live")).has_value());
  // 4 s is twice the read timeout. The client sends no data in that time, so the connection lasts
  // only if the pongs restart the limit.
  EXPECT_FALSE(live.WaitClosed(4s));
  live.SendData("echo al''ive\n");
  EXPECT_TRUE(live.WaitOutput("alive").has_value());
  live.Close();

  TermClient silent;
  ASSERT_TRUE(silent.Connect(port_, Target("silent")).has_value());
  // Pausing does not cancel the read already waiting, and that read would still answer pings. The
  // echo below completes it; after that no pong goes out and the 2 s limit runs down.
  silent.PauseReading();
  silent.SendData("echo x\n");  // ends the read in flight; none follows
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }, 6s));
}

TEST_F(TerminalServerTest, StopClosesEveryTerminal) {
  Start();
  TermClient c;
  ASSERT_TRUE(c.Connect(port_, Target("s")).has_value());
  c.SendData("echo u''p\n");
  ASSERT_TRUE(c.WaitOutput("up\r\n").has_value());
  // The list is checked at once, without polling: Stop() must have ended the sessions by the time
  // it returns, while the HTTP routes go on answering.
  server_->Stop();
  auto answer = HttpDo(port_, "GET", "/api/terminal/sessions?token=" + token_);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]\n");
}

}  // namespace
