// Who may knock on the program's local ports. A web page can send requests
// to 127.0.0.1, and one that rebinds its own name to 127.0.0.1 becomes
// same-origin with us: the Host must name this machine, and on the local
// API a present Origin must be one of the program's own pages. Every local
// server asks here before any of its handlers runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/http/handler_func.h"

namespace service {

// "localhost", "127.0.0.1" and "[::1]", with or without a port.
bool IsLocalHostHeader(std::string_view host);

// An Origin whose host is a loopback name or address (any port, any scheme).
bool IsLoopbackOrigin(std::string_view origin);

// The UI asset server under 127.0.0.1 and localhost, the window's page and
// the program's own extension. The window's origins and the extension's
// key are set by the composition root before the servers start.
bool IsOwnOrigin(std::string_view origin);
void SetWindowOrigins(std::vector<std::string> origins);
// The base64 public key of the extension's manifest; the extension's
// origin is derived from it as the browser does.
void SetOwnExtensionKey(std::string_view base64_key);
// The browser's id for an extension with this manifest key; empty when the
// key is not base64.
std::string ExtensionIDFromKey(std::string_view base64_key);

// Paths open to every origin: the hand-off of a second launch.
bool IsHandOffPath(std::string_view path);

enum class OriginRule {
  kAny,       // the UI asset server: Host only
  kLoopback,  // the MCP port
  kOwn,       // the local API: own origins, hand-off paths open to all
};

// False after answering 403 when the Host is foreign or, by `rule`, the
// Origin is. A request without Origin passes the Origin part.
bool AdmitLocal(ResponseWriter& w, const Request& r, OriginRule rule, const LogFunc& log = nullptr);

}  // namespace service
