// The agents' JSON settings files as each agent reads them (comments, and
// trailing commas where it takes them), and changes written back into the
// user's own text: only the members whose values changed are replaced,
// inserted or deleted, so the user's comments, key order and layout stay.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace agentconfig::jsonc {

enum class Dialect {
  kJson,                    // Claude Code
  kComments,                // Gemini CLI, Qwen Code: // and /* */
  kCommentsTrailingCommas,  // OpenCode, OpenClaw
};

// The value the text holds; numbers keep their text. A failure says the
// line and column, counted in the user's text.
utils::Result<utils::Json> Parse(std::string_view text, Dialect dialect);

// `text` (which parses to `before` in `dialect`) changed so that it parses
// to `after`: members of the root object, and of objects under it down to
// `depth` levels, that differ are replaced, new ones are appended to their
// object and gone ones are deleted; everything else keeps its bytes. A
// text that holds no object is replaced whole by `after` dumped.
std::string Edit(std::string_view text, Dialect dialect, const utils::Json& before, const utils::Json& after,
                 int depth);

}  // namespace agentconfig::jsonc
