#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>

#include "mcp_fixture.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;

// Reads an event stream on a thread of its own and splits it into events.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class StreamReader {
 public:
  StreamReader(const std::string& url, HeaderList headers) {
    thread_ = std::thread([this, url, headers = std::move(headers)] {
      utils::HttpRequest req;
      req.url = url;
      req.headers = headers;
      req.use_env_proxy = false;
      req.timeout = 20s;
      req.on_data = [this](std::string_view chunk) {
        std::lock_guard lock(mu_);
        buffer_.append(chunk);
        return !stop_.load();
      };
      (void)utils::HttpDo(req);
    });
  }
  ~StreamReader() {
    stop_ = true;
    thread_.join();
  }
  // The complete events (and comments) so far.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = buffer_.find("\n\n", start)) != std::string::npos; start = end + 2)
      out.push_back(buffer_.substr(start, end - start));
    return out;
  }
  std::optional<std::string> WaitFor(const std::string& needle) {
    std::optional<std::string> found;
    Eventually([&] {
      for (const auto& e : Events())
        if (e.find(needle) != std::string::npos) found = e;
      return found.has_value();
    });
    return found;
  }
  void Stop() { stop_ = true; }

 private:
  std::mutex mu_;
  std::string buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MCPServerTest, SSEStreamsCarryAnswersWithTheirIdsAsSent) {
  mcp::BuiltinMCPServerOptions o;
  o.sse.keep_alive = 100ms;
  StartServer(Deps(), o);
  StreamReader stream(Url("/sse/task"), {Auth()});
  auto endpoint = stream.WaitFor("event: endpoint");
  ASSERT_TRUE(endpoint);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(*endpoint, m, std::regex("event: endpoint\ndata: (/message/task\\?sessionId=[0-9a-f-]{36})")))
      << *endpoint;
  const std::string post = m[1];

  auto res = Http("POST", post, R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})");
  EXPECT_EQ(res.status, 202);
  EXPECT_TRUE(stream.WaitFor(R"(data: {"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"));

  res = Http("POST", post,
             R"([{"jsonrpc":"2.0","id":"s-1","method":"tools/call","params":{"name":"nope"}},)"
             R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
             R"({"jsonrpc":"2.0","id":7.0,"method":"resources/list"}])");
  EXPECT_EQ(res.status, 202);
  EXPECT_TRUE(stream.WaitFor(
      R"(data: {"error":{"code":-32602,"data":null,"message":"Unknown tool: nope"},"id":"s-1","jsonrpc":"2.0"})"));
  EXPECT_TRUE(stream.WaitFor(
      R"(data: {"error":{"code":-32601,"data":null,"message":"Method not found"},"id":7.0,"jsonrpc":"2.0"})"));
  EXPECT_TRUE(stream.WaitFor(": keep-alive"));

  // An id that is null, a fraction or another kind makes no request: each
  // is refused on the stream, none answered.
  const std::string invalid = R"(data: {"error":{"code":-32600,"data":null,"message":"Invalid Request"},"id":null,)";
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (const auto& e : stream.Events()) n += e.find(needle) != std::string::npos;
    return n;
  };
  for (const char* id : {"null", "1.5", "true", R"({"n":1})"})
    EXPECT_EQ(Http("POST", post, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})").status, 202)
        << id;
  EXPECT_TRUE(Eventually([&] { return count(invalid) == 4; })) << count(invalid);
  EXPECT_EQ(count(R"("jsonrpc":"2.0","result":{})"), 1u);  // the first ping's answer alone

  EXPECT_EQ(Http("POST", post, "{oops").status, 400);
  EXPECT_EQ(Http("POST", post, "{}", {{"Origin", "https://evil.example"}}).status, 403);
  // The same session id on another group's endpoint is unknown there.
  EXPECT_EQ(Http("POST", std::regex_replace(post, std::regex("/message/task"), "/message/task_debug"), "{}").status,
            404);
  stream.Stop();
}

