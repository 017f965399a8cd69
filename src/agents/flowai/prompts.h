// The fixed texts and small text helpers of the editors' AI: the standing
// instructions that open a task or workflow conversation, and the cleaning
// of fenced JSON answers.
#pragma once

#include <string>
#include <string_view>

namespace flowai {

// Opens every new conversation about a task (the flow editor, and the
// universal chat's task scene).
const std::string& TaskInstructionBlock();
// Opens every new conversation of the universal chat's workflow scene.
const std::string& WorkflowInstructionBlock();

// Trims, drops a leading ``` (with "json" in any case) and a trailing ```.
std::string CleanFlowJSONResponse(std::string_view text);
// The universal chat's variant: "```json" exactly, else a bare ```.
std::string CleanChat(std::string_view text);
// Line feeds as spaces, carriage returns dropped, cut to `limit` bytes + "...".
std::string TruncateForLog(std::string_view text, std::size_t limit);

}  // namespace flowai
