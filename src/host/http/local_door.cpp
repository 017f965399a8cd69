#include "host/http/local_door.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "host/http/headers.h"
#include "utils/base64.h"
#include "utils/format.h"
#include "utils/text.h"

namespace service {
namespace {

constexpr std::string_view kUIOrigins[] = {"http://127.0.0.1:9345", "http://localhost:9345"};
constexpr std::string_view kHandOffPaths[] = {"/api/ping", "/api/activate", "/api/deeplink"};

std::shared_mutex own_mu;
std::vector<std::string>& WindowOrigins() {
  static std::vector<std::string> origins;
  return origins;
}
std::string& ExtensionOrigin() {
  static std::string origin;
  return origin;
}

// "host:port", "[v6]:port" or "host" → the host part ("[::1]" keeps its brackets).
std::string HostPart(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    return close == std::string_view::npos ? std::string() : utils::Lower(hostport.substr(0, close + 1));
  }
  return utils::Lower(hostport.substr(0, hostport.find(':')));
}

}  // namespace

bool IsLocalHostHeader(std::string_view host) {
  std::string h = HostPart(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

bool IsLoopbackOrigin(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string h = HostPart(rest);
  if (h == "localhost" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

std::string ExtensionIDFromKey(std::string_view base64_key) {
  auto der = utils::Base64Decode(base64_key);
  if (!der || der->empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der->data(), der->size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) return "";
  // The first 128 bits in hex, written with the letters a..p for 0..f.
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

void SetOwnExtensionKey(std::string_view base64_key) {
  std::string id = ExtensionIDFromKey(base64_key);
  std::unique_lock lock(own_mu);
  ExtensionOrigin() = id.empty() ? "" : "chrome-extension://" + id;
}

void SetWindowOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(own_mu);
  WindowOrigins() = std::move(origins);
}

bool IsOwnOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  for (auto o : kUIOrigins)
    if (origin == o) return true;
  std::shared_lock lock(own_mu);
  if (origin == ExtensionOrigin()) return true;
  const auto& window = WindowOrigins();
  return std::find(window.begin(), window.end(), origin) != window.end();
}

bool IsHandOffPath(std::string_view path) {
  return std::any_of(std::begin(kHandOffPaths), std::end(kHandOffPaths),
                     [&](std::string_view p) { return EqualFold(p, path); });
}

bool AdmitLocal(ResponseWriter& w, const Request& r, OriginRule rule, const LogFunc& log) {
  bool ok = IsLocalHostHeader(r.Header("Host"));
  if (ok && r.headers.Has("Origin")) {
    const std::string origin = r.Header("Origin");
    switch (rule) {
      case OriginRule::kAny: break;
      case OriginRule::kLoopback: ok = IsLoopbackOrigin(origin); break;
      case OriginRule::kOwn: ok = IsHandOffPath(r.path) || IsOwnOrigin(origin); break;
    }
  }
  if (ok) return true;
  if (log) log(utils::Format("Refused %s %s from Host %q, Origin %q", r.method, r.path, r.Header("Host"), r.Header("Origin")));
  HTTPError(w, "Forbidden", 403);
  return false;
}

}  // namespace service
