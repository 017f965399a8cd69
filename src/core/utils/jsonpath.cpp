/*
 * Reads and writes values inside JSON documents by dotted key paths, and converts values to the
 * types a config schema names. Both path functions split the path through SplitPath, which
 * enforces the segment limit, and then walk down one segment at a time. ParseConfigSchema turns a
 * stored schema into entries, and WriteDefaults converts each entry's default and sets it through
 * SetValueByPath, either on a copy of a state or on an empty object. Text is read as a number by
 * ParseDecimal, for schema conversion and ToFloat64 alike.
 */
#include "core/utils/jsonpath.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "utils/format.h"
#include "utils/json_codec.h"

namespace utils {

namespace {

// Refused above the limit before anything is built: each segment can
// become one level of nesting, and deeper documents overflow the stack of
// the code that copies or writes them.
Result<std::vector<std::string>> SplitPath(std::string_view path) {
  VELK_TRY(CheckKeyPath(path));
  std::vector<std::string> out;
  size_t start = 0;
  // Running to i == path.size() makes the end act as a last dot. "a.b" gives two segments, "a..b"
  // three with an empty one in the middle, and the list always has at least one, which lets
  // SetValueByPath use segs.back() unchecked.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '.') {
      out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A list index as decimal text with an optional sign.
std::optional<int64_t> ParseIndex(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // A bare sign or an empty segment holds no digits and is no index.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    int d = s[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With v = 922337203685477580,
    // a next digit of 7 gives exactly INT64_MAX and passes, while 8 is refused. The magnitude
    // therefore always fits, and negating it cannot overflow.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// Decimal float text only ("12.5", "-1e3", ".5"): no blanks, no hex, and
// nothing that reads as infinity or NaN, which JSON could not carry on.
std::optional<double> ParseDecimal(const std::string& s) {
  // `digits` counts both sides of the point, so "5." and ".5" pass while "." and "+" fail.
  size_t i = 0, n = s.size(), digits = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < n && IsDigit(s[i]); ++i) ++digits;
  if (i < n && s[i] == '.') {
    for (++i; i < n && IsDigit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < n && IsDigit(s[i]); ++i) ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as a trailing blank or the "x" of "0x10", makes the whole text no
  // number.
  if (i != n) return std::nullopt;
  // The C locale keeps "." the decimal point whatever the process's locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l does not clear errno on success, so an old ERANGE has to go first. Underflow may set
  // ERANGE as well, hence the test for infinity: "1e400" is refused, while "1e-400" is accepted as
  // a value at or near zero.
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, c_locale);
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

double NumberValue(const Json& v) {
  // Unsigned comes first because is_number_integer holds for unsigned values too, and one above
  // INT64_MAX would come out wrong as int64_t. Integers beyond 2^53 may be rounded in the double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

// JSON text has no form for infinities and NaN.
Result<void> CheckWritable(const Json& v) {
  if (v.is_number_float()) {
    double f = v.get<double>();
    if (std::isnan(f)) return Fail("json: unsupported value: NaN");
    if (std::isinf(f)) return Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (v.is_structured()) {
    // Goes through list items and object values to any depth and stops at the first bad number.
    for (const auto& e : v) VELK_TRY(CheckWritable(e));
  }
  return {};
}

// Where a list index segment points, or the error text for it.
Result<size_t> ListIndex(const Json& list, const std::string& seg) {
  auto idx = ParseIndex(seg);
  if (!idx) return Fail(Format("invalid array index %s", seg), ErrorKind::Invalid);
  // A list of length 3 takes 0 to 2. Negative indexes do not count from the end, and the length
  // itself is refused, so a write cannot append.
  if (*idx < 0 || *idx >= static_cast<int64_t>(list.size()))
    return Fail(Format("array index %d out of range (length %d)", *idx, list.size()), ErrorKind::Invalid);
  return static_cast<size_t>(*idx);
}

void WriteDefaults(Json& state, const std::vector<VariableConfig>& schema, bool warn) {
  for (const auto& entry : schema) {
    // A null default means the entry has none, so its path is not created.
    if (entry.default_value.is_null()) continue;
    // With warnings on, an empty path goes through to SetValueByPath, whose refusal is then
    // printed. Without them it is skipped quietly.
    if (!warn && entry.key_path.empty()) continue;
    auto converted = ConvertValue(entry.default_value, entry.type);
    // A default that does not convert is written as it stands: "abc" for a number stays "abc". The
    // write replaces whatever is at the path, so of two entries with the same path the later one
    // wins.
    auto r = SetValueByPath(state, entry.key_path, converted ? *converted : entry.default_value);
    if (!r && warn) {
      std::fputs(Format("Warning: Failed to set path %s: %v\n", entry.key_path, r.error()).c_str(), stdout);
      std::fflush(stdout);
    }
  }
}

}  // namespace

Result<void> CheckKeyPath(std::string_view path) {
  // Segments are dots plus one, so "a.b.c" counts as three and an empty path as one.
  if (size_t n = static_cast<size_t>(std::count(path.begin(), path.end(), '.')) + 1; n > kMaxKeyPathSegments)
    return Fail(Format("key path has %d segments, more than the %d allowed", n, kMaxKeyPathSegments),
                ErrorKind::Invalid);
  return {};
}

Result<Json> GetValueByPath(const Json& data, std::string_view path) {
  if (path.empty()) return data;
  VELK_ASSIGN_OR_RETURN(const std::vector<std::string> segs, SplitPath(path));
  // The walk moves a pointer and copies only the value it ends on. In {"a":[{"b":5}]} the path
  // "a.0.b" steps to the list, to its first item and then to 5.
  const Json* cur = &data;
  for (const std::string& seg : segs) {
    // Null on the way counts as not found, while a number, text or boolean there is an invalid
    // path. Callers can tell the two by the error kind.
    if (cur->is_null()) return Fail(Format("path %s not found (nil at %s)", path, seg), ErrorKind::NotExist);
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return Fail(Format("key %s not found in map", seg), ErrorKind::NotExist);
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = ParseIndex(seg);
      if (!idx) return Fail(Format("invalid array index: %s", seg), ErrorKind::Invalid);
      // Out of range is NotExist when reading, whereas ListIndex reports Invalid for the same
      // index when writing.
      if (*idx < 0 || *idx >= static_cast<int64_t>(cur->size()))
        return Fail(Format("index out of range: %d", *idx), ErrorKind::NotExist);
      cur = &(*cur)[static_cast<size_t>(*idx)];
    } else {
      return Fail(Format("cannot verify path %s on type %T", seg, *cur), ErrorKind::Invalid);
    }
  }
  return *cur;
}

Result<void> SetValueByPath(Json& m, std::string_view path, Json value) {
  if (path.empty()) return Fail("path cannot be empty", ErrorKind::Invalid);
  if (!m.is_object()) return Fail(Format("cannot set value on type %T", m), ErrorKind::Invalid);
  VELK_ASSIGN_OR_RETURN(const std::vector<std::string> segs, SplitPath(path));
  // Every step either enters an existing map or list, or creates a map
  // after which nothing can fail, so a failure leaves `m` untouched.
  Json* cur = &m;
  // Stops one segment short, as the last one names the slot to write and not a container to enter.
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const std::string& seg = segs[i];
    Json* next;
    if (cur->is_object()) {
      auto it = cur->find(seg);
      // A missing key always becomes a map, even when the next segment looks like an index:
      // setting "a.0" in {} gives {"a":{"0":value}}.
      next = it != cur->end() ? &*it : &((*cur)[seg] = Json::object());
    } else {
      VELK_ASSIGN_OR_RETURN(size_t idx, ListIndex(*cur, seg));
      next = &(*cur)[idx];
    }
    // A null or plain value in the middle of the path is refused and not replaced by a map.
    if (!next->is_object() && !next->is_array())
      return Fail(Format("cannot continue path %s (at %s, type is %T)", path, seg, *next), ErrorKind::Invalid);
    cur = next;
  }
  if (cur->is_object()) {
    (*cur)[segs.back()] = std::move(value);
  } else {
    VELK_ASSIGN_OR_RETURN(size_t idx, ListIndex(*cur, segs.back()));
    (*cur)[idx] = std::move(value);
  }
  return {};
}

Result<Json> ConvertValue(const Json& value, std::string_view type) {
  // Null stays null for every type, so a "boolean" null does not turn into false.
  if (value.is_null()) return value;
  if (type == "number") {
    // Integers come out as floating point too, so a converted number has one representation.
    if (value.is_number()) return Json(NumberValue(value));
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if (auto f = ParseDecimal(s)) return Json(*f);
      return Fail(Format("cannot convert %s to number", s), ErrorKind::Invalid);
    }
    return Fail(Format("cannot convert %T to number", value), ErrorKind::Invalid);
  }
  if (type == "string") {
    if (value.is_string()) return value;
    return Json(ValueText(value));
  }
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    // Only floats count by value: integers never arrive from JSON as such.
    if (value.is_number_float()) return Json(value.get<double>() != 0);
    // Only the exact texts "true" and "1" are true. "TRUE" and "yes" give false, not an error.
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      return Json(s == "true" || s == "1");
    }
    return Json(false);
  }
  if (type == "json") {
    // Values that are not text count as JSON already. Text is parsed, so "[1,2]" becomes a list of
    // two numbers.
    if (!value.is_string()) return value;
    auto parsed = ParseJsonAny(value.get_ref<const std::string&>());
    if (!parsed) return Fail(Errorf("cannot parse JSON: %v", parsed.error()));
    return *parsed;
  }
  // An unknown type name is no error, and the value passes through unchanged.
  return value;
}

