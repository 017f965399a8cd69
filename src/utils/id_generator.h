// Short random identifiers of letters and digits (task ids, engine run ids).
#pragma once

#include <string>

namespace utils {

// n characters of a-z, A-Z, 0-9 (in that alphabet order). Uses the
// cryptographic source, falling back to a time-seeded generator; never fails.
std::string GenerateID(size_t n);

}  // namespace utils
