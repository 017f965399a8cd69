// Names people give to tasks, workflows, categories and model providers: the
// one rule every door that stores one applies, so a blank or endless name
// never reaches a list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace validator {

// In characters (Unicode code points), not bytes.
inline constexpr std::size_t kMaxNameLength = 200;

// The name without the white space around it (Unicode spaces too, as the UI
// trims), or why it can't be one: "<kind> name is required" or "<kind> name
// is longer than 200 characters".
utils::Result<std::string> CheckName(std::string_view kind, std::string_view name);

// name + suffix, the name cut at a character boundary so that both fit the limit.
std::string WithSuffix(std::string_view name, std::string_view suffix);

}  // namespace validator
