#include "utils/base64.h"

#include <array>
#include <cstdint>

#include "utils/format.h"

namespace utils {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    return v;
  }();
  auto illegal = [](size_t at) {
    return Fail(Format("illegal base64 data at input byte %d", at), ErrorKind::kInvalid);
  };

  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t filled = 0, pad = 0, last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (pad > 0) {
      // Only more padding may follow padding, up to the end of the quad.
      if (c != '=' || filled + pad >= 4) return illegal(i);
      ++pad;
      continue;
    }
    if (c == '=') {
      if (filled < 2) return illegal(i);
      pad = 1;
      continue;
    }
    int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    quad[filled++] = v;
    if (filled == 4) {
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]));
      filled = 0;
    }
  }
  if (pad > 0) {
    if (filled + pad != 4) return illegal(last);
    out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
    if (filled == 3) out.push_back(static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
  } else if (filled != 0) {
    return illegal(text.size());
  }
  return out;
}

}  // namespace utils
