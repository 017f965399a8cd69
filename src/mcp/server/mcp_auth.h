// Who may call the MCP port: any local process can reach it, and its tools
// start commands, so every request shows the program's MCP token, as
// "Authorization: Bearer <token>" or, for clients that can't set a header,
// a "token" query parameter.
#pragma once

#include <string>
#include <string_view>

#include "host/http/request.h"
#include "host/http/response_writer.h"

namespace mcp {

enum class TokenSource { kNone, kHeader, kQuery };

// Where the request showed the token; kNone when it showed none or a
// wrong one. Compared in constant time.
TokenSource ShownToken(const host::Request& r, std::string_view token);

// 401 with a Bearer challenge and a short JSON error.
void RefuseUnauthorized(host::ResponseWriter& w);

}  // namespace mcp
