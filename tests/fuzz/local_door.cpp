// The door every local port runs on a request's head. The input's first
// byte picks the port's rule; the rest is a request head as a client sends
// it ("GET /x HTTP/1.1\r\nHost: ...\r\n..."). Whatever the head, a request
// passes only when it carries one Host, one of the machine's own names
// alone or with the listener's port, and an Origin that is absent or the
// program's own (on the local API, the hand-off paths take any Origin); on
// the MCP port a page's tag (a cross-site fetch without an own Origin)
// never passes. A fourth choice runs the local API's whole head check,
// token included: there a request for a path that needs a token passes
// only with that token, before any body would be read.
#include <array>

#include "fuzz_util.h"
#include "host/http/auth_middleware.h"
#include "host/http/local_door.h"
#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "utils/text.h"

namespace {

constexpr std::uint16_t kPort = 6868;
const std::string kPlugin = "0123456789abcdef0123456789abcdef";
const std::string kCloud = "cloud-login-token";
constexpr std::array<host::OriginRule, 3> kRules = {host::OriginRule::kAssets, host::OriginRule::kOwn,
                                                    host::OriginRule::kOwnOnly};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request as the server hands it to the door: first line, then fields.
host::Request ReadHead(std::string_view text) {
  host::Request r;
  r.local_port = kPort;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      auto sp = line.find(' ');
      r.method = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        r.target = std::string(rest.substr(0, rest.find(' ')));
      }
      host::ReadTarget(r);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.headers.Add(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return r;
}

bool ListedHost(const std::string& host) {
  const std::string h = utils::Lower(host);
  for (std::string name : {"127.0.0.1", "localhost", "[::1]"})
    if (h == name || h == name + ":" + std::to_string(kPort)) return true;
  return false;
}

bool OwnOrigin(const std::string& origin) { return origin == "http://127.0.0.1:9345"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool api = data[0] % (kRules.size() + 1) == kRules.size();
  const host::OriginRule rule = api ? host::OriginRule::kOwn : kRules[data[0] % (kRules.size() + 1)];
  const host::Request r = ReadHead(fuzz::Text(data + 1, size - 1));

  std::size_t logged = 0;
  const host::LogFunc log = [&](const std::string& line) {
    logged = line.size();
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "a refusal is one log line");
    FUZZ_CHECK(line.size() < 4096, "a refusal logs a short line");
  };
  host::ResponseWriter w;
  bool door = host::AdmitLocal(w, r, rule, log);
  if (door && api) {
    const host::AuthMiddleware auth{.plugin_token = [] { return kPlugin; },
                                    .login_token = [] { return kCloud; },
                                    .log = log,
                                    .holds_session = nullptr};
    if (!auth.Admit(w, r)) {
      FUZZ_CHECK(w.Status() == 401, "a missing or wrong token answers 401");
      return 0;
    }
    if (host::NeedsToken(r)) {
      const std::string shown = r.Header("Authorization");
      FUZZ_CHECK(shown == "Bearer " + kPlugin || shown == "Bearer " + kCloud, "a token path needs the token");
    }
  }
  if (!door) {
    FUZZ_CHECK(w.Status() == 403 || w.Status() == 400, "a refusal answers 403 or 400");
    FUZZ_CHECK(logged > 0, "a refusal logs a line");
    return 0;
  }
  const auto hosts = r.headers.Values("Host");
  FUZZ_CHECK(hosts.size() == 1 && ListedHost(hosts[0]), "only the machine's names and port pass");
  const auto origins = r.headers.Values("Origin");
  const bool open = rule == host::OriginRule::kOwn && host::IsHandOffPath(r.path);
  const bool own = origins.size() == 1 && OwnOrigin(origins[0]);
  FUZZ_CHECK(origins.empty() || open || own, "only an absent or own Origin passes");
  if (rule == host::OriginRule::kOwnOnly && !own)
    for (const auto& site : r.headers.Values("Sec-Fetch-Site"))
      FUZZ_CHECK(utils::Lower(site) == "same-origin" || utils::Lower(site) == "none",
                 "a cross-site tag reaches no MCP route");
  return 0;
}