// A client that can send no header shows the token in the address: the
// endpoint its stream names carries it on, so its posts are let in; a
// client that sent the header is told no token.
TEST_F(MCPServerTest, AStreamOpenedWithTheTokenInItsAddressNamesAnEndpointThatTakesIt) {
  mcp::BuiltinMCPServerOptions o;
  o.sse.keep_alive = 100ms;
  StartServer(Deps(), o);
  StreamReader by_query(Url("/sse/task?token=" + server->Token()), {});
  StreamReader by_header(Url("/sse/task"), {Auth()});
  auto endpoint = by_query.WaitFor("event: endpoint");
  ASSERT_TRUE(endpoint);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *endpoint, m, std::regex("event: endpoint\ndata: (/message/task\\?sessionId=[0-9a-f-]{36})&token=([0-9a-f]+)")))
      << *endpoint;
  EXPECT_EQ(m[2], server->Token());
  EXPECT_EQ(RawHttp("POST", m[0].str().substr(std::string("event: endpoint\ndata: ").size()),
                    R"({"jsonrpc":"2.0","id":"q","method":"ping"})")
                .status,
            202);
  EXPECT_TRUE(by_query.WaitFor(R"(data: {"id":"q","jsonrpc":"2.0","result":{}})"));
  // Without the token the session id alone opens nothing.
  EXPECT_EQ(RawHttp("POST", m[1].str(), R"({"jsonrpc":"2.0","id":"n","method":"ping"})").status, 401);

  auto plain = by_header.WaitFor("event: endpoint");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("token"), std::string::npos) << *plain;
  by_query.Stop();
  by_header.Stop();
}

// Each open stream holds a server thread: the port takes only so many,
// counted over every group's stream, and frees a place when one ends.
TEST_F(MCPServerTest, EventStreamsAreCappedOverThePort) {
  mcp::BuiltinMCPServerOptions o;
  o.sse.keep_alive = 100ms;
  o.max_sse_streams = 2;
  StartServer(Deps(), o);
  auto first = std::make_unique<StreamReader>(Url("/sse"), HeaderList{Auth()});
  StreamReader second(Url("/sse/task"), {Auth()});
  ASSERT_TRUE(first->WaitFor("event: endpoint"));
  ASSERT_TRUE(second.WaitFor("event: endpoint"));

  auto refused = Http("GET", "/sse/workflow");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many open event streams\n");
  // Posting to an open session is not a stream and still works.
  EXPECT_EQ(Http("POST", "/message?sessionId=nope", "{}").status, 404);

  first.reset();
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));
  std::this_thread::sleep_for(100ms);  // the stream's place is given back just after its session
  StreamReader third(Url("/sse/workflow"), {Auth()});
  EXPECT_TRUE(third.WaitFor("event: endpoint"));
}

// Posted messages run on a bounded pool: past the per-session and the
// transport's limits a post is refused at once, and the work admitted is
// all answered.
TEST_F(MCPServerTest, PostedMessagesAreBoundedPerSessionAndOverall) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  auto deps = Deps();
  Group(deps, "workflow").rows = Rows({{{"block", "", {}}, [&](const mcp::CallContext&, const mcp::CallToolRequest&) {
                                          ++running;
                                          std::unique_lock lock(mu);
                                          cv.wait(lock, [&] { return release; });
                                          return utils::Result<mcp::CallToolResult>(mcp::CallToolResult::Text("done"));
                                        }}});
  mcp::BuiltinMCPServerOptions o;
  o.sse.keep_alive = 100ms;
  o.sse.max_session_messages = 2;
  o.sse.max_threads = 1;
  o.sse.max_queued = 1;
  StartServer(deps, o);

  auto open = [&](StreamReader& stream) {
    auto endpoint = stream.WaitFor("event: endpoint");
    EXPECT_TRUE(endpoint);
    return endpoint ? endpoint->substr(endpoint->find("data: ") + 6) : std::string();
  };
  StreamReader first(Url("/sse/workflow"), {Auth()}), second(Url("/sse/workflow"), {Auth()});
  const std::string a = open(first), b = open(second);
  auto call = [&](const std::string& post, int id) {
    return Http("POST", post, utils::Format(R"({"id":%d,"method":"tools/call","params":{"name":"block"}})", id));
  };

  EXPECT_EQ(call(a, 1).status, 202);
  ASSERT_TRUE(Eventually([&] { return running == 1; }));
  EXPECT_EQ(call(a, 2).status, 202);  // waits in the queue
  auto over_session = call(a, 3);
  EXPECT_EQ(over_session.status, 429);
  EXPECT_EQ(
      over_session.body,
      R"({"error":{"code":-32000,"data":null,"message":"too many messages in flight for this session"},"id":3,"jsonrpc":"2.0"})"
      "\n");
  auto over_pool = call(b, 4);
  EXPECT_EQ(over_pool.status, 503);
  EXPECT_NE(over_pool.body.find("server busy"), std::string::npos);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int id : {1, 2}) EXPECT_TRUE(first.WaitFor(utils::Format(R"("id":%d,"jsonrpc":"2.0","result")", id))) << id;
  EXPECT_EQ(call(b, 5).status, 202);
  EXPECT_TRUE(second.WaitFor(R"("id":5,"jsonrpc":"2.0","result")"));
  first.Stop();
  second.Stop();
}

}  // namespace
}  // namespace mcptest
