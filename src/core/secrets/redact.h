// Addresses as logs may show them: without the user name and password a
// proxy or endpoint URL can carry, and optionally without its query, which
// often holds a key.
#pragma once

#include <string>
#include <string_view>

namespace secrets {

enum class QueryPart { kKeep, kDrop };

std::string RedactURL(std::string_view url, QueryPart query = QueryPart::kKeep);

}  // namespace secrets
