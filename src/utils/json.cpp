/*
 * Reads and writes JSON around the nlohmann library: nesting depth and invalid UTF-8 are dealt
 * with before its parser runs, and output goes through Write rather than the library's dump. The
 * parse functions run CheckDepth first and turn the library's exceptions into errors.
 * ParseJsonKeepNumberText stores a number whose spelling would change as a tagged binary value,
 * and Write, JsonKindName and ValueText recognise that tag through IsNumberText. Other helpers
 * sort keys, convert or judge numbers and word values for messages.
 */
#include "utils/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "utils/format.h"

namespace utils {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // The lead byte gives the length and the top bits of the character. For E2 82 AC, cp starts at
  // 2, becomes 0x82 and ends as 0x20AC.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min refuses spellings longer than needed, such as C0 80 for NUL; surrogates and values past
  // 0x10FFFF are not characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes s with its quotes. Runs of plain ASCII are copied whole; at anything else one character
// is decoded and written, then the search for a run starts again.
void WriteString(std::string& out, std::string_view s, bool escape_html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  auto plain = [escape_html](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
  };
  for (size_t i = 0; i < s.size();) {
    // Most text needs no escaping: copy such runs whole.
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    // Only one byte is passed over, so valid text right after a bad byte is kept.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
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
        default:
          if (static_cast<unsigned char>(c) < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
          } else {
            out += c;
          }
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Older JavaScript treats these two as line ends inside a string literal, so they are
      // escaped even without escape_html.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// JSON has no NaN or infinity, so both become null. Zero and sizes from 1e-6 up to, but not
// including, 1e21 are written without an exponent: 1.0 gives "1". to_chars picks the shortest
// digits that read back as the same double.
void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" is written "1e-7".
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string ex = s.substr(e + 1);
    // The sign is kept in both directions, so 1e21 is written "1e+21".
    char sign = ex[0];
    std::string digits = ex.substr(1);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    out += mant + "e" + sign + digits;
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// depth is the nesting level of v: items stand at depth + 1 and the closing bracket at depth. A
// negative indent puts everything on one line without blanks; 0 still breaks lines but adds no
// spaces.
void Write(std::string& out, const Json& v, const DumpOptions& o, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(o.indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      WriteFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>(), o.escape_html);
      break;
    case Json::value_t::binary:
      // A number's own text goes out unquoted, byte for byte; other binary data has no JSON form.
      if (IsNumberText(v))
        out.append(v.get_binary().begin(), v.get_binary().end());
      else
        out += "null";
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (o.indent >= 0) newline(depth + 1);
        Write(out, e, o, depth + 1);
      }
      if (o.indent >= 0) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (o.indent >= 0) newline(depth + 1);
        WriteString(out, it.key(), o.escape_html);
        out += o.indent >= 0 ? ": " : ":";
        Write(out, it.value(), o, depth + 1);
      }
      if (o.indent >= 0) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) { WriteString(out, s, escape_html); }

// Counts without building values or checking syntax, so it can run ahead of a parser. Object keys
// count too: {"a":[1,2]} makes 5, for the object, "a", the array, 1 and 2.
Result<void> CheckJsonShape(std::string_view text, int max_depth, std::size_t max_values) {
  int depth = 0;
  std::size_t values = 0;
  auto count = [&]() -> Result<void> {
    if (++values > max_values) return Fail(Format("more than %d JSON values", max_values));
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '[':
      case '{':
        VELK_TRY(count());
        if (++depth > max_depth) return Fail(Format("JSON nested more than %d deep", max_depth));
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take depth below zero, or later nesting could go deeper
        // than max_depth.
        depth = std::max(0, depth - 1);
        break;
      case '"':
        VELK_TRY(count());
        // A backslash takes the next byte with it, so \" doesn't end the string; an unclosed
        // string runs to the end of the text.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      default:
        // A number or a literal: one value for the whole run.
        if ((c >= '0' && c <= '9') || c == '-' || (c >= 'a' && c <= 'z')) {
          VELK_TRY(count());
          while (i + 1 < text.size() && (std::isalnum(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '.' ||
                                         text[i + 1] == '+' || text[i + 1] == '-'))
            ++i;
        }
    }
  }
  return {};
}

// The caller has to pass a real code point, as surrogates are not refused here. 0xFFFD takes the
// three-byte branch and gives EF BF BD.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most reports are ASCII throughout.
    if (i + 8 <= s.size()) {
      // memcpy reads at any alignment. The mask holds the top bit of each byte, so a result of 0
      // means that all eight are ASCII.
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each bad byte becomes a U+FFFD of its own, as in WriteString. That character takes three bytes,
// so the result can outgrow what was reserved.
std::string ValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Scans the first value of `text` (strings skipped) for nesting past the
// limit; cheaper than a callback parser and needs no recursion itself.
Result<void> CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Both kinds of bracket share one counter; a mismatch such as "[}" is left for the parser to
      // report.
      if (++depth > kMaxJsonDepth)
        return Fail(Format("syntax error: nesting exceeds the maximum depth of %d", kMaxJsonDepth),
                    ErrorKind::kInvalid);
    } else if (c == ']' || c == '}') {
      // The first value has closed, so whatever follows it is not measured.
      if (--depth <= 0) return {};
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // A scalar at the top: nothing can nest in it.
      return {};
    }
  }
  return {};
}

