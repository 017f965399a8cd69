// The `type` of an incoming message, read without building the document:
// the hub looks at nothing else of what clients send.
#pragma once

#include <string>
#include <string_view>

namespace service {

// The string under the top-level key "type"; empty when the text is not a
// JSON object or its "type" is missing or not a string.
std::string MessageType(std::string_view text);

}  // namespace service
