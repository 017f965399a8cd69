/*
 * Turns a format and a list of typed arguments into text. FormatArgs scans the format, parses each
 * verb's flags, width and precision, has FormatOne render the next argument, and pads the result
 * with PadTo. Mistakes in a format do not throw: a wrong verb, a missing argument or a spare one
 * leaves a "%!" marker in the output. FloatText, DurationText and Quote do the rendering of their
 * kinds and can also be called directly.
 */
#include "utils/format.h"
#include "utils/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace utils {

namespace {

// Shortest round-trip digits of |f| and the position of the decimal point
// (value = 0.d1d2... * 10^dp).
void ShortestDigits(double f, std::string& digits, int& dp) {
  // 1234.5 prints as "1.2345e+03", giving digits "12345" and dp 4; 0.05 gives "5" and dp -1. The
  // value must be finite, since NaN and infinity print without the exponent that is parsed here.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = exp + 1;
}

// A verb's width and its '-' (pad on the right) and '0' flags.
struct Padding {
  int width = 0;
  bool left = false, zero = false;
};

// Width counts bytes and never cuts a longer text. The '-' flag wins over '0'.
std::string PadTo(std::string s, const Padding& pad) {
  if (pad.width <= 0 || static_cast<int>(s.size()) >= pad.width) return s;
  size_t n = static_cast<size_t>(pad.width) - s.size();
  if (pad.left) return s + std::string(n, ' ');
  if (pad.zero) {
    // Zeros go after a sign: "-5" at width 4 becomes "-005".
    size_t pos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(pos, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

std::string FixedText(double f, int prec) {
  char buf[512];
  // The largest double takes 309 digits before the point, so it fits with the default six
  // decimals. A text past 511 characters is cut by snprintf.
  std::snprintf(buf, sizeof buf, "%.*f", prec, f);
  return buf;
}

// Shows the verb with the argument's kind and value, so %d given the text hi reads
// "%!d(string=hi)".
std::string BadVerb(char verb, const FmtArg& a, const std::string& natural) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (std::holds_alternative<FmtArg::Nil>(a.value())) return out + "<nil>)";
  return out + a.type_name() + "=" + natural + ")";
}

std::string Natural(const FmtArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FmtArg::Nil>)
          return "<nil>";
        else if constexpr (std::is_same_v<V, std::string>)
          return v;
        else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>)
          return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>)
          return FloatText(v);
        else if constexpr (std::is_same_v<V, bool>)
          return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>)
          return DurationText(v);
        else if constexpr (std::is_same_v<V, Json>)
          return ValueText(v);
        else {
          // The one alternative left here is the list of strings, printed as "[a b]".
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
          return out + "]";
        }
      },
      a.value());
}

std::string FormatOne(char verb, const FmtArg& a, int prec, bool plus) {
  const auto& v = a.value();
  const std::string* str = std::get_if<std::string>(&v);
  const Json* js = std::get_if<Json>(&v);
  // Points into the JSON held by the argument, so a JSON string takes the same paths below as a
  // plain one without a copy.
  if (js && js->is_string()) str = &js->get_ref<const std::string&>();
  const int64_t* i64 = std::get_if<int64_t>(&v);
  const uint64_t* u64 = std::get_if<uint64_t>(&v);
  const double* dbl = std::get_if<double>(&v);
  // ji and jf are declared outside their ifs because i64 and dbl may point at them until the
  // switch is done.
  int64_t ji = 0;
  if (js && js->is_number_integer() && !js->is_number_unsigned()) {
    ji = js->get<int64_t>();
    i64 = &ji;
  }
  double jf = 0;
  if (js && js->is_number_float()) {
    jf = js->get<double>();
    dbl = &jf;
  }
  auto dur = std::get_if<std::chrono::nanoseconds>(&v);

  switch (verb) {
    case 'v':
    case 'w':
      if (plus && i64) return (*i64 >= 0 ? "+" : "") + std::to_string(*i64);
      return Natural(a);
    case 's':
      if (str) return *str;
      if (dur || std::holds_alternative<std::vector<std::string>>(v)) return Natural(a);
      // Numbers, booleans and null are not text for %s: 5 gives "%!s(number=5)".
      return BadVerb(verb, a, Natural(a));
    case 'd':
      if (i64) return (plus && *i64 >= 0 ? "+" : "") + std::to_string(*i64);
      if (u64) return std::to_string(*u64);
      // A duration under %d is its bare count of nanoseconds, so 1.5s gives 1500000000.
      if (dur) return std::to_string(dur->count());
      return BadVerb(verb, a, Natural(a));
    case 'q':
      if (str) return Quote(*str);
      if (auto l = std::get_if<std::vector<std::string>>(&v)) {
        std::string out = "[";
        for (size_t k = 0; k < l->size(); ++k) out += (k ? " " : "") + Quote((*l)[k]);
        return out + "]";
      }
      return BadVerb(verb, a, Natural(a));
    case 'T':
      return a.type_name();
    case 'x':
    case 'X': {
      if (str) return HexEncode(*str, verb == 'X' ? HexCase::kUpper : HexCase::kLower);
      char buf[32];
      if (i64) {
        // Prints the magnitude and puts the sign in front, so -255 gives "-ff" and not its two's
        // complement digits.
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                      static_cast<unsigned long long>(*i64 < 0 ? -*i64 : *i64));
        return (*i64 < 0 ? "-" : "") + std::string(buf);
      }
      if (u64) {
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(*u64));
        return buf;
      }
      return BadVerb(verb, a, Natural(a));
    }
    case 'f':
    case 'F':
      // A negative prec means that the format gave none; "%.f" arrives as 0 and prints no
      // decimals.
      if (dbl) return FixedText(*dbl, prec < 0 ? 6 : prec);
      return BadVerb(verb, a, Natural(a));
    case 'g':
      if (dbl) return FloatText(*dbl);
      return BadVerb(verb, a, Natural(a));
    case 't':
      if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
      return BadVerb(verb, a, Natural(a));
    default:
      return BadVerb(verb, a, Natural(a));
  }
}

}  // namespace

