// Settings values that hold secrets (the AI providers' keys, an MCP
// server's headers and environment) are kept sealed with the local key, as
// base64 text so the column never carries raw bytes. Rows written before
// sealing hold plain JSON and are read as they are.
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/json.h"

namespace secrets {

utils::Result<std::string> SealJson(const utils::Json& value);
// A plain JSON object or null is taken as it is; anything else is opened.
utils::Result<utils::Json> OpenSealedJson(const std::string& text);

}  // namespace secrets
