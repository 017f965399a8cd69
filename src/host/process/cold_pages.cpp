#include "host/process/cold_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace host {

void ReleaseColdPages() {
  malloc_trim(0);
#ifdef MADV_PAGEOUT
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    // Only read-only mappings of our own file: code and constant data,
    // which the page cache can always give back.
    if (perms[1] == 'w' || line.size() < static_cast<size_t>(n) ||
        line.compare(line.size() - static_cast<size_t>(n), static_cast<size_t>(n), exe) != 0)
      continue;
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
#endif
}

}  // namespace host
