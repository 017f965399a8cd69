/*
 * Trims, folds, replaces, encodes, compares and cuts byte strings without using the locale.
 * TrimSpace decodes UTF-8 through SpaceAt and finds the last sequence with RuneStart, while
 * TrimView and Trim look at single ASCII bytes. The functions that return a view point into the
 * caller's text, which must outlive the result; the others build a new string, except ReplaceAll,
 * which edits in place.
 */
#include "utils/text.h"

#include <algorithm>
#include <cstdint>

namespace utils {
namespace {
// The range from '\t' to '\r' is bytes 9 to 13, which takes in '\n', '\v' and '\f' as well.
bool Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune starting at s[i], 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsSpaceRune(c) ? 1 : 0;
  // The lead byte gives the length. Four-byte sequences get 0 because they encode U+10000 and up,
  // beyond the last white-space rune, U+3000.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits; each continuation byte then adds six. For E3 80 80 this
  // starts at 3 and becomes 0xC0, then 0x3000.
  uint32_t r = c & (n == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  return IsSpaceRune(r) ? n : 0;
}

// Start of the UTF-8 sequence that ends at s[end - 1].
size_t RuneStart(std::string_view s, size_t end) {
  // Needs end >= 1. The walk back stops after three steps, since a sequence has at most four
  // bytes.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = RuneStart(s, end);
    // The rune must fill exactly start to end: in malformed text a space followed by stray
    // continuation bytes is shorter than that, and trimming stops there.
    if (start < begin || SpaceAt(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends instead of
  // matching its own output.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

std::string HexEncode(std::string_view bytes, HexCase hex_case) {
  const char* d = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes into the digit
  // table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 0xF];
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' ||
                      also_keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Differences are gathered over the whole length instead of returning at the first one; volatile
  // keeps the compiler from adding an early exit.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Back over continuation bytes to the start of the sequence that the cut
  // would split; a sequence is at most four bytes long.
  size_t end = max_bytes;
  while (end > 0 && max_bytes - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // If three steps back still end on a continuation byte, the text isn't valid UTF-8 and is cut at
  // max_bytes. For "a" followed by C3 A9 and a limit of 2, the walk stops at C3 and the result is
  // "a".
  return s.substr(0, (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 ? max_bytes : end);
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace utils
