// An HTTP server on loopback standing in for a group robot's webhook: it
// records every request and answers each with a fixed status and body.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace notifytest {

struct WebhookRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

class WebhookFake {
 public:
  explicit WebhookFake(int status = 200, std::string body = R"({"errcode":0,"errmsg":"ok"})");
  ~WebhookFake();
  WebhookFake(const WebhookFake&) = delete;
  WebhookFake& operator=(const WebhookFake&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  std::vector<WebhookRequest> Requests();

 private:
  struct Impl;
  void Serve();

  int status_;
  std::string body_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<WebhookRequest> requests_;
  std::thread thread_;
};

}  // namespace notifytest
