/*
 * Serves canned chat answers over plain sockets on loopback. One thread polls for connections and
 * gives each its own worker, which reads a single request, records it, calls the test's handler
 * and writes the reply whole or as an event stream before the socket closes. The request list is
 * shared under mu_, and stop_ is polled in the waits so that destruction need not sit out a long
 * delay. The static builders make the usual replies for handlers to return.
 */
#include "utils/text.h"
#include "support/fake_chat_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace testsupport {

using utils::Json;

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

using utils::Lower;

}  // namespace

std::string FakeChatRequest::Header(const std::string& name) const {
  // Stored names are already lower-case, so only the asked name is folded. The first match wins,
  // and an absent header looks the same as an empty one.
  for (const auto& [k, v] : headers)
    if (k == Lower(name)) return v;
  return "";
}

FakeChatServer::FakeChatServer(Handler handler, int port) : handler_(std::move(handler)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On failure listen_fd_ stays -1 and no thread starts, so ok() is false and the destructor has
  // nothing to join or close.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Read back from the socket, because with port 0 the system has only now chosen the number.
  port_ = ntohs(a.sin_port);
  // Set before the thread starts, since Serve polls this descriptor.
  listen_fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

FakeChatServer::~FakeChatServer() {
  stop_ = true;
  // The accept thread is joined first because it alone adds to workers_. The listening socket
  // closes last, when nothing polls it.
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeChatServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::vector<FakeChatRequest> FakeChatServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeChatServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_; a bare accept could block for good.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] {
      Handle(fd);
      ::close(fd);
    });
  }
}

void FakeChatServer::Handle(int fd) {
  std::string data;
  char buf[8192];
  size_t header_end = std::string::npos;
  size_t need = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 4 is the blank line's CRLF CRLF. With headers ending at 100 and a length of 20, reading
    // stops at 124 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (stop_) return;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    // Searches all the data so far, so a terminator split between two reads is still found.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = Lower(data.substr(0, header_end));
      if (auto cl = lower.find("content-length:"); cl != std::string::npos) need = std::stoul(lower.substr(cl + 15));
    }
  }
  if (header_end == std::string::npos) return;
  FakeChatRequest req;
  std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  req.path = first.substr(first.find(' ') + 1);
  // "POST /v1/x HTTP/1.1" gives the method "POST" and the path "/v1/x"; a query would stay in the
  // path.
  req.path = req.path.substr(0, req.path.find(' '));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    if (auto c = line.find(':'); c != std::string::npos) {
      std::string v = line.substr(c + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers.emplace_back(Lower(line.substr(0, c)), v);
    }
    pos = e + 2;
  }
  req.body = data.substr(header_end + 4, need);
  auto j = utils::ParseJson(req.body);
  req.json = j ? *j : Json();
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, and the lock is let go, so a handler may call Requests()
    // and find its own request there.
    requests_.push_back(req);
  }
  FakeChatReply reply = handler_(req);
  // Sleeps in 10 ms slices to notice stop_, rounding up: a delay of 25 takes three slices.
  for (int waited = 0; waited < reply.delay_ms && !stop_; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (stop_) return;
  if (!reply.events.empty() && reply.status == 200) {
    // The cut stream promises far more bytes than follow, so the close reads as a broken transfer.
    // Without a length, the close is the normal end.
    const std::string length = reply.cut ? "Content-Length: 1000000\r\n" : "";
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + length + "Connection: close\r\n\r\n"))
      return;
    for (size_t i = 0; i < reply.events.size(); ++i) {
      // Names pair with events by index, so events past the end of the name list go out unnamed.
      const std::string name = i < reply.event_names.size() ? "event: " + reply.event_names[i] + "\n" : "";
      if (!WriteAll(fd, name + "data: " + reply.events[i] + "\n\n")) return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    reply.body;
  WriteAll(fd, out);
}

FakeChatReply FakeChatServer::Answer(const std::string& content, int total_tokens) {
  Json body{{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices", Json::array({Json{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", content}}},
                                          {"finish_reason", "stop"}}})},
            {"usage", {{"total_tokens", total_tokens}}}};
  return {200, body.dump(), {}, 0};
}

FakeChatReply FakeChatServer::ToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls) {
  Json list = Json::array();
  // Arguments stay a string inside the JSON, as the API sends them, so a test can pass malformed
  // argument text.
  for (const auto& [id, name, args] : calls)
    list.push_back(Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}});
  Json body{
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}},
                                    {"finish_reason", "tool_calls"}}})}};
  return {200, body.dump(), {}, 0};
}

FakeChatReply FakeChatServer::Stream(const std::vector<std::string>& pieces) {
  FakeChatReply r;
  for (const auto& p : pieces)
    r.events.push_back(Json{{"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", p}}}}})}}.dump());
  // Added even for no pieces, which keeps events non-empty and so makes Handle choose the stream
  // form.
  r.events.push_back("[DONE]");
  return r;
}

}  // namespace testsupport