// Runs a parse of the library's, its exceptions turned into errors.
template <class Parse>
Result<Json> Parsed(Parse parse) {
  try {
    return parse();
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the rest.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail(what, ErrorKind::kInvalid);
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalid);
  }
}

}  // namespace

// The library refuses invalid UTF-8, so bad bytes are replaced first; valid text is parsed without
// making a copy.
Result<Json> ParseJson(std::string_view text) {
  VELK_TRY(CheckDepth(text));
  if (IsValidUtf8(text)) return Parsed([&] { return Json::parse(text); });
  return Parsed([&] { return Json::parse(ValidUtf8(text)); });
}

// The stream operator stops after one value, so text behind it is ignored, where ParseJson fails
// on it.
Result<Json> ParseFirstJson(std::string_view text) {
  VELK_TRY(CheckDepth(text));
  try {
    std::istringstream in(ValidUtf8(text));
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail(what, ErrorKind::kInvalid);
  }
}

void NumbersToFloat(Json& v) {
  // is_number_integer is true for unsigned values as well, so the inner test picks the getter that
  // fits. Integers past 2^53 may be rounded; HasInexactIntegers can tell beforehand.
  if (v.is_number_integer()) {
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_structured()) {
    for (auto& e : v) NumbersToFloat(e);
  }
}

bool HasInexactIntegers(const Json& v) {
  // Up to 2^53 a double holds every integer exactly. Past it neighbours start to merge:
  // 9007199254740993 would become 9007199254740992.
  constexpr uint64_t kExact = 1ull << 53;
  // Tested before the signed case, which would also match: a large unsigned value read as int64_t
  // could turn negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>() > kExact;
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n > static_cast<int64_t>(kExact) || n < -static_cast<int64_t>(kExact);
  }
  if (v.is_structured())
    for (const auto& e : v)
      if (HasInexactIntegers(e)) return true;
  return false;
}

namespace {

// Marks a binary value as a number's own text; JSON text never makes one.
constexpr std::uint8_t kNumberTextSubtype = 0x4E;

class KeepNumberTextParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;
  // The library calls this for numbers with a fraction or an exponent, and for integers too big
  // for 64 bits. "1.5" comes out of WriteFloat unchanged and stays a float; "1.50" would become
  // "1.5", so its text is kept as tagged binary instead.
  bool number_float(double val, const std::string& text) {
    std::string canonical;
    WriteFloat(canonical, val);
    if (canonical == text) return json_sax_dom_parser::number_float(val, text);
    Json::binary_t raw(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
    return binary(raw);
  }
};

}  // namespace

bool IsNumberText(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kNumberTextSubtype;
}

Result<Json> ParseJsonKeepNumberText(std::string_view text) {
  VELK_TRY(CheckDepth(text));
  return Parsed([&] {
    Json out;
    // The parser object fills out through a reference. The true makes it throw on bad input, which
    // Parsed catches, so the result of sax_parse needs no check.
    KeepNumberTextParser sax(out, true);
    Json::sax_parse(ValidUtf8(text), &sax);
    return out;
  });
}

// Integers become doubles at every level, so 1 and 1.0 end up as the same kind of value.
Result<Json> ParseJsonAny(std::string_view text) {
  auto r = ParseJson(text);
  if (r) NumbersToFloat(*r);
  return r;
}

std::string DumpJson(const Json& v, const DumpOptions& opts) {
  std::string out;
  out.reserve(256);
  Write(out, v, opts, 0);
  return out;
}

// Inserting the keys in sorted order gives a sorted object whether Json keeps insertion order or
// sorts by itself. Arrays keep their order, but objects inside them are sorted too.
Json SortedKeys(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = SortedKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  return v;
}

std::string JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return IsNumberText(v) ? "number" : "null";
    default:
      return "null";
  }
}

// Only numbers show their value: context "port", value 5 and expected "string" give "port:
// expected string, found number 5".
Error TypeMismatch(std::string_view context, const Json& v, std::string_view expected) {
  std::string found = JsonKindName(v);
  if (found == "number") found += " " + DumpJson(v);
  std::string text = context.empty() ? "" : std::string(context) + ": ";
  text += "expected " + std::string(expected) + ", found " + found;
  return Error(std::move(text), ErrorKind::kInvalid);
}

Error TypeMismatch(const Json& v, std::string_view expected) { return TypeMismatch("", v, expected); }

// Text for people, not to be parsed back: strings go in without quotes and keys are sorted to keep
// the output stable. {"b":[1,2],"a":null} gives "map[a:<nil> b:[1 2]]".
std::string ValueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return FloatText(v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::binary:
      return IsNumberText(v) ? std::string(v.get_binary().begin(), v.get_binary().end()) : "<nil>";
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      Json sorted = SortedKeys(v);
      std::string out = "map[";
      bool first = true;
      for (auto it = sorted.begin(); it != sorted.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + ValueText(it.value());
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

// false, 0, "", [] and {} count as empty just as null does. Containers are judged by their length
// alone, so [null] is not empty.
bool IsEmptyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    default:
      return true;
  }
}

}  // namespace utils
