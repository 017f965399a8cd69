// Standard base64 (RFC 4648 alphabet, "=" padding), as the extension, the
// mail headers and the sealed settings rows use it.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

std::string Base64Encode(std::string_view bytes);
// Line breaks are skipped, as encoders that wrap lines put them in. Errors
// read "illegal base64 data at input byte %d".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace utils
