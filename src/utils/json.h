// JSON as our peers write and read it. Json keeps object keys in insertion
// order, so records come out in their declared key order; generic maps are
// put in sorted key order with SortedKeys() before they are written, as the
// peers' own encoders do. Numbers keep their integer/float nature as read.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;          // <0: compact; otherwise spaces per level
  bool escape_html = true;  // write <, > and & as \u003c, \u003e, \u0026
};

// Deepest nesting of lists and objects that parsing accepts: copies,
// comparisons and our writers recurse, so outside input must not choose
// the depth of our stack.
inline constexpr int kMaxJsonDepth = 512;

// Checks, without building anything, that parsing `text` would build at
// most `max_values` values (lists, objects and keys included) nested at
// most `max_depth` deep: what a caller may make us build, bounded before
// we build it. The error names the limit passed. Text that is no JSON
// passes; parsing it fails anyway.
Result<void> CheckJsonShape(std::string_view text, int max_depth, std::size_t max_values);

// Parses JSON text. Errors never escape as exceptions; nesting deeper than
// kMaxJsonDepth is a parse error.
Result<Json> ParseJson(std::string_view text);
// Reads the first JSON value of the text and ignores what follows it, as a
// stream decoder reading a request body does. Same depth limit.
Result<Json> ParseFirstJson(std::string_view text);
// Parses and then turns every number into a float, which is how values of
// "any" type behave once they have travelled through JSON.
Result<Json> ParseJsonAny(std::string_view text);
// Parses like ParseJson, but a number whose text the writer would change
// ("1.50", "1E3", an integer past 64 bits) keeps its text and is written
// back byte for byte. Such a value is no number to readers (IsNumberText);
// for files we carry through without interpreting all of them.
Result<Json> ParseJsonKeepNumberText(std::string_view text);
bool IsNumberText(const Json& v);
// Turns integers into floats in place, recursively.
void NumbersToFloat(Json& v);
// True when NumbersToFloat would change how `v` is written: an integer
// beyond 2^53, which no double holds exactly.
bool HasInexactIntegers(const Json& v);

// Writes JSON: integral floats without ".0", shortest round-trip digits,
// exponent form only below 1e-6 and from 1e21; invalid UTF-8 becomes U+FFFD.
// No trailing newline.
std::string DumpJson(const Json& v, const DumpOptions& opts = {});
// Appends `s` as DumpJson writes a string, quotes included.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);
inline std::string DumpJsonIndent(const Json& v, bool escape_html = true) {
  return DumpJson(v, DumpOptions{2, escape_html});
}

// A copy whose objects (at every depth) list their keys sorted.
Json SortedKeys(const Json& v);

// A value's kind in JSON's own words: "null", "boolean", "number",
// "string", "array" or "object". These are the words a file's author and an
// agent's tool schema use, so an error names what they wrote.
std::string JsonKindName(const Json& v);
// The one sentence for a value of the wrong kind, context first:
// "<context>: expected <expected>, found <kind>". `expected` uses the same
// words ("an array of node ids"); a number found shows its text, since a
// fraction or a sign is what was wrong with it.
Error TypeMismatch(std::string_view context, const Json& v, std::string_view expected);
Error TypeMismatch(const Json& v, std::string_view expected);

// The natural text form of a value ("%v"): strings bare, numbers short,
// maps as map[k:v ...] in key order, lists as [a b].
std::string ValueText(const Json& v);

// True for null, false, 0, "", empty list/object: what "omit when empty"
// means for a value of type any is only null, so this is for typed fields.
bool IsEmptyValue(const Json& v);

// Appends code point `cp` as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string ValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace utils
