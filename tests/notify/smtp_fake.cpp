/*
 * A small SMTP server for tests that plays one scripted dialogue per connection and records what
 * the client sent. The constructor opens a listening port and starts a thread; that thread accepts
 * one client at a time, runs a Dialogue over it and then stores the finished session. Tests read
 * the sessions from their own thread, so the list is guarded by a mutex, and a second mutex guards
 * the descriptor of the live connection, which the destructor needs to break off a dialogue that
 * is still waiting.
 */
#include "notify/smtp_fake.h"
#include "utils/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <chrono>

namespace notifytest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

struct SmtpFake::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context ctx{ssl::context::tls_server};
  std::mutex sockMu;
  // The connection being served, or -1 for none. Guarded by sockMu, as the server thread sets it
  // and the destructor reads it.
  int activeFd = -1;
};

namespace {

// The unsigned char matters: toupper is undefined for negative values other than EOF.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Invalid input becomes an empty string, which OnAuth then answers with 501 because it finds no
// NUL in it.
std::string DecodeBase64(const std::string& in) { return utils::Base64Decode(in).value_or(""); }

std::string Between(const std::string& s, char open, char close) {
  auto a = s.find(open);
  auto b = s.rfind(close);
  if (a == std::string::npos || b == std::string::npos || b < a) return "";
  return s.substr(a + 1, b - a - 1);
}

// One connection's dialogue; returns when the client quits or goes away.
class Dialogue {
 public:
  // Only references are kept, so the socket, context, options and session must outlive the
  // dialogue. The TLS stream sits on the same socket and is used only once a handshake has begun.
  Dialogue(tcp::socket& sock, ssl::context& ctx, const SmtpFakeOptions& o, SmtpSession& s)
      : sock_(sock), tls_(sock, ctx), o_(o), s_(s) {}

  void Run() {
    boost::system::error_code ec;
    if (o_.implicit_tls) {
      tls_.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      tlsOn_ = true;
    }
    std::string line;
    // Reads and drops lines until the client leaves or the destructor shuts the socket down.
    if (o_.silent) {
      while (ReadLine(line)) {
      }
      return;
    }
    Write("220 fake.test ESMTP ready");
    while (ReadLine(line)) {
      // "MAIL FROM:<a@x>" gives "MAIL"; with no space, as in "QUIT", the whole line is taken. The
      // verb is recorded before any answer, so refused commands are listed too.
      std::string verb = Upper(line.substr(0, line.find(' ')));
      s_.commands.push_back(verb);
      if (verb == "EHLO") {
        Write("250-fake.test greets you");
        // A hyphen after the code announces further lines and a space marks the last one, so
        // 8BITMIME has to stay at the end.
        if (o_.offerStartTls && !tlsOn_) Write("250-STARTTLS");
        if (o_.offerAuth) Write("250-AUTH PLAIN LOGIN");
        Write("250 8BITMIME");
      } else if (verb == "HELO") {
        Write("250 fake.test");
      } else if (verb == "STARTTLS") {
        // This answer must still go out in clear; tlsOn_ changes only after the handshake, and
        // from then on reading and writing use the TLS stream.
        Write("220 2.0.0 Ready to start TLS");
        tls_.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        tlsOn_ = true;
      } else if (verb == "AUTH") {
        OnAuth(line);
      } else if (verb == "MAIL") {
        // A scripted refusal leaves the address unrecorded but keeps the dialogue open, so the
        // client can still say QUIT.
        if (!o_.mailReply.empty()) {
          Write(o_.mailReply);
          continue;
        }
        s_.mailFrom = Between(line, '<', '>');
        Write("250 2.1.0 Ok");
      } else if (verb == "RCPT") {
        if (!o_.rcptReply.empty()) {
          Write(o_.rcptReply);
          continue;
        }
        s_.rcptTo.push_back(Between(line, '<', '>'));
        Write("250 2.1.5 Ok");
      } else if (verb == "DATA") {
        Write("354 End data with <CR><LF>.<CR><LF>");
        while (ReadLine(line)) {
          if (line == ".") {
            s_.dataComplete = true;
            break;
          }
          // Undoes the client's dot doubling: "..two" on the wire is stored as ".two". The test
          // for the lone dot has to come first, or the end of the message would be lost.
          if (line.starts_with(".")) line.erase(0, 1);
          s_.data += line + "\r\n";
        }
        if (!s_.dataComplete) return;
        Write("250 2.0.0 Ok: queued");
      } else if (verb == "QUIT") {
        Write("221 2.0.0 Bye");
        return;
      } else if (verb == "RSET" || verb == "NOOP") {
        Write("250 2.0.0 Ok");
      } else {
        Write("502 5.5.2 Error: command not recognized");
      }
    }
  }