std::optional<double> ToFloat64(const Json& value) {
  if (value.is_number()) return NumberValue(value);
  // Text follows the same rules as the "number" conversion, but a failure is an empty result
  // without an error text.
  if (value.is_string()) return ParseDecimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<Json> DeepCopyMap(const Json& m) {
  // The copy is made by writing the map as text and reading it back, so a NaN or infinity anywhere
  // inside has to be ruled out first.
  if (!m.is_object() || !CheckWritable(m)) return std::nullopt;
  auto copy = ParseJsonAny(DumpJson(m));
  if (!copy) return std::nullopt;
  return *copy;
}

Result<std::vector<VariableConfig>> ParseConfigSchema(const Json& m) {
  std::vector<VariableConfig> out;
  if (!m.is_object()) return out;
  auto it = m.find("config_schema");
  // A missing key means an empty schema. A null under the key does not: it falls through to the
  // unsupported type error at the end.
  if (it == m.end()) return out;
  const Json& v = *it;
  if (v.is_array()) {
    if (auto w = CheckWritable(v); !w) return Fail(Errorf("failed to serialize configSchema: %v", w.error()));
    auto parsed = ParseJson(DumpJson(v));
    // Folds a parse failure and a read failure into one result, so both are reported with the same
    // prefix below.
    Result<void> r = parsed ? ReadJson(*parsed, out) : Result<void>(std::unexpected(parsed.error()));
    if (!r) return Fail(Errorf("failed to parse configSchema: %v", r.error()));
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return out;
    auto decoded = DecodeJson<std::vector<VariableConfig>>(s);
    if (!decoded) return Fail(Errorf("failed to parse configSchema JSON string: %v", decoded.error()));
    return *decoded;
  }
  return Fail(Format("unsupported configSchema type: %T", v), ErrorKind::Invalid);
}

Json MergeConfigSchema(const Json& state, const std::vector<VariableConfig>& schema) {
  // `state` itself is never changed. One that cannot be copied, such as a list, is replaced by an
  // empty map that then receives the defaults.
  Json out = DeepCopyMap(state).value_or(Json::object());
  WriteDefaults(out, schema, /*warn=*/true);
  return out;
}

Json ExtractDefaultValuesFromSchema(const std::vector<VariableConfig>& schema) {
  Json out = Json::object();
  // Starts from nothing, so the result holds only the schema's defaults, nested by their key
  // paths.
  WriteDefaults(out, schema, /*warn=*/false);
  return out;
}

}  // namespace utils
