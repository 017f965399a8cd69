// Our client of the OpenAI Chat Completions protocol: POST to the base URL
// plus "/chat/completions" with the key as bearer token, whole answers or
// server-sent event streams, optionally through a fixed proxy. Made anew
// for every call from the stored settings; holds no connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "utils/error.h"
#include "utils/json.h"

namespace ai {

inline constexpr const char* kDefaultChatBaseURL = "https://api.openai.com/v1";

struct ChatClientOptions {
  std::string api_key;
  std::string base_url;   // empty: kDefaultChatBaseURL
  std::string proxy_url;  // empty: the environment's proxy settings
};

// A failed exchange names the answer's status when one came; addresses in
// error texts carry no user-info.
class ChatClient {
 public:
  explicit ChatClient(ChatClientOptions opts);

  const std::string& BaseURL() const { return opts_.base_url; }

  // One request ({"model", "messages", "tools"?}); the whole answer, which
  // fails beyond kAnswerLimit bytes.
  utils::Result<utils::Json> Complete(const utils::Json& request, std::chrono::milliseconds limit) const;
  static constexpr size_t kAnswerLimit = 16u << 20;

  // The same request streamed: `on_chunk` gets every chunk object in order;
  // it ends at "[DONE]" or when the server closes the stream. `opened`, when
  // given, tells whether the server accepted the request (a 2xx answer
  // began), so a failure can be told apart from a stream that broke.
  using ChunkHandler = std::function<void(const utils::Json& chunk)>;
  utils::Result<void> Stream(const utils::Json& request, std::chrono::milliseconds limit, const ChunkHandler& on_chunk,
                             bool* opened = nullptr) const;

 private:
  ChatClientOptions opts_;
};

// The URL a proxy setting must parse as: scheme://host[:port].
utils::Result<void> CheckProxyURL(const std::string& url);

}  // namespace ai
