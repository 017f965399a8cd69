// A deliberately small HTTP/1.1 client over a loopback socket, so tests
// see exactly the bytes the server sends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testhttp {

inline const std::string kPlugin = "0123456789abcdef0123456789abcdef";
inline const std::string kAuth = "Authorization: Bearer " + kPlugin + "\r\n";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Conn {
 public:
  explicit Conn(std::uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& raw);
  // Reads one answer; with `head` the body is not expected.
  std::optional<Reply> Read(bool head = false);
  // True when the server closed the connection (EOF within the time).
  bool ClosedByPeer(int timeout_ms = 2000);
  // Everything the peer sends until it closes.
  std::string ReadAll(int timeout_ms = 2000);

 private:
  bool Fill(int timeout_ms);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: "METHOD target", extra header lines
// ("Name: value\r\n" each) and a body.
std::optional<Reply> Do(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& headers = "", const std::string& body = "");

}  // namespace testhttp
