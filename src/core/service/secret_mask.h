// Settings reads never hand a secret out in clear: the settings routes show
// a mask in its place, and a save that sends the mask back (or nothing)
// keeps the stored secret. Used for the AI providers' API keys and the SMTP
// password.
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

// The AI settings (provider name to {"apiKey", ...}) with every text
// "apiKey" masked.
utils::Json MaskAIKeys(utils::Json config);
// `incoming` with each provider's masked or empty "apiKey" replaced by the
// key `stored` holds for that provider ("" when none).
utils::Json KeepStoredAIKeys(utils::Json incoming, const utils::Json& stored);

}  // namespace service
