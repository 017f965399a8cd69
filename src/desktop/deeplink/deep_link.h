// Deep links of the velkhub scheme: registering this program as the
// desktop's handler for the scheme (a desktop entry plus xdg-mime), and
// taking over the login token that a velkhub://token/<token> link carries.
// Every deep link is then published to the UI, which turns it into a route.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"
#include "utils/log_mask.h"

namespace desktop {

inline constexpr const char* kDeepLinkScheme = "velkhub";
inline constexpr const char* kDesktopEntryName = "velk-agent.desktop";

// The parts of a deep link the program reads itself; `path` is decoded.
struct DeepLinkURL {
  std::string scheme, host, path;
};
utils::Result<DeepLinkURL> ParseDeepLink(std::string_view url);

using utils::MaskDeepLink;

// Checks a login token with the cloud and saves it (the authentication
// service's VerifyAndSaveToken).
using TokenVerifier = std::function<utils::Result<void>(const std::string& token)>;

// Hands the token of a velkhub://token/<token> link to `verify`; the flag is
// true only when the token was accepted. Without a verifier no token is
// accepted. Links of other schemes are never read, nor links longer than
// utils::kMaxDeepLinkBytes. The URL comes back for the caller to publish:
// unchanged, except a token link whose token was not accepted and a link
// too long to read, which come back masked.
std::pair<std::string, bool> HandleDeepLinkToken(const std::string& url, const TokenVerifier& verify);

struct SchemeRegistration {
  std::string scheme = kDeepLinkScheme;
  // The program to start; empty means the running executable.
  std::filesystem::path executable;
  // $XDG_DATA_HOME, else $HOME/.local/share, when empty.
  std::filesystem::path data_home;
  // Written beside the entry as the launcher's icon when not empty.
  std::string_view icon_png;
  // Makes the entry the scheme's default handler through xdg-mime.
  bool set_default_handler = true;
};

// Writes <data>/applications/velk-agent.desktop for the program and the
// scheme, so that the registration always points at the executable that
// last ran, then makes it the scheme's default handler.
utils::Result<void> RegisterDeepLink(const SchemeRegistration& reg = {});

// The desktop entry's text; fails for a path that cannot be written there.
utils::Result<std::string> DesktopEntryText(const std::filesystem::path& executable, const std::string& scheme,
                                            const std::filesystem::path& icon);

}  // namespace desktop
