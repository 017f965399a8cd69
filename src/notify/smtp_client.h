// One SMTP delivery through libcurl: implicit TLS from the first byte, or a
// plain connection that moves to TLS with STARTTLS. Server certificates are
// always verified against the host name. Credentials go out with AUTH PLAIN
// and only over TLS, or in clear to a server on this machine. Every
// delivery is bounded by a connect and a total time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/error.h"

namespace notify {

struct SmtpDelivery {
  std::string host;
  std::string port;  // digits
  bool implicit_tls = false;
  std::string username;
  std::string password;
  std::string from;             // envelope sender, may be empty
  std::vector<std::string> to;  // envelope recipients, in order
  std::string message;          // headers and body, CR LF line ends
};

struct SmtpTransport {
  // A PEM bundle trusted instead of the system store; empty: the system's.
  std::string ca_file;
  // libcurl CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"):
  // dial elsewhere while names and certificates stay those of the host.
  std::vector<std::string> connect_to;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{60000};
};

// Errors on the implicit-TLS path name the step that failed ("TLS
// connection failed: ...", "SMTP authentication failed: ...", "failed to
// set sender: ...", "failed to set recipient: ...", "failed to get email
// writer: ...", "failed to write email content: ...", "failed to close
// email writer: ..."), with the server's reply as the cause when it gave
// one. On the plain path the cause stands alone.
utils::Result<void> DeliverMail(const SmtpDelivery& d, const SmtpTransport& t);

// Whether credentials may go to this host without TLS.
bool IsLocalSmtpHost(const std::string& host);

}  // namespace notify
