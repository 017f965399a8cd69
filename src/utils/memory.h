// The program's malloc policy, in one place. The program links jemalloc:
// its thread caches and four arenas keep the many threads out of each
// other's locks, where glibc's arenas made them wait on frees of blocks
// another thread took. No
// allocator gives back what a burst freed while the program then sits idle,
// so a purge after large frees does. Without jemalloc (the sanitizer
// builds) glibc gets a few arenas and a trim instead: with more, a burst of
// large messages left hundreds of MB held.
#pragma once

#include <cstddef>

namespace utils {

// Once at start, before other threads: a few arenas.
void ConfigureMalloc();

// Large blocks were freed: the heap is trimmed once the frees settle (a
// quarter second without another), and at least every second while they go
// on, so a long burst holds at most about a second of its frees. Cheap to
// call often; trims on a thread of its own.
void ReleaseFreedMemory();

// Gives the allocator's unused pages back to the system now.
void ReturnFreeHeap();

// What counts as a large free for ReleaseFreedMemory's callers.
inline constexpr size_t kLargeFreeBytes = 1u << 20;

}  // namespace utils
