// Cryptographic randomness (OpenSSL's source) and the ids made from it.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace utils {

// n random bytes; an error when the source fails (never a short buffer).
Result<std::string> RandomBytes(size_t n);
// Random UUID version 4, 36 lower-case characters.
Result<std::string> NewUUID();
// NewUUID for callers that can't handle failure: falls back to a
// time-seeded generator, which only matters when the source is broken.
std::string MustUUID();

}  // namespace utils
