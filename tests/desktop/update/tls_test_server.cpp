/*
 * Makes a throwaway certificate in the constructor, then serves HTTPS on a loopback port from one
 * background thread. That thread accepts a connection, reads the request head, hands its target to
 * the handler and writes back the reply, so a handler that waits holds up later clients too. The
 * owner's thread and the server thread share only the atomics once the constructor has finished.
 */
#include "desktop/update/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

// The checks in the constructor come before the thread starts, so a throw leaves no thread to
// join.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

TlsTestServer::TlsTestServer(const std::filesystem::path& dir, Handler handler) : handler_(std::move(handler)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key, "key");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, so small clock steps during a test do no harm.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  cert_file_ = dir / "test-ca.pem";
  FILE* f = std::fopen(cert_file_.c_str(), "w");
  Check(f && PEM_write_X509(f, cert), "write cert");
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Check(ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1, "ctx");
  ctx_ = ctx;
  // The context holds its own references to the certificate and the key.
  X509_free(cert);
  EVP_PKEY_free(key);

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0, "listen");
  // The bind asked for port 0, so the port the kernel chose is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Loop reads ctx_ and fd_ without a lock.
  thread_ = std::thread([this] { Loop(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  // Join before closing: Loop uses fd_ and ctx_ until it returns. An idle loop sees stop_ within
  // 50 ms.
  thread_.join();
  ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsTestServer::Loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A client that goes silent holds the only thread for at most five seconds per read.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // "GET /dl/a HTTP/1.1" has spaces at 3 and 9, so the handler gets the five characters
      // "/dl/a".
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        // Counted before the handler runs, so a test can see a request whose reply is still held
        // back.
        ++requests_;
        TlsReply r = handler_(req.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                           "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
        if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
        std::string out = head + "\r\n" + r.body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

}  // namespace testsupport
