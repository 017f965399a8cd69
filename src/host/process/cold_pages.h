// Start-up runs much code and reads much data once; those pages stay
// resident though nothing touches them again. Handing them back keeps an
// idle program small: what is used later comes back from the page cache.
#pragma once

namespace host {

// Read-only pages of the program's files and libraries, and the heap's
// free memory, go back to the system. Safe at any time; costs a
// little time on the next use of a page it gave back.
void ReleaseColdPages();

}  // namespace host
