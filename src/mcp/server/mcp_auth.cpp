/*
 * Matches a request's bearer header, then its token query values, against the expected token, and
 * writes the 401 answer for requests that show none.
 */
#include "mcp/server/mcp_auth.h"

#include "utils/text.h"

namespace mcp {

TokenSource ShownToken(const host::Request& r, std::string_view token) {
  // An empty expected token matches nothing, so a bare "?token=" can't pass as equal to it.
  if (token.empty()) return TokenSource::kNone;
  std::string auth = r.Header("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // "BEARER abc" passes the scheme test because its first 7 characters are lowered; a mismatch
  // still falls through to the query.
  if (auth.size() > kScheme.size() && utils::Lower(auth.substr(0, kScheme.size())) == kScheme &&
      utils::ConstantTimeEquals(utils::Trim(std::string_view(auth).substr(kScheme.size())), token))
    return TokenSource::kHeader;
  for (const auto& q : r.QueryValues("token"))
    if (utils::ConstantTimeEquals(q, token)) return TokenSource::kQuery;
  return TokenSource::kNone;
}

void RefuseUnauthorized(host::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"mcp\", error=\"invalid_token\"");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(401);
  w.Write(R"({"error":"invalid_token","error_description":"this MCP server needs its token: )"
          R"(Authorization: Bearer <token>, or ?token=<token>"})");
  w.Write("\n");
}

}  // namespace mcp
