// Settings reads never hand a secret out in clear: reads show a mask in its
// place, and a save that sends the mask back (or nothing) keeps the stored
// secret. Used for the AI providers' keys and addresses, the SMTP password
// and the MCP server entries.
#pragma once

#include <string>
#include <string_view>

#include "utils/json.h"

namespace service {

inline constexpr const char* kSecretMask = "********";

// "" stays ""; a secret longer than 8 characters shows its last four after
// the mask, so the user can tell keys apart; anything shorter shows the mask.
std::string MaskSecret(std::string_view secret);
// True for "" and for any text that begins with the mask: the caller sent
// no new secret.
bool KeepsStoredSecret(std::string_view value);

// Query values hold keys in some endpoints' addresses ("?token=...").
enum class URLQuery { kKeep, kMask };

// `url` with its user-info (a proxy's or endpoint's name and password) and,
// with kMask, every non-empty query value shown as the mask.
std::string MaskURL(std::string_view url, URLQuery query);
// `incoming` with a masked user-info, or a masked query value, replaced by
// the same part of `stored` (query values matched by name and order); a
// masked part `stored` lacks is dropped. An address without the mask is
// taken as it is: a new secret.
std::string KeepStoredURLSecrets(std::string_view incoming, std::string_view stored);

// The AI settings (provider name to {"apiKey", "baseUrl", "proxyUrl", ...})
// with every text "apiKey" masked and the addresses' user-info masked.
utils::Json MaskAISecrets(utils::Json config);
// `incoming` with each provider's masked or empty "apiKey", and masked parts
// of its addresses, taken from what `stored` holds for that provider.
utils::Json KeepStoredAISecrets(utils::Json incoming, const utils::Json& stored);

}  // namespace service
