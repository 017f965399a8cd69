// What a request's first line and Authorization header bring: the target's
// path and query decoding, and the token check in front of /api/. The
// input is "<target>\n<Authorization header>". Only the right token, in the
// one form the check reads, may open a guarded path.
#include "fuzz_util.h"
#include "host/http/auth_middleware.h"
#include "host/http/request.h"
#include "host/http/response_writer.h"

namespace {

const std::string kPlugin = "0123456789abcdef0123456789abcdef";
const std::string kLogin = "login-token-of-the-signed-in-user";

std::string PercentEncoded(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto nl = text.find('\n');
  host::Request r;
  r.method = "GET";
  r.target = std::string(text.substr(0, nl));
  if (nl != std::string_view::npos) r.headers.Add("Authorization", std::string(text.substr(nl + 1)));

  auto plain = host::Unescape(r.target, false);
  FUZZ_CHECK(host::Unescape(PercentEncoded(r.target), true) == r.target, "escaped bytes decode to themselves");
  if (!host::ReadTarget(r)) return 0;
  FUZZ_CHECK(r.path.starts_with('/'), "a read path is absolute");
  FUZZ_CHECK(r.target.find('?') != std::string::npos || (plain && *plain == r.path), "a path without query");
  for (auto& [k, v] : host::ParseQuery(r.raw_query)) {
    (void)r.Query(k);
    FUZZ_CHECK(!r.QueryValues(k).empty(), "a parsed key is found again");
  }

  for (bool signed_in : {false, true}) {
    host::AuthMiddleware auth;
    auth.plugin_token = [] { return kPlugin; };
    if (signed_in) auth.login_token = [] { return kLogin; };
    auth.log = [](const std::string&) {};
    host::ResponseWriter w;
    const bool admitted = auth.Admit(w, r);
    FUZZ_CHECK(admitted || w.Status() == 401, "a refusal answers 401");
    const std::string header = r.Header("Authorization");
    if (admitted && r.path.starts_with("/api/") && !host::IsAuthExempt(r.path))
      FUZZ_CHECK(header == "Bearer " + kPlugin || (signed_in && header == "Bearer " + kLogin),
                 "only the right token opens a guarded path");
  }
  return 0;
}
