// A small SMTP server on loopback for tests: EHLO/HELO, STARTTLS, AUTH
// PLAIN, MAIL, RCPT, DATA and QUIT, over plain TCP or TLS from the first
// byte. It records each session so that tests can check exactly what a
// client sent, and can be told to refuse a step or to stay silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/test_cert.h"

namespace notifytest {

struct SmtpFakeOptions {
  bool implicit_tls = false;
  bool offerStartTls = false;
  bool offerAuth = true;
  bool silent = false;  // accept, then never greet
  // Replies that refuse a step; empty accepts it.
  std::string authReply = "";
  std::string mailReply = "";
  std::string rcptReply = "";
  std::string bindAddress = "127.0.0.1";
};

struct SmtpSession {
  std::vector<std::string> commands;  // verbs in order ("EHLO", "STARTTLS", ...)
  bool authed = false;
  bool authOverTls = false;
  std::string authIdentity, authUser, authPass;
  std::string mailFrom;  // inside the angle brackets
  std::vector<std::string> rcptTo;
  bool dataComplete = false;  // the closing dot arrived
  std::string data;           // dot-stuffing removed, closing dot excluded
};

class SmtpFake {
 public:
  SmtpFake(SmtpFakeOptions options, const TestCert& cert);
  ~SmtpFake();
  SmtpFake(const SmtpFake&) = delete;
  SmtpFake& operator=(const SmtpFake&) = delete;

  uint16_t port() const { return port_; }
  // Sessions whose connection has ended, once there are `n` of them (or
  // after 5 s).
  std::vector<SmtpSession> Sessions(size_t n = 1);

 private:
  struct Impl;
  void Serve();

  SmtpFakeOptions options_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SmtpSession> sessions_;
  std::thread thread_;
};

}  // namespace notifytest
