// Media types: by file extension, and sniffed from content following the
// WHATWG MIME Sniffing rules (used where a file's extension says nothing).
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The registered type for an extension such as ".png" (letter case
// ignored), or "" when none is known. Text types carry "; charset=utf-8".
std::string MimeTypeByExtension(std::string_view ext);
// Looks at up to the first 512 bytes; never empty ("application/octet-stream"
// when nothing matches, "text/plain; charset=utf-8" for plain text).
std::string DetectContentType(std::string_view data);

}  // namespace utils
