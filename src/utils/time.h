// Wall-clock instants with a zone offset, read and written as RFC 3339 with
// up to nine fraction digits (trailing zeros dropped). The zero value is
// midnight UTC of 1 January of year 1, which peers write for "unset".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

class Time {
 public:
  Time() = default;   // the zero time
  static Time Now();  // local zone
  static Time NowUtc();
  static Time FromUnixNanos(int64_t nanos, int32_t offset_seconds = 0);
  // Any int64 of milliseconds, without the overflow of a scaling to nanoseconds.
  static Time FromUnixMillis(int64_t ms);
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds);
  // Accepts only RFC 3339 ("2024-05-01T10:00:00.5+08:00", "...Z").
  static Result<Time> Parse(std::string_view text);
  // Same instant in the machine's local zone (localtime_r).
  Time Local() const;
  Time Utc() const { return FromUnix(sec_, nsec_, 0); }

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNanos() const { return sec_ * 1000000000LL + nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // RFC 3339 with up to nine fraction digits and the zone offset ("Z" for 0).
  std::string Format() const;
  // strftime-like layout over the time's own zone, for log and file names:
  // %Y %m %d %H %M %S and %3 (milliseconds).
  std::string FormatLayout(std::string_view layout) const;

  Time AddNanos(int64_t n) const;
  auto operator<=>(const Time& o) const {
    if (sec_ != o.sec_) return sec_ <=> o.sec_;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Civil fields in the time's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  };
  Civil ToCivil() const;
  static int64_t DaysFromCivil(int64_t y, int m, int d);

  static constexpr int64_t kZeroSec = -62135596800LL;

 private:
  int64_t sec_ = kZeroSec;  // seconds since the Unix epoch (UTC)
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Milliseconds since the epoch, the unit of event times.
int64_t NowMillis();

}  // namespace utils
