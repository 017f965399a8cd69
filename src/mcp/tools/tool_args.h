// Argument reading shared by the tool groups: a text counts only when it is
// a JSON string, numbers only when they are JSON numbers, and optional
// objects may come as an object or as the text of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/server/tool.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/text.h"

namespace mcp {

// The member when it is a JSON string.
std::optional<std::string> StringArg(const utils::Json& args, std::string_view key);
// The member when it is a JSON string, else the type error that names it
// ("message: expected a string, found number 5"; an absent one is null).
utils::Result<std::string> TextArg(const utils::Json& args, std::string_view key);
// The member when it is a non-empty JSON string, else empty.
std::string RequiredString(const utils::Json& args, std::string_view key);
// The member cut toward zero when it is a JSON number.
std::optional<int64_t> NumberArg(const utils::Json& args, std::string_view key);

// Absent, null or "" give null; an object gives itself; a non-empty text
// must parse as an object ("must be a JSON object" for "null"); any other
// type fails with "must be JSON object string or object".
utils::Result<utils::Json> ParseOptionalJSONObject(const utils::Json& args, std::string_view key);

using utils::IsBlank;
// Decodes a text that must hold a JSON object or null (null stays null);
// any other value fails with the decoder's kind of message.
utils::Result<utils::Json> DecodeObjectText(std::string_view text);
// A non-empty text scanned for a leading decimal integer (white space and a
// sign allowed before it, anything after it ignored), else a number cut
// toward zero, else `fallback`; out-of-range values saturate.
int64_t LooseInt(const utils::Json& args, std::string_view key, int64_t fallback);

// `handler`, or when it is missing one that answers `missing` as the
// tool's failure (a cloud tool whose client the program has not built).
ToolHandler OrUnavailable(ToolHandler handler, std::string missing);

inline utils::Result<CallToolResult> Ok(std::string text) { return CallToolResult::Text(std::move(text)); }
inline utils::Result<CallToolResult> Err(std::string text) { return CallToolResult::Error(std::move(text)); }

}  // namespace mcp
