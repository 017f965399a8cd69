// A fake Chat Completions endpoint on loopback for the AI tests: every
// request is recorded and answered by the test's handler, either whole or
// as a server-sent event stream. One connection per request.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/json.h"

namespace testsupport {

struct FakeChatRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  utils::Json json;  // the body parsed; null when it isn't JSON
  std::string Header(const std::string& name) const;
};

struct FakeChatReply {
  int status = 200;
  std::string body;                 // a whole answer
  std::vector<std::string> events;  // when set: a stream of these "data:" payloads
  int delay_ms = 0;                 // before answering
  // The stream promises more than it sends, then the connection closes: it
  // breaks midway.
  bool cut = false;
  // Each event's "event:" name where the API names them (Anthropic's
  // Messages); none when empty.
  std::vector<std::string> event_names{};
};

class FakeChatServer {
 public:
  using Handler = std::function<FakeChatReply(const FakeChatRequest&)>;
  // Port 0 picks a free one. Fails the test when it can't listen.
  explicit FakeChatServer(Handler handler, int port = 0);
  ~FakeChatServer();

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string BaseURL() const;  // http://127.0.0.1:<port>/v1
  std::vector<FakeChatRequest> Requests();

  // A whole answer whose first choice says `content`.
  static FakeChatReply Answer(const std::string& content, int total_tokens = 7);
  // A whole answer asking for tool calls: (id, name, arguments text).
  static FakeChatReply ToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls);
  // A stream of these content pieces, then "[DONE]".
  static FakeChatReply Stream(const std::vector<std::string>& pieces);

 private:
  void Serve();
  void Handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<FakeChatRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace testsupport
