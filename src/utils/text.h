// Small ASCII text helpers shared by every area, and the constant-time
// comparison that every token check uses.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Without leading and trailing ASCII white space (" \t\n\v\f\r"); the
// view is of `s` itself.
std::string Trim(std::string_view s);
std::string_view TrimView(std::string_view s);
// Without leading and trailing white space, ASCII and Unicode (the White_Space
// property: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000 besides ASCII): for text people type, such as profile names.
std::string_view TrimSpace(std::string_view s);
// True when s holds only ASCII white space (or nothing).
bool IsBlank(std::string_view s);

// ASCII letters lower-cased; other bytes, UTF-8 included, unchanged.
char Lower(char c);
std::string Lower(std::string_view s);
// Equal when ASCII letters are compared without their case.
bool EqualFold(std::string_view a, std::string_view b);
// Every occurrence of `what`, left to right, not re-scanning replacements;
// an empty `what` changes nothing.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with);

// At most `max_bytes` of `s`, cut before a UTF-8 sequence that would not
// fit whole.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

enum class HexCase { kLower, kUpper };
std::string HexEncode(std::string_view bytes, HexCase hex_case = HexCase::kLower);

// ASCII letters, digits, "-", "_", ".", "~" and the bytes of `also_keep`
// as they are; every other byte as "%XX" (upper-case hex).
std::string PercentEncode(std::string_view s, std::string_view also_keep = {});

// Equal texts, in time that depends only on the lengths, so a token check
// leaks nothing about how much of a guess matched.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace utils
