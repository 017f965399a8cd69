/*
 * Turns cron text into one 64-bit mask per field and searches those masks for the next firing
 * time. ParseCron splits the text, swaps a descriptor for its field form, and fills the masks
 * through ParseField, where bit v stands for value v. Next alternates two searches: NextCivil
 * finds a matching wall-clock reading without regard to zones, and FindTransition tells whether
 * the zone offset changes before it. Wall-clock readings are held as seconds counted as if in UTC,
 * so stepping by hours and days is plain arithmetic. An "@every" schedule uses only its interval,
 * no masks.
 */
#include "utils/cron.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "utils/format.h"
#include "utils/text.h"

namespace utils {

namespace {

struct CronField {
  const char* name;
  int min, max;
  const std::array<const char*, 12>* names;  // names[i] stands for min + i
  size_t name_count;
};

const std::array<const char*, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Seven of the twelve slots are filled and the rest are null, so lookups must stop at name_count.
const std::array<const char*, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const CronField kFields[6] = {
    {"second", 0, 59, nullptr, 0},       {"minute", 0, 59, nullptr, 0},      {"hour", 0, 23, nullptr, 0},
    {"day-of-month", 1, 31, nullptr, 0}, {"month", 1, 12, &kMonthNames, 12}, {"day-of-week", 0, 6, &kDayNames, 7},
};

// Rounds down where plain division rounds towards zero, so readings before 1970 fall in the right
// day: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Bit(uint64_t bits, int i) { return (bits >> i) & 1; }

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty pieces, so "1,,2" gives three parts and ParseField can refuse the middle one. The
// pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Names are tried first, in either case: "mar" is index 2 plus min 1, so 3. Numbers are not
// checked against the field's range here; ParseField does that. The four-character cap keeps v
// within 9999.
Result<int> ParseValue(std::string_view s, const CronField& f) {
  if (f.names) {
    for (size_t i = 0; i < f.name_count; ++i)
      if (EqualFold(s, (*f.names)[i])) return f.min + static_cast<int>(i);
  }
  if (s.empty() || s.size() > 4) return Fail(Format("invalid %s value %q", f.name, s), ErrorKind::kInvalid);
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(Format("invalid %s value %q", f.name, s), ErrorKind::kInvalid);
    v = v * 10 + (c - '0');
  }
  return v;
}

// One comma-separated field: "*", "?", "a", "a-b", each optionally "/step".
Result<void> ParseField(std::string_view text, const CronField& f, uint64_t& bits, bool& any) {
  bits = 0;
  any = false;
  for (std::string_view part : Split(text, ',')) {
    auto slash = Split(part, '/');
    if (part.empty() || slash.size() > 2) return Fail(Format("invalid %s field %q", f.name, text), ErrorKind::kInvalid);
    std::string_view range = slash[0];
    int step = 1;
    if (slash.size() == 2) {
      const std::string_view st = slash[1];
      if (st.empty() || st.size() > 4 || st.find_first_not_of("0123456789") != std::string_view::npos)
        return Fail(Format("invalid %s step %q", f.name, st), ErrorKind::kInvalid);
      step = std::stoi(std::string(st));
      if (step == 0) return Fail(Format("%s step must be positive: %q", f.name, part), ErrorKind::kInvalid);
    }
    int lo, hi;
    if (range == "*" || range == "?") {
      lo = f.min;
      hi = f.max;
      if (step == 1) any = true;
    } else {
      auto ends = Split(range, '-');
      if (ends.size() > 2) return Fail(Format("invalid %s range %q", f.name, range), ErrorKind::kInvalid);
      VELK_ASSIGN_OR_RETURN(lo, ParseValue(ends[0], f));
      if (ends.size() == 2) {
        VELK_ASSIGN_OR_RETURN(hi, ParseValue(ends[1], f));
      } else {
        // "a/step" runs from a to the end of the field's range.
        hi = slash.size() == 2 ? f.max : lo;
      }
    }
    // Must come before the loop below: with lo and hi inside the field's range, no shift exceeds
    // 59 bits.
    if (lo < f.min || hi > f.max)
      return Fail(Format("%s value out of range [%d, %d]: %q", f.name, f.min, f.max, part), ErrorKind::kInvalid);
    if (lo > hi) return Fail(Format("%s range start beyond its end: %q", f.name, part), ErrorKind::kInvalid);
    // Minute "50/4" has lo 50 and hi 59, which sets bits 50, 54 and 58. Parts of a list add to the
    // same mask.
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return {};
}

// Duration text: a signed sequence of decimal numbers, each with a unit
// (ns, us, µs, ms, s, m, h), such as "1h30m", "10s", "1.5h", "500ms"; "0" alone.
Result<int64_t> ParseDurationNanos(std::string_view text) {
  auto invalid = [&] { return Fail(Format("invalid duration %q", text), ErrorKind::kInvalid); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  __int128 total = 0;
  const __int128 kMax = static_cast<__int128>(INT64_MAX);
  while (!s.empty()) {
    size_t i = 0;
    __int128 whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Checked at each digit, so a long run of digits is refused before it could overflow even
      // the 128-bit value.
      if (whole > kMax) return invalid();
      digits = true;
      ++i;
    }
    __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond nanosecond precision can't change the result.
        if (scale < 1000000000000000000LL) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        digits = true;
        ++i;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into "1h" and "30m".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Format("missing unit in duration %q", text), ErrorKind::kInvalid);
    int64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000LL;
    else if (unit == "m")
      mult = 60 * 1000000000LL;
    else if (unit == "h")
      mult = 3600 * 1000000000LL;
    else
      return Fail(Format("unknown unit %q in duration %q", unit, text), ErrorKind::kInvalid);
    // For "1.5h", whole is 1, frac 5 and scale 10, giving 3600 s plus 5 * 3600 / 10 = 1800 s, in
    // nanoseconds. Multiplying before dividing keeps the fraction exact down to the nanosecond,
    // and 128 bits leave room for the product.
    total += whole * mult + frac * mult / scale;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  return static_cast<int64_t>(neg ? -total : total);
}

struct Descriptor {
  const char* name;
  const char* fields;
};
const Descriptor kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},  {"@midnight", "0 0 0 * * *"}, {"@hourly", "0 0 * * * *"},
};

