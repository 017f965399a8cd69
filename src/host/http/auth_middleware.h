// The bearer-token check in front of every path under /api/. A 32-character
// token must be the local plugin token; any other must be a live page
// session key or the signed-in user's cloud token. Tokens are compared in
// constant time and never logged.
#pragma once

#include <string>
#include <string_view>

#include "host/http/handler_func.h"

namespace host {

// Reads a token at the moment of the check; empty means none.
using TokenSource = std::function<std::string()>;

struct AuthMiddleware {
  TokenSource plugin_token;  // the configuration's plugin_token
  TokenSource login_token;   // the cloud login token; unset when there is no auth service
  LogFunc log;
  // Whether a token is a live page session key (PageSessions::Holds);
  // unset when there are none.
  std::function<bool(std::string_view)> holds_session;

  // True when the request may go on to the routes; otherwise the 401
  // answer is already in `w`. Reads only the head.
  bool Admit(ResponseWriter& w, const Request& r) const;
  // True when the request carries a valid token, whatever its path. Logs
  // nothing.
  bool ShowsToken(const Request& r) const;

 private:
  enum class Verdict {
    kOk,
    kMissing,
    kBadFormat,
    kPluginUnset,
    kPluginMismatch,
    kLoginUnset,
    kLoginMismatch,
    kLocalTokenOnly,
  };
  Verdict Check(const Request& r, const LogFunc& sink) const;
};

// Paths under /api/ that need no token (letter case ignored).
bool IsAuthExempt(std::string_view path);

// Whether the check asks this request for a token: a path under /api/ off
// the exempt list, preflights aside.
bool NeedsToken(const Request& r);

}  // namespace host
