// The calling thread's stack as text, for fault reports written where a
// fault is caught (a thrown exception's own stack is gone by then).
#pragma once

#include <string>

namespace utils {

// One frame a line, innermost first, C++ names demangled where the symbol
// is known; `skip` leaves out that many innermost frames besides this one.
std::string CurrentStackTrace(int skip = 0);

}  // namespace utils
