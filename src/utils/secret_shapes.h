// Secrets told by their shape: keys and tokens whose own form says what
// they are (sk-..., ghp_..., a JWT), values that follow "Bearer ", a
// cookie flag or a name that holds a secret ("password": "...",
// "Authorization: ..."), and sign-in links. Every log file the program
// writes passes its lines through MaskSecrets; the settings' masks use the
// same table for command-line arguments. One linear pass over the text,
// which stops early on text without a candidate, so a sink can run it on
// every line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::string_view kLogMask = "***";

// The first secret at or after `from`: [begin, end) is what is masked, the
// clear part before it (a name, "Bearer ") stays. begin is npos for none.
struct SecretSpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
  bool found() const { return begin != std::string_view::npos; }
};
SecretSpan FindSecret(std::string_view text, size_t from = 0);

// `text` with each secret replaced by `mask`; a value that already is the
// mask stays as it is.
std::string MaskSecrets(std::string_view text, std::string_view mask = kLogMask);

}  // namespace utils
