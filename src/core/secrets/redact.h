// Text as logs may show it. Addresses without the user name and password
// a proxy or endpoint URL can carry, and optionally without its query,
// which often holds a key.
#pragma once

#include <string>
#include <string_view>

namespace secrets {

enum class QueryPart { kKeep, kDrop };

std::string RedactURL(std::string_view url, QueryPart query = QueryPart::kKeep);

// Free text as logs and answers may show it: the values of secret-looking
// fields ("share_key", "token", "password", "apiKey"...), bearer tokens
// and the local tokens replaced by "***", and secrets of a well-known
// shape by the mask.
std::string RedactSecrets(std::string_view text);

}  // namespace secrets
