// Hands a file, folder or web address to the desktop's default handler
// (xdg-open), as a double click would. The target is one argument of an
// argument vector, never shell text; the opener runs detached and is
// reaped in the background, so callers don't wait for the opened program.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace host {

// Only absolute paths and http(s) addresses may be opened: anything else
// (relative paths, text that looks like an option, other URL schemes that
// would start arbitrary handlers, control characters) fails as Invalid.
utils::Result<void> CheckOpenTarget(std::string_view target);
// True for "http://host..." and "https://host..." without controls or blanks.
bool IsWebAddress(std::string_view target);

// Starts the opener for an allowed target; fails when it can't be started.
utils::Result<void> OpenWithDefaultApp(std::string_view target);
// The same, for web addresses only.
utils::Result<void> OpenURL(std::string_view url);

}  // namespace host
