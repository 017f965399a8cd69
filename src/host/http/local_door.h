// Who may knock on the program's local ports. A web page can send requests
// to 127.0.0.1, and one that rebinds its own name to 127.0.0.1 becomes
// same-origin with us: the Host must name this machine and this port, and
// a present Origin must be one of the program's own pages. Every local
// server asks here on the request's head, before the body is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/handler_func.h"

namespace host {

// "localhost", "127.0.0.1" or "[::1]", alone or with ":<port>" naming
// `port` (a port of 0 admits no port part). Nothing else: no user-info,
// no trailing dot, no other spelling of the port.
bool IsLocalHostHeader(std::string_view host, std::uint16_t port);

// The UI asset server at http://127.0.0.1:9345, the window's page and the
// program's own extension. The window's origins and the extension's
// key are set by the composition root before the servers start.
bool IsOwnOrigin(std::string_view origin);
void SetWindowOrigins(std::vector<std::string> origins);
// The UI's own pages only: the asset server and the window's page.
bool IsUIOrigin(std::string_view origin);
// The base64 public key of the extension's manifest; the extension's
// origin is derived from it as the browser does.
void SetOwnExtensionKey(std::string_view base64_key);
// The browser's id for an extension with this manifest key; empty when the
// key is not base64.
std::string ExtensionIDFromKey(std::string_view base64_key);

// Paths open to every origin: the hand-off of a second launch.
bool IsHandOffPath(std::string_view path);

enum class OriginRule {
  kAssets,   // the UI asset server: own origins; its files load in any tag
  kOwn,      // the local API: own origins; hand-off paths open to all
  kOwnOnly,  // the MCP port and the terminal server: own origins on every path
};

// A server with a list of its own uses it in place of the program's own
// origins.
using OriginFilter = std::function<bool(std::string_view origin)>;

// False after answering when the request may not go on: 400 for a
// repeated Host, 403 for a foreign Host or, by `rule`, a foreign Origin or
// a cross-site fetch without an own Origin. A request without Origin
// passes the Origin part. Reads only the head, and the listener's port
// from `r.local_port`.
bool AdmitLocal(ResponseWriter& w, const Request& r, OriginRule rule, const LogFunc& log = nullptr,
                const OriginFilter& own = nullptr);

}  // namespace host
