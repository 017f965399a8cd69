// The `type` of an incoming message, read without building the document:
// the hub looks at nothing else of what clients send.
#pragma once

#include <string>
#include <string_view>

#include "utils/json.h"

namespace browser {

// The string under the top-level key "type"; empty when the text is not a
// JSON object or its "type" is missing or not a string.
std::string MessageType(std::string_view text);

// Whether an extension's report ends a run: "task_finish",
// "task_completed", or a "task_status" that is completed, failed or
// terminated. The UI keeps these when its queue must shed others.
bool IsRunEnd(const utils::Json& report);
// The same for a report's text.
bool IsRunEnd(std::string_view text);

// The "messageId" of a message too large to keep, from what was kept of it:
// its first bytes (read as the start of a document, so only a top-level key
// counts) and else its last bytes. Empty when neither shows one.
std::string OversizeMessageId(std::string_view head, std::string_view tail);

}  // namespace browser
