// Talking to the program's ports below HTTP, for what no HTTP client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace integration {

// A plain TCP connection to a loopback port, for requests no HTTP client
// sends (two Host headers) or sends whole (a body the server should never
// read).
class RawConn {
 public:
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // Sends `body_bytes` of filler while waiting for the answer's status
  // line; stops sending once it is in (or the server stops reading).
  int ReadStatus(std::chrono::milliseconds timeout, std::size_t body_bytes = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string chunk(64 * 1024, 'x');
    std::string got;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, static_cast<short>(POLLIN | (body_bytes > 0 ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 20) < 0) return 0;
      if (p.revents & POLLIN) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n") != std::string::npos) break;
      } else if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd_, chunk.data(), std::min(chunk.size(), body_bytes), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
          body_bytes = 0;
        else
          body_bytes -= static_cast<std::size_t>(n);
      } else if (p.revents & (POLLERR | POLLHUP)) {
        break;
      }
    }
    if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
    return std::atoi(got.substr(9, 3).c_str());
  }

 private:
  int fd_;
};

}  // namespace integration
