/*
 * Takes secrets out of text and addresses before they are shown. Free text is first masked by the
 * shape of its secrets, then the two configured tokens are replaced by exact match, whatever their
 * form.
 */
#include "core/secrets/redact.h"

#include "core/config/config.h"
#include "utils/secret_shapes.h"
#include "utils/text.h"

namespace secrets {

std::string RedactSecrets(std::string_view text) {
  std::string out = utils::MaskSecrets(text);
  // A token under eight characters, or an unset one, is skipped: replacing it could blot out
  // ordinary text.
  for (const std::string& token : {config::GetPluginToken(), config::GetAPIToken()})
    if (token.size() >= 8) utils::ReplaceAll(out, token, utils::kLogMask);
  return out;
}

std::string RedactURL(std::string_view url, QueryPart query) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::string out(url.substr(0, start));
  // The last "@" ends the user-info, so "u:p@x@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out += authority;
  if (end == std::string_view::npos) return out;
  std::string_view rest = url.substr(end);
  if (query == QueryPart::kDrop) rest = rest.substr(0, rest.find_first_of("?#"));
  out += rest;
  return out;
}

}  // namespace secrets
