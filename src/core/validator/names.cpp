/*
 * Trims and limits names, working on UTF-8 bytes but counting characters. CheckName strips white
 * space from both ends and then measures what is left, so its result, not the input, is the name
 * to keep. WithSuffix shortens a name to make room for a suffix.
 */
#include "core/validator/names.h"

#include <algorithm>

#include "utils/format.h"

namespace validator {

namespace {

// Length in bytes of a white-space character at the start of s, else 0:
// ASCII white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  // Past the end this gives 0, which no pattern below accepts, so a cut-off sequence is not taken
  // for a space.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  if (c0 == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;
  return 0;
}

// The start of the last character of s (a UTF-8 lead byte).
std::size_t LastCharStart(std::string_view s) {
  // s must not be empty, or the subtraction wraps around; the loop in TrimName ensures that.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view TrimName(std::string_view s) {
  while (std::size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (!s.empty()) {
    const std::size_t start = LastCharStart(s);
    // The space must fill the whole tail: for "a" followed by C2 A0, start is 1 and 2 == 3 - 1, so
    // both bytes go.
    if (SpaceAt(s.substr(start)) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

utils::Result<std::string> CheckName(std::string_view kind, std::string_view name) {
  const std::string_view trimmed = TrimName(name);
  if (trimmed.empty()) return utils::Fail(utils::Format("%s name is required", kind), utils::ErrorKind::kInvalid);
  if (CodePoints(trimmed) > kMaxNameLength)
    return utils::Fail(utils::Format("%s name is longer than %d characters", kind, kMaxNameLength),
                       utils::ErrorKind::kInvalid);
  return std::string(trimmed);
}

std::string WithSuffix(std::string_view name, std::string_view suffix) {
  // The min keeps the unsigned subtraction from wrapping when the suffix alone exceeds the limit;
  // room is then 0 and the suffix is returned uncut. For " (2)" room is 200 - 4 = 196.
  const std::size_t room = kMaxNameLength - std::min(kMaxNameLength, CodePoints(suffix));
  std::size_t end = 0, count = 0;
  while (end < name.size() && count < room) {
    ++end;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    ++count;
  }
  return std::string(name.substr(0, end)) + std::string(suffix);
}

}  // namespace validator
