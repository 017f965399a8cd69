#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "mcp_fixture.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;

// Reads an event stream on a thread of its own and splits it into events.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    thread_ = std::thread([this, url] {
      utils::HttpRequest req;
      req.url = url;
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
  StreamReader stream(Url("/sse/task"));
  auto endpoint = stream.WaitFor("event: endpoint");
  ASSERT_TRUE(endpoint);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*endpoint, m,
                               std::regex("event: endpoint\ndata: (/message/task\\?sessionId=[0-9a-f-]{36})")))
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

  EXPECT_EQ(Http("POST", post, "{oops").status, 400);
  EXPECT_EQ(Http("POST", post, "{}", {{"Origin", "https://evil.example"}}).status, 403);
  // The same session id on another group's endpoint is unknown there.
  EXPECT_EQ(Http("POST", std::regex_replace(post, std::regex("/message/task"), "/message/task_debug"), "{}").status,
            404);
  stream.Stop();
}

}  // namespace
}  // namespace mcptest
