/*
 * Reads numbers from text files under /proc; a file that can't be opened leaves the -1 defaults
 * standing.
 */
#include "support/proc_stats.h"

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

ProcStats ReadProcStats(pid_t pid) {
  ProcStats s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Threads:") fields >> s.threads;
    // From "VmRSS: 5120 kB" this takes 5120.
    if (key == "VmRSS:") fields >> s.rss_kib;
  }
  return s;
}

pid_t FirstChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  // A process without children has an empty list, so the extraction fails.
  if (!(in >> child)) return -1;
  return child;
}

int64_t LastTaskId() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  int64_t id = -1;
  in >> id;
  return id;
}

}  // namespace testsupport
