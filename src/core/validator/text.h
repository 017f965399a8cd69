// Text helpers shared by the checks of this folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/text.h"

namespace validator {

using utils::TrimSpace;

// True when the text reads as a request address: an absolute address with a
// scheme, or an absolute path beginning with "/", with a well-formed
// authority and percent escapes.
bool IsRequestUri(std::string_view s);

// The values joined by ", ", as messages list the valid choices.
std::string JoinValues(std::span<const std::string_view> values);
bool OneOf(std::string_view v, std::span<const std::string_view> values);

}  // namespace validator
