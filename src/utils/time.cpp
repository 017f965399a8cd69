/*
 * Converts between instants, calendar fields and RFC 3339 text. The factories, Parse, Local and
 * AddNanos all build their result through FromUnix, which brings the nanoseconds into
 * 0..999999999, a range the formatters rely on. Both formatters take their fields from ToCivil,
 * which adds the zone offset before splitting; Parse goes the other way and subtracts it.
 * CivilFromDays and DaysFromCivil are inverses and must keep the same day shift and March-based
 * year.
 */
#include "utils/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace utils {

namespace {

// Turns days since 1970-01-01 into a date by counting from 1 March of year 0 in eras of 400 years,
// or 146097 days. A year that starts in March has its leap day last, so month lengths follow one
// formula. For z = 0 the shifted count is 719468, giving era 4, doe 135080, yoe 369, doy 306 and
// mp 10: 1 January, in the March-based year 1969.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so the calendar year is one more: 1969
  // becomes 1970 in the example above.
  if (m <= 2) ++y;
}

// The digits of v >= 0, zero-padded to at least `width`: printf's "%0*d"
// without its cost, which a list of thousands of times pays per field.
void AppendPadded(std::string& out, int64_t v, int width) {
  // Room for the 19 digits of the largest int64_t; digits are stored lowest first and appended in
  // reverse.
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (; n < width; ++n) buf[n] = '0';
  while (n > 0) out += buf[--n];
}

void AppendYear(std::string& out, int64_t year) {
  // AppendPadded takes no negative values, so years before 0 go through snprintf.
  if (year >= 0) return AppendPadded(out, year, 4);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  out += buf;
}

// C++ division rounds toward zero, which would put instants before 1970 in the wrong second or
// day: -1 / 1000 is 0, while this gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Callers may pass a position near or past the end; the bounds are checked before any byte is
  // read.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

int DaysIn(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

int64_t Time::DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the March-based year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  // Carries whole seconds out of nsec, then borrows one if the rest is negative: sec 0 with nsec
  // -1 becomes sec -1 with nsec 999999999.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t nanos, int32_t offset_seconds) {
  return FromUnix(FloorDiv(nanos, 1000000000), static_cast<int32_t>(nanos - FloorDiv(nanos, 1000000000) * 1000000000),
                  offset_seconds);
}

Time Time::FromUnixMillis(int64_t ms) {
  int64_t rem = ms % 1000;
  // Keeps the remainder in step with FloorDiv: -1 ms gives second -1 and 999 ms, not second 0 and
  // -1 ms.
  if (rem < 0) rem += 1000;
  return FromUnix(FloorDiv(ms, 1000), static_cast<int32_t>(rem * 1000000), 0);
}

Time Time::NowUtc() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Time Time::Now() { return NowUtc().Local(); }

Time Time::Local() const {
  time_t s = static_cast<time_t>(sec_);
  struct tm tm {};
  // When the system can't convert the time, the instant keeps the offset it had.
  if (!localtime_r(&s, &tm)) return *this;
  return FromUnix(sec_, nsec_, static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::AddNanos(int64_t n) const {
  int64_t s = sec_ + FloorDiv(n, 1000000000);
  // The sum stays below 2000000000, which fits int32_t; FromUnix carries the extra second.
  int64_t ns = nsec_ + (n - FloorDiv(n, 1000000000) * 1000000000);
  return FromUnix(s, static_cast<int32_t>(ns), offset_);
}

Time::Civil Time::ToCivil() const {
  // With the offset added, splitting the seconds as if they were UTC yields the fields of the
  // local clock.
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  // Adding 11, which is 4 for Thursday plus 7, keeps the sum positive before 1970: day -5 gives 6,
  // a Saturday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string Time::Format() const {
  Civil c = ToCivil();
  std::string out;
  // The longest usual form, "2024-05-01T10:00:00.123456789+08:00", has 35 characters.
  out.reserve(35);
  AppendYear(out, c.year);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  if (nsec_ != 0) {
    int32_t frac = nsec_;
    int width = 9;
    // Ends because nsec_ isn't zero here. Width shrinks with each dropped zero, so leading zeros
    // survive: 50000000 becomes 5 with width 2, written ".05".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    AppendPadded(out, frac, width);
  }
  if (offset_ == 0) return out + "Z";
  int off = offset_ < 0 ? -offset_ : offset_;
  out += offset_ < 0 ? '-' : '+';
  AppendPadded(out, off / 3600, 2);
  out += ':';
  AppendPadded(out, off % 3600 / 60, 2);
  return out;
}

std::string Time::FormatLayout(std::string_view layout) const {
  Civil c = ToCivil();
  std::string out;
  out.reserve(layout.size() + 8);
  for (size_t i = 0; i < layout.size(); ++i) {
    // A '%' at the very end has no letter after it and is copied as text.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        AppendYear(out, c.year);
        break;
      case 'm':
        AppendPadded(out, c.month, 2);
        break;
      case 'd':
        AppendPadded(out, c.day, 2);
        break;
      case 'H':
        AppendPadded(out, c.hour, 2);
        break;
      case 'M':
        AppendPadded(out, c.minute, 2);
        break;
      case 'S':
        AppendPadded(out, c.second, 2);
        break;
      case '3':
        AppendPadded(out, nsec_ / 1000000, 3);
        break;
      default:
        // An unknown letter is written with its '%', so "%%" stays "%%".
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() {
    return Fail("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid format", ErrorKind::kInvalid);
  };
  int year, mon, day, hour, min, sec;
  // Twenty bytes are the 19 of date and time plus at least a "Z"; this check comes first so that
  // the fixed indexes below, up to s[19], exist.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, min) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  // The month is checked before DaysIn uses it as an index. Second 60 is refused, so leap seconds
  // don't parse.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysIn(year, mon) || hour > 23 || min > 59 || sec > 59) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. Digits after the ninth are
      // read but dropped, without rounding.
      if (pos - start < 9) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The length test must stand before the read of the colon, since the text may end after the
    // hour digits.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(year, mon, day);
  // The fields are local time, so the offset is subtracted: 10:00 at +08:00 is 02:00 UTC. The
  // offset is still kept for formatting.
  int64_t unix = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return FromUnix(unix, nsec, offset);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace utils
