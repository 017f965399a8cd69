#include "utils/full_disk.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "utils/log.h"

namespace utils {
namespace {

constexpr auto kTellEvery = std::chrono::minutes(1);

std::mutex told_mu;
bool told = false;
std::chrono::steady_clock::time_point told_at{};
uint64_t untold = 0;

}  // namespace

bool IsDiskFull(const Error& e) { return e.Errno() == ENOSPC; }

bool TellDiskFull(std::string_view what, const Error& e) {
  if (!IsDiskFull(e)) return false;
  const auto now = std::chrono::steady_clock::now();
  uint64_t lost = 0;
  bool first = false;
  {
    std::lock_guard lock(told_mu);
    ++untold;
    first = !told;
    if (!first && now - told_at < kTellEvery) return true;
    told = true;
    told_at = now;
    lost = untold;
    untold = 0;
  }
  if (first)
    Logf("disk full: %s and other files are not written until space is freed (%v)", what, e);
  else
    Logf("disk full: %d more writes lost (%s and others)", lost, what);
  return true;
}

}  // namespace utils
