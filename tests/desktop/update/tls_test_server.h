// An HTTPS server on 127.0.0.1 for tests of code that insists on https:
// a fresh self-signed certificate for 127.0.0.1 (its PEM file is what the
// client is told to trust), one connection at a time, one request each.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

struct TlsReply {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  std::string location;  // sent as Location when not empty
};

class TlsTestServer {
 public:
  using Handler = std::function<TlsReply(const std::string& path)>;
  // Writes the certificate into `dir`.
  TlsTestServer(const std::filesystem::path& dir, Handler handler);
  ~TlsTestServer();
  uint16_t Port() const { return port_; }
  const std::filesystem::path& CertFile() const { return cert_file_; }
  int Requests() const { return requests_.load(); }

 private:
  void Loop();
  Handler handler_;
  std::filesystem::path cert_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace testsupport
