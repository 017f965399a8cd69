/*
 * Turns a JSON value into encrypted base64 text and back, passing on the first step that fails as
 * the error.
 */
#include "core/secrets/sealed_json.h"

#include "utils/base64.h"
#include "utils/crypto.h"
#include "utils/json_codec.h"

namespace secrets {

utils::Result<std::string> SealJson(const utils::Json& value) {
  VELK_ASSIGN_OR_RETURN(std::string sealed, utils::Encrypt(utils::DumpJson(value)));
  return utils::Base64Encode(sealed);
}

utils::Result<utils::Json> OpenSealedJson(const std::string& text) {
  // Sealed text made only of digits would parse as a JSON number, so only an object or null counts
  // as plain.
  auto plain = utils::ParseJsonAny(text);
  if (plain && (plain->is_object() || plain->is_null())) return *plain;
  VELK_ASSIGN_OR_RETURN(std::string sealed, utils::Base64Decode(text));
  VELK_ASSIGN_OR_RETURN(std::string opened, utils::Decrypt(sealed));
  VELK_ASSIGN_OR_RETURN(utils::Json j, utils::ParseJsonAny(opened));
  if (!j.is_object() && !j.is_null()) return std::unexpected(utils::TypeMismatch(j, "an object"));
  return j;
}

}  // namespace secrets