// Seconds to add to UTC to get the local wall clock at that instant.
int32_t OffsetAt(int64_t sec) { return Time::FromUnix(sec, 0, 0).Local().OffsetSeconds(); }

// The first instant in (from, to] whose zone offset differs from `off`.
// Probes once a day and at `to`, then narrows to the second; zone rules
// never change the offset twice within a day.
bool FindTransition(int64_t from, int64_t to, int32_t off, int64_t& at) {
  // Expects the offset at `from` to be `off` already; an empty stretch (from == to) has no change.
  constexpr int64_t kProbe = 86400;
  int64_t lo = from;
  while (lo < to) {
    int64_t hi = to - lo > kProbe ? lo + kProbe : to;
    if (OffsetAt(hi) != off) {
      // Throughout the halving, lo still has offset `off` and hi does not, so once they are one
      // second apart hi is the first instant with the new offset.
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (OffsetAt(mid) == off)
          lo = mid;
        else
          hi = mid;
      }
      at = hi;
      return true;
    }
    lo = hi;
  }
  return false;
}

}  // namespace

Result<CronSchedule> ParseCron(std::string_view text) {
  std::vector<std::string> fields = SplitFields(text);
  if (fields.empty()) return Fail("empty cron expression", ErrorKind::kInvalid);
  CronSchedule s;
  if (fields[0].starts_with('@')) {
    if (fields[0] == "@every") {
      if (fields.size() != 2) return Fail(Format("@every needs one duration: %q", text), ErrorKind::kInvalid);
      auto d = ParseDurationNanos(fields[1]);
      if (!d) return Fail(Errorf("parse @every duration: %w", d.error()));
      if (*d < 0) return Fail(Format("@every needs a positive duration: %q", fields[1]), ErrorKind::kInvalid);
      // Whole seconds only, and at least one: shorter intervals would spin.
      s.every_seconds_ = *d / 1000000000LL;
      // 2500ms is cut to 2 seconds and 500ms to 0, raised to 1 here. The value must stay above
      // zero, since that is how Next recognises an "@every" schedule.
      if (s.every_seconds_ < 1) s.every_seconds_ = 1;
      return s;
    }
    if (fields.size() == 1) {
      // The field forms never begin with '@', so this recursion goes one level deep.
      for (const auto& d : kDescriptors)
        if (fields[0] == d.name) return ParseCron(d.fields);
    }
    return Fail(Format("unrecognized descriptor: %s", std::string(text)), ErrorKind::kInvalid);
  }
  if (fields.size() != 6)
    return Fail(Format("expected exactly 6 fields, found %d: %v", static_cast<int>(fields.size()), fields),
                ErrorKind::kInvalid);
  // Same order as kFields; indexes 3 and 5 below are the two day fields.
  uint64_t* bits[6] = {&s.second_, &s.minute_, &s.hour_, &s.dom_, &s.month_, &s.dow_};
  for (int i = 0; i < 6; ++i) {
    bool any = false;
    VELK_TRY(ParseField(fields[i], kFields[i], *bits[i], any));
    if (i == 3) s.dom_any_ = any;
    if (i == 5) s.dow_any_ = any;
  }
  return s;
}

