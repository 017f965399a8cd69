// Writing a whole text to a file descriptor from code that can't use a
// stream: the log's own sinks and the terminal.
#pragma once

#include <string_view>

namespace utils {

// Retries short and interrupted writes; a closed or failing descriptor
// drops the rest.
void WriteAll(int fd, std::string_view text);

}  // namespace utils
