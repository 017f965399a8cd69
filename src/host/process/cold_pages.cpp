#include "host/process/cold_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "utils/memory.h"

namespace host {

void ReleaseColdPages() {
  utils::ReturnFreeHeap();
#ifdef MADV_PAGEOUT
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) != 3) continue;
    // Only read-only mappings of files (code and constant data of the
    // program and its libraries), which the page cache can always give
    // back; never memory of our own.
    if (perms[1] == 'w' || path_at <= 0 || static_cast<size_t>(path_at) >= line.size() || line[path_at] != '/')
      continue;
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
#endif
}

}  // namespace host