// "0 0 0 13 * 5" matches each 13th and each Friday, but "0 0 0 13 * *" only the 13th: a "*" field
// has its whole mask set, so the "and" leaves the decision to the other field.
bool CronSchedule::MatchesDay(int day, int weekday) const {
  bool dom = Bit(dom_, day), dow = Bit(dow_, weekday);
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

// Tests from month down to second and, at the first mismatch, jumps to the start of the next such
// unit, then tests again from the month. Landing on the unit's start means no match is skipped.
// For "0 30 9 * * *" from 10:15:20, it steps by hours to 09:00:00 the next day, then by minutes to
// 09:30:00.
bool CronSchedule::NextCivil(int64_t from, int64_t year_limit, int64_t& out) const {
  int64_t l = from;
  for (;;) {
    Time::Civil c = Time::FromUnix(l, 0, 0).ToCivil();
    // The only way out for a date that never comes, such as 30 February; the limit year itself is
    // still searched.
    if (c.year > year_limit) return false;
    if (!Bit(month_, c.month)) {
      int64_t y = c.month == 12 ? c.year + 1 : c.year;
      int m = c.month == 12 ? 1 : c.month + 1;
      l = Time::DaysFromCivil(y, m, 1) * 86400;
    } else if (!MatchesDay(c.day, c.weekday)) {
      l = (FloorDiv(l, 86400) + 1) * 86400;
    } else if (!Bit(hour_, c.hour)) {
      l = (FloorDiv(l, 3600) + 1) * 3600;
    } else if (!Bit(minute_, c.minute)) {
      l = (FloorDiv(l, 60) + 1) * 60;
    } else if (!Bit(second_, c.second)) {
      l += 1;
    } else {
      out = l;
      return true;
    }
  }
}

Time CronSchedule::Next(Time after) const {
  if (every_seconds_ > 0) return Time::FromUnix(after.UnixSeconds() + every_seconds_, 0, 0).Local();

  // Starting one second later keeps a firing time passed back in from being returned again.
  int64_t t = after.UnixSeconds() + 1;
  // Fixed once, so restarting after an offset change does not extend the search.
  const int64_t year_limit = Time::FromUnix(t, 0, 0).Local().ToCivil().year + 5;
  // Within one stretch of constant zone offset the wall clock runs in step
  // with real time, so the first matching reading of the stretch is the
  // answer; when the stretch ends before that reading, go on from its end.
  // Each round moves past one offset change, so the guard is never reached
  // with real zone data.
  for (int round = 0; round < 10000; ++round) {
    const int32_t off = OffsetAt(t);
    int64_t civil = 0;
    if (!NextCivil(t + off, year_limit, civil)) return Time();
    const int64_t at = civil - off;
    int64_t change = 0;
    // The reading was turned into an instant with `off`, which holds only if the offset lasts
    // until then. Take a 02:30 schedule on a night when clocks jump from 02:00 to 03:00: the old
    // offset puts 02:30 half an hour past the jump, so the search restarts at the jump, where the
    // clock reads 03:00, and finds 02:30 the next day.
    if (!FindTransition(t, at, off, change)) return Time::FromUnix(at, 0, off);
    // No extra second is added, because the instant of the change may itself match.
    t = change;
  }
  return Time();
}

}  // namespace utils
