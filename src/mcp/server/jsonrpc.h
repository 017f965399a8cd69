// JSON-RPC 2.0 envelopes as both MCP endpoints write them: keys in
// alphabetical order, and the request's id echoed byte for byte, so that
// integers beyond double precision and any string come back as sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerError = -32000;

// The raw text of a top-level member of a JSON object text (the last one
// when the key repeats); `text` must hold valid JSON, of which only the
// first value is looked at.
std::optional<std::string_view> MemberText(std::string_view text, std::string_view key);
// The raw texts of the elements of a JSON array text.
std::vector<std::string_view> ElementTexts(std::string_view text);

// The id to write back for a request: "null" when it had none, the sent
// text for a number, the value written out otherwise.
std::string IdText(const utils::Json& message, std::string_view raw_message);

// An id a request may carry: a string or an integral number (7.0 is 7),
// never null, a fraction or another kind.
bool IsRequestId(const utils::Json& id);

std::string Success(std::string_view id_text, const utils::Json& result);
std::string Failure(std::string_view id_text, int code, std::string_view message);

}  // namespace mcp::jsonrpc
