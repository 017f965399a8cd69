// The text of a notification e-mail as it goes over SMTP: four header
// lines, an empty line and the body, every line ending in CR LF.
#pragma once

#include <string>
#include <string_view>

namespace notify {

struct MailMessage {
  std::string from;
  std::string to;  // the header's one address
  std::string subject;
  std::string body;
  bool is_html = false;
};

// A subject can't start new header lines: its line breaks become blanks.
// A subject with non-ASCII characters becomes RFC 2047 encoded words
// (UTF-8, base64), folded so that no line grows past 76 characters.
std::string EncodeMailSubject(std::string_view subject);

// Lone LF line ends in `text` become CR LF, as SMTP requires.
std::string ToCrlf(std::string_view text);

// The whole message, ready for DATA (before dot-stuffing).
std::string BuildMailMessage(const MailMessage& m);

}  // namespace notify
