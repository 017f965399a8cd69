// The program's malloc policy, in one place. glibc keeps what a burst
// frees, spread over up to eight arenas per core, and its mmap threshold
// rises to the largest block freed, so large messages come from the heap
// too: a burst of them left a gigabyte held after the program went idle.
// A few arenas and a trim after large frees give it back.
#pragma once

#include <cstddef>

namespace utils {

// Once at start, before other threads: a few arenas.
void ConfigureMalloc();

// Large blocks were freed: the heap is trimmed once the frees settle (a
// quarter second without another), and at least every few seconds while
// they go on. Cheap to call often; trims on a thread of its own.
void ReleaseFreedMemory();

// What counts as a large free for ReleaseFreedMemory's callers.
inline constexpr size_t kLargeFreeBytes = 1u << 20;

}  // namespace utils
