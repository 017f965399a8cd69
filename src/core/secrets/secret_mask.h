// Settings reads never hand a secret out in clear: reads show a mask in its
// place, and a save that sends the mask back (or nothing) keeps the stored
// secret, but only while the secret would still go where it went: a save
// that moves a masked secret to another address is refused. Used for the
// AI providers' keys and addresses, the SMTP password and the MCP server
// entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "utils/error.h"
#include "utils/json.h"

namespace secrets {

inline constexpr const char* kSecretMask = "********";
inline constexpr const char* kMaskMovedError =
    "a masked value can't be kept when the address changes; enter the secret again";

// "" stays ""; a secret longer than 8 characters shows its last four after
// the mask, so the user can tell keys apart; anything shorter shows the mask.
std::string MaskSecret(std::string_view secret);
// True for "" and for any text that begins with the mask: the caller sent
// no new secret.
bool KeepsStoredSecret(std::string_view value);

// Scheme, host and port alike (scheme and host in any letter case).
bool SameOrigin(std::string_view a, std::string_view b);

// Query values hold keys in some endpoints' addresses ("?token=...").
enum class URLQuery { kKeep, kMask };

// `url` with its user-info (a proxy's or endpoint's name and password), the
// values of fragment items named for a secret ("#access_token=...") and,
// with kMask, every non-empty query value shown as the mask.
std::string MaskURL(std::string_view url, URLQuery query);
// `incoming` with a masked user-info, query value or fragment value replaced
// by the same part of `stored` (values matched by name and order); a
// masked part `stored` lacks is dropped. An address without the mask is
// taken as it is: a new secret. Fails when a stored part would be kept
// for another scheme, host, port or path.
utils::Result<std::string> KeepStoredURLSecrets(std::string_view incoming, std::string_view stored);

// Command-line arguments with the value after a flag named for a secret
// ("--api-key V", "-token V", "--bearer V"), the value of such a
// "name=value" ("GITHUB_PAT=V"), the value of a header given as an
// argument ("--header"/"-H" "Name: V", "--header=Name: V", or "Name: V"
// alone when the name is one named for a secret), and an address's
// user-info, query values and secret fragment values
// ("postgresql://u:V@db/x") masked, and the value after a bare "Bearer"
// or after curl's "-b" when it is a cookie ("sid=V"); in any other
// argument, each secret of a known shape (utils/secret_shapes.h: keys and
// tokens by their form, JWTs, "Bearer V", "--cookie V") wherever it
// stands. A name is named for a secret when it holds key, token, secret or
// password, or has pat, bearer, auth, authorization, credential(s), passwd,
// pwd, cookie(s), session or jwt as a word.
std::vector<std::string> MaskArgs(std::vector<std::string> args);

// An MCP server entry as reads show it: environment and header values,
// query values and user-info of its address, secret-bearing arguments.
config::MCPConfig MaskMCPEntry(config::MCPConfig c);
// `incoming` with its masked parts taken from `stored` (null for a new
// entry: masked parts are dropped). Environment values and masked
// arguments go with the entry's command and every unmasked argument, or
// for a remote entry its scheme, host and port: when those changed,
// keeping a stored value fails.
utils::Result<config::MCPConfig> KeepStoredMCPSecrets(config::MCPConfig incoming, const config::MCPConfig* stored);

// The AI settings (provider name to {"apiKey", "baseUrl", "proxyUrl", ...})
// with every text "apiKey" masked, the addresses' user-info masked and the
// query values of "baseUrl" masked.
utils::Json MaskAISecrets(utils::Json config);
// `incoming` with each provider's masked or empty "apiKey", and masked parts
// of its addresses, taken from what `stored` holds for that provider. A
// stored key is kept only for the same "baseUrl" scheme, host and port.
utils::Result<utils::Json> KeepStoredAISecrets(utils::Json incoming, const utils::Json& stored);

}  // namespace secrets
