/*
 * Decides from a request's head whether it may enter the local server. AdmitLocal tests Host, then
 * Origin, then Sec-Fetch-Site, and answers 400 or 403 at the first failure. Its own origins are
 * one constant plus the window origins and one extension origin, which setters may replace while
 * requests run; own_mu is held shared by readers and exclusively by setters.
 */
#include "host/http/local_door.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "host/http/auth_middleware.h"
#include "host/http/headers.h"
#include "utils/base64.h"
#include "utils/format.h"
#include "utils/log_mask.h"

namespace host {
namespace {

// Only the address the program writes: a page at localhost:9345 may be
// another account's, listening on [::1] where the browser tries first.
constexpr std::string_view kUIOrigins[] = {"http://127.0.0.1:9345"};
// Under OriginRule::kOwn these paths also take requests from foreign origins.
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

constexpr std::string_view kLocalNames[] = {"127.0.0.1", "localhost", "[::1]"};

// A page's fetch, by what the browser says of where it comes from. The
// local API's own pages are the work folder's, which agents and downloads
// write: there a same-origin fetch is a page's too.
bool PageFetch(const Request& r, OriginRule rule) {
  for (const auto& v : r.headers.Values("Sec-Fetch-Site"))
    if (!EqualFold(v, "none") && (rule == OriginRule::kOwn || !EqualFold(v, "same-origin"))) return true;
  return false;
}

// The paths a page's tag could reach without a token on this rule.
bool FetchSiteGuarded(const Request& r, OriginRule rule) {
  switch (rule) {
    case OriginRule::kAssets:
      return false;
    case OriginRule::kOwnOnly:
      return true;
    case OriginRule::kOwn:
      // Paths that need a token are left to the token check, and hand-off paths are open to other
      // origins anyway.
      return IsAuthExempt(r.path) && !IsHandOffPath(r.path);
  }
  // A rule value outside the enum counts as guarded.
  return true;
}

}  // namespace

bool IsLocalHostHeader(std::string_view host, std::uint16_t port) {
  for (std::string_view name : kLocalNames) {
    if (host.size() < name.size() || !EqualFold(host.substr(0, name.size()), name)) continue;
    // What follows the name must be nothing or exactly the port: with port 6868, "localhost:6868"
    // passes, while "localhostx" and "localhost:80" fail. With port 0 only the bare name passes.
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    return port != 0 && rest == ":" + std::to_string(port);
  }
  return false;
}

std::string ExtensionIDFromKey(std::string_view base64_key) {
  auto der = utils::Base64Decode(base64_key);
  if (!der || der->empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The loop below reads 16 bytes, so a shorter digest gives no ID.
  if (EVP_Digest(der->data(), der->size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) return "";
  // The first 128 bits in hex, written with the letters a..p for 0..f.
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Each byte gives two letters, high half first: 0x3f becomes "dp". The ID is 32 letters long.
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

void SetOwnExtensionKey(std::string_view base64_key) {
  // Worked out before the lock, so readers wait only for the assignment. A key that can't be
  // decoded clears the origin.
  std::string id = ExtensionIDFromKey(base64_key);
  std::unique_lock lock(own_mu);
  ExtensionOrigin() = id.empty() ? "" : "chrome-extension://" + id;
}

void SetWindowOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(own_mu);
  WindowOrigins() = std::move(origins);
}

bool IsUIOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  for (auto o : kUIOrigins)
    if (origin == o) return true;
  std::shared_lock lock(own_mu);
  const auto& window = WindowOrigins();
  return std::find(window.begin(), window.end(), origin) != window.end();
}

bool IsOwnOrigin(std::string_view origin) {
  if (IsUIOrigin(origin)) return true;
  // IsUIOrigin has released its shared lock by now; a thread must not lock own_mu twice.
  std::shared_lock lock(own_mu);
  // Until a key is set the stored origin is empty, and without the first test an empty Origin
  // would match it.
  return !origin.empty() && origin == ExtensionOrigin();
}

bool IsHandOffPath(std::string_view path) {
  return std::any_of(std::begin(kHandOffPaths), std::end(kHandOffPaths),
                     [&](std::string_view p) { return EqualFold(p, path); });
}

// `own`, when given, replaces IsOwnOrigin as the test for the Origin header.
bool AdmitLocal(ResponseWriter& w, const Request& r, OriginRule rule, const LogFunc& log, const OriginFilter& own) {
  auto refuse = [&](int status, std::string_view why) {
    if (log)
      log(utils::Format("Refused %s %s from Host %s, Origin %s: %s", utils::QuoteCut(r.method), utils::QuoteCut(r.path),
                        utils::QuoteCut(r.Header("Host")), utils::QuoteCut(r.Header("Origin")), why));
    HTTPError(w, status == 400 ? "Bad Request" : "Forbidden", status);
    return false;
  };
  const auto hosts = r.headers.Values("Host");
  if (hosts.size() > 1) return refuse(400, "repeated Host");
  if (hosts.empty() || !IsLocalHostHeader(hosts[0], r.local_port)) return refuse(403, "foreign Host");

  const auto origins = r.headers.Values("Origin");
  // Two Origin fields never count as own, even when both are.
  const bool own_origin = origins.size() == 1 && (own ? own(origins[0]) : IsOwnOrigin(origins[0]));
  const bool open_path = rule == OriginRule::kOwn && IsHandOffPath(r.path);
  // A request without an Origin passes this test, as programs other than browsers usually send
  // none.
  if (!origins.empty() && !own_origin && !open_path) return refuse(403, "foreign Origin");
  // Catches what a browser sends without an Origin: an image tag on another site carries
  // "Sec-Fetch-Site: cross-site" and is refused under kOwnOnly, but let through under kAssets.
  if (!own_origin && PageFetch(r, rule) && FetchSiteGuarded(r, rule))
    return refuse(403, "a page's fetch without an own Origin");
  return true;
}

}  // namespace host
