// A stand-in for a running instance's HTTP server on a loopback port of
// its own: answers each "METHOD /path" with a chosen status and records
// what it was sent, and on which connection. Given the local token it
// proves itself as the program does (POST /api/prove); it keeps a
// connection open for the next request, one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/http/program_proof.h"
#include "utils/json.h"

namespace testsupport {

class FakeInstance {
 public:
  struct Request {
    std::string method, path, content_type, authorization, body;
    int connection = 0;  // counted from 1 in the order accepted
  };

  // status < 0 makes the route hang without an answer. With `token`, POST
  // /api/prove is answered as the program answers it, unless `statuses`
  // says otherwise.
  explicit FakeInstance(std::map<std::string, int> statuses, std::string token = "")
      : statuses_(std::move(statuses)), token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeInstance() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  // Each answer then ends its connection, as a server without keep-alive.
  void CloseAfterEachAnswer() { close_each_ = true; }
  void SetStatus(const std::string& route, int status) {
    std::lock_guard lock(mu_);
    statuses_[route] = status;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string data;
      while (!stop_ && Handle(c, data)) {
      }
      ::close(c);
    }
  }

  // One request from `data` and what follows on the socket; false once the
  // connection is over.
  bool Handle(int c, std::string& data) {
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        if (stop_) return false;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    req.connection = connections_;
    std::string head = data.substr(0, head_end);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
      std::string lower = line;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      if (lower.rfind("content-type:", 0) == 0) req.content_type = line.substr(line.find(':') + 2);
      if (lower.rfind("authorization:", 0) == 0) req.authorization = line.substr(line.find(':') + 2);
    }
    data.erase(0, head_end + 4);
    while (data.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    req.body = data.substr(0, length);
    data.erase(0, length);
    int status;
    std::string answer = "{}";
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      const std::string route = req.method + " " + req.path;
      auto it = statuses_.find(route);
      status = it == statuses_.end() ? 404 : it->second;
      if (it == statuses_.end() && route == "POST /api/prove" && !token_.empty()) {
        auto body = utils::ParseJson(req.body);
        std::string challenge = body && body->is_object() ? body->value("challenge", "") : "";
        status = 200;
        answer = utils::DumpJson(utils::Json{{"proof", host::ProgramProof(token_, challenge)}});
      }
    }
    if (status < 0) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) +
                        " X\r\nContent-Length: " + std::to_string(answer.size()) +
                        "\r\nConnection: " + (close_each_ ? "close" : "keep-alive") + "\r\n\r\n" + answer;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    return !close_each_;
  }

  std::map<std::string, int> statuses_;
  const std::string token_;
  int connections_ = 0;  // on the serving thread
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_each_{false};
  std::thread thread_;
};

}  // namespace testsupport
