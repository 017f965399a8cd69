// Text as logs may show it. Addresses without the user name and password
// a proxy or endpoint URL can carry, and optionally without its query,
// which often holds a key.
#pragma once

#include <string>
#include <string_view>

namespace secrets {

enum class QueryPart { kKeep, kDrop };

std::string RedactURL(std::string_view url, QueryPart query = QueryPart::kKeep);

// Free text as logs and answers may show it: every secret of a known
// shape (utils::MaskSecrets: keys and tokens by their form, the values of
// secret-looking fields, bearer tokens, cookies, sign-in links) and the
// local tokens replaced by "***". What an agent's failure text or any
// other outside text goes through before it is shown or kept.
std::string RedactSecrets(std::string_view text);

}  // namespace secrets
