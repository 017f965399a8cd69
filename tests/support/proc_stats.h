// What /proc says about a running process, for tests and benchmarks that
// watch the program from outside: its threads, its resident memory and the
// child the supervisor runs it in.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace testsupport {

struct ProcStats {
  int64_t threads = -1;
  int64_t rss_kib = -1;
};

// -1 fields when the process is gone.
ProcStats ReadProcStats(pid_t pid);
// The first child of `pid`, or -1.
pid_t FirstChild(pid_t pid);
// The last process or thread id handed out on the machine: its growth over
// a stretch counts the threads started meanwhile, short-lived ones too
// (everyone's, so it is an upper bound for one program's).
int64_t LastTaskId();

}  // namespace testsupport
