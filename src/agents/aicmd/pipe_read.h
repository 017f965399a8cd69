// How a turn reads its agent's output: one bounded read per poll round, so
// the line limit, the caller's cancel and the idle limit are looked at
// between reads however fast the agent writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace aicmd {

inline constexpr std::size_t kReadChunk = 65536;

// Where the bytes come from, read(2)'s contract; empty means read(2).
using PipeRead = std::function<ssize_t(int fd, void* buf, std::size_t n)>;

// One read of at most kReadChunk bytes from a non-blocking `fd`, appended to
// `into`, of which only the last `keep_tail` bytes stay when it is set.
// False at the end of the stream or on an error.
bool ReadOnce(int fd, std::string& into, std::size_t keep_tail = 0, const PipeRead& read = {});

}  // namespace aicmd