 private:
  void OnAuth(const std::string& line) {
    if (!o_.authReply.empty()) {
      Write(o_.authReply);
      return;
    }
    // Skips "AUTH " with its five characters. What is left is the mechanism and, optionally, the
    // first response after a space.
    std::string rest = line.size() > 5 ? line.substr(5) : "";
    auto sp = rest.find(' ');
    std::string mech = Upper(rest.substr(0, sp));
    std::string ir = sp == std::string::npos ? "" : rest.substr(sp + 1);
    if (mech != "PLAIN") {
      Write("504 5.5.4 Unrecognized authentication type");
      return;
    }
    // Without a first response the client gets an empty challenge and sends its data on the next
    // line.
    if (ir.empty()) {
      Write("334 ");
      if (!ReadLine(ir)) return;
    }
    std::string plain = DecodeBase64(ir);
    // The data is identity, NUL, user, NUL, password. For an empty identity, "bot" and "s3cret", a
    // is 0 and b is 4, so the user is the 3 characters from 1 and the password starts at 5.
    auto a = plain.find('\0');
    auto b = a == std::string::npos ? std::string::npos : plain.find('\0', a + 1);
    if (b == std::string::npos) {
      Write("501 5.5.2 Cannot decode response");
      return;
    }
    s_.authIdentity = plain.substr(0, a);
    s_.authUser = plain.substr(a + 1, b - a - 1);
    s_.authPass = plain.substr(b + 1);
    s_.authed = true;
    s_.authOverTls = tlsOn_;
    Write("235 2.7.0 Authentication successful");
  }

  bool ReadLine(std::string& line) {
    boost::system::error_code ec;
    size_t n = tlsOn_ ? net::read_until(tls_, buf_, "\r\n", ec) : net::read_until(sock_, buf_, "\r\n", ec);
    if (ec) return false;
    // n counts up to and including the CRLF, which the 2 takes off. The read may have fetched more
    // than one line; consuming just n keeps the rest for the next call.
    line.assign(net::buffers_begin(buf_.data()), net::buffers_begin(buf_.data()) + static_cast<long>(n) - 2);
    buf_.consume(n);
    return true;
  }

  void Write(std::string text) {
    text += "\r\n";
    // A write error is dropped here; on a broken connection the next ReadLine fails and ends the
    // dialogue.
    boost::system::error_code ec;
    if (tlsOn_)
      net::write(tls_, net::buffer(text), ec);
    else
      net::write(sock_, net::buffer(text), ec);
  }

  tcp::socket& sock_;
  ssl::stream<tcp::socket&> tls_;
  const SmtpFakeOptions& o_;
  SmtpSession& s_;
  net::streambuf buf_;
  bool tlsOn_ = false;
};

}  // namespace

SmtpFake::SmtpFake(SmtpFakeOptions options, const TestCert& cert)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->ctx.use_certificate_chain(net::buffer(cert.certPem));
  impl_->ctx.use_private_key(net::buffer(cert.keyPem), ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address(options_.bindAddress), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The thread comes last, because Serve uses the acceptor, the TLS context and the options as
  // soon as it runs.
  thread_ = std::thread([this] { Serve(); });
}

// The order matters: stop_ is set first, then a live dialogue is cut off, then a connection wakes
// the accept so that it sees stop_, and only then can the join return.
SmtpFake::~SmtpFake() {
  stop_ = true;
  {
    std::lock_guard lock(impl_->sockMu);
    // Shuts down without closing, since the server thread still owns the descriptor and closes it
    // itself.
    if (impl_->activeFd >= 0) ::shutdown(impl_->activeFd, SHUT_RDWR);
  }
  // Wakes the accept.
  boost::system::error_code ec;
  net::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(net::ip::make_address(options_.bindAddress), port_), ec);
  thread_.join();
}

void SmtpFake::Serve() {
  while (!stop_) {
    tcp::socket sock(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    // The second check of stop_ keeps the destructor's wake-up connection out of the sessions.
    if (ec || stop_) return;
    {
      std::lock_guard lock(impl_->sockMu);
      impl_->activeFd = sock.native_handle();
    }
    SmtpSession session;
    Dialogue(sock, impl_->ctx, options_, session).Run();
    {
      std::lock_guard lock(impl_->sockMu);
      // Cleared before the close, so the destructor can't shut down a descriptor number that has
      // meanwhile been given to something else.
      impl_->activeFd = -1;
    }
    sock.close(ec);
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(session));
  }
}

// Waits until at least n sessions have ended, looking every 5 ms, and returns a copy. After about
// five seconds it returns what there is, so callers must check the size; with n at 0 it returns at
// once.
std::vector<SmtpSession> SmtpFake::Sessions(size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (sessions_.size() >= n || std::chrono::steady_clock::now() > deadline) return sessions_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace notifytest
