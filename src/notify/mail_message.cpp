/*
 * Builds the text of a notification e-mail. BuildMailMessage joins the header lines and the body,
 * sending the subject through EncodeMailSubject and the body through ToCrlf. The functions share
 * no state and work on copies.
 */
#include "notify/mail_message.h"

#include <algorithm>
#include <cstdint>

#include "utils/base64.h"

namespace notify {

namespace {

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes, so
// malformed text still splits somewhere).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string EncodeMailSubject(std::string_view subject) {
  std::string flat;
  bool ascii = true;
  bool lastWasBreak = false;
  for (char c : subject) {
    if (c == '\r' || c == '\n') {
      // A run of breaks gives one blank: "a\r\nb" becomes "a b".
      if (!lastWasBreak) flat += ' ';
      lastWasBreak = true;
      continue;
    }
    lastWasBreak = false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    flat += c;
  }
  if (ascii) return flat;

  // "=?UTF-8?B?" + 60 base64 characters + "?=" is 72, under the 75 that an
  // encoded word may have; 45 bytes encode to 60 characters.
  constexpr size_t kMaxChunk = 45;
  std::string out;
  size_t i = 0;
  while (i < flat.size()) {
    size_t end = i;
    // The chunk grows by whole characters, so that no encoded word ends inside one. Twenty
    // three-byte characters, 60 bytes, give a first word of 15 characters (45 bytes) and a second
    // of 5.
    while (end < flat.size()) {
      size_t len = SequenceLength(static_cast<unsigned char>(flat[end]));
      if (end + len - i > kMaxChunk) break;
      end += len;
    }
    if (end == i) end = std::min(flat.size(), i + SequenceLength(static_cast<unsigned char>(flat[i])));
    if (!out.empty()) out += "\r\n ";
    // Text cut off inside its last character can put `end` past the end of `flat`; substr stops at
    // the end, and the loop then finishes.
    out += "=?UTF-8?B?" + utils::Base64Encode(std::string_view(flat).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string ToCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    // A '\n' that already follows '\r' is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string BuildMailMessage(const MailMessage& m) {
  std::string msg;
  msg += "From: " + m.from + "\r\n";
  msg += "To: " + m.to + "\r\n";
  msg += "Subject: " + EncodeMailSubject(m.subject) + "\r\n";
  msg += std::string("Content-Type: ") + (m.is_html ? "text/html" : "text/plain") + "; charset=UTF-8\r\n";
  msg += "\r\n";
  msg += ToCrlf(m.body);
  return msg;
}

}  // namespace notify
