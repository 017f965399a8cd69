// Cron expressions as users and documents write them, with six fields and
// with five (read again behind a seconds field of "0"): each schedule that
// parses must give firing times that move forward.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "utils/cron.h"

namespace {

void Check(const utils::CronSchedule& s, int64_t start) {
  utils::Time t = utils::Time::FromUnix(start, 0, 0);
  for (int i = 0; i < 3; ++i) {
    utils::Time next = s.Next(t);
    if (next == utils::Time()) return;
    FUZZ_CHECK(next > t, "the next firing is later than the time asked about");
    t = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so that the gaps and repeated hours count.
  ::setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes pick the time the schedule is asked about,
  // within a few hundred years of 1970.
  int64_t start = 1'700'000'000;
  if (size >= 8) {
    uint64_t raw;
    std::memcpy(&raw, data, 8);
    start = static_cast<int64_t>(raw % (400ull * 366 * 86400)) - 100ll * 366 * 86400;
    data += 8;
    size -= 8;
  }
  const std::string text(fuzz::Text(data, size));
  if (auto s = utils::ParseCron(text)) Check(*s, start);
  if (auto s = utils::ParseCron("0 " + text)) Check(*s, start);
  return 0;
}