std::string FloatText(double f) {
  // NaN, the infinities and zero must leave before ShortestDigits and the exponent logic, which
  // expect a finite, nonzero value.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  std::string digits;
  int dp;
  ShortestDigits(f, digits, dp);
  std::string out = f < 0 ? "-" : "";
  // dp counts from a point before the first digit, scientific form from one after it, hence the
  // one less. 1234567 has dp 7 and exponent 6, so it prints as "1.234567e+06".
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // Three places for the point: before the digits ("1" with dp -3 is 0.0001), after them ("15"
  // with dp 4 is 1500), or among them ("125" with dp 2 is 12.5).
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding one before negating keeps the most negative count from overflowing; for -5 this is 4 +
  // 1.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  // Returns v without its last prec digits and sets out only when the fraction is not zero, so out
  // must come in empty.
  auto frac = [](uint64_t v, int prec, std::string& out) -> uint64_t {
    // Appends ".ddd" of v's last prec digits without trailing zeros.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    uint64_t f = v % pow;
    if (f != 0) {
      std::string digits = std::to_string(f);
      // Puts back the leading zeros that to_string drops: 1.05s has the fraction 50000000, which
      // needs a ninth digit to read ".05" and not ".5".
      digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out = "." + digits;
    }
    return v / pow;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, f);
    // Built from the right, each larger unit put in front: 3661.5 seconds grows from "1.5s" to
    // "1m1.5s" to "1h1m1.5s". Smaller units stay even at zero, and hours do not roll over into
    // days.
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Escape(std::string_view s) {
  std::string valid = ValidUtf8(s);
  std::string out;
  out.reserve(valid.size());
  // Unsigned, because with a signed char the bytes of multi-byte characters would be negative and
  // be taken for controls below.
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Quote(std::string_view s) { return "\"" + Escape(s) + "\""; }

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  // Index of the next unused argument. "%%" and a format that ends inside a verb use none.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Padding pad;
    bool plus = false;
    size_t j = i + 1;
    // Flags come in any order; a space or '#' is accepted and ignored. A leading 0 is a flag, so
    // "%05d" means zero padding and width 5, while the 0 in "%10d" belongs to the width.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-')
        pad.left = true;
      else if (f == '0')
        pad.zero = true;
      else if (f == '+')
        plus = true;
      else if (f == ' ' || f == '#') {
      } else
        break;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') pad.width = pad.width * 10 + (format[j++] - '0');
    int prec = -1;
    if (j < format.size() && format[j] == '.') {
      prec = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') prec = prec * 10 + (format[j++] - '0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Moves on to the verb before any branch below continues, so the loop resumes right after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += PadTo(FormatOne(verb, args[next++], prec, plus), pad);
  }
  // Also reached after a break for a missing verb. "%d" given 1 and the text a yields "1%!(EXTRA
  // string=a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name() + "=" + Natural(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace utils
