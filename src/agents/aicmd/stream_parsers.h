// Readers of the JSON lines the agent command lines print during a turn:
// Claude Code and Qwen Code share one format, Gemini CLI has a flat one and
// Codex writes events with nested items. Each reader is stateless; a line
// it cannot read is an error and never affects the next line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace aicmd {

// Claude Code and Qwen Code: the answer text of one line. `error_context`
// names the agent in the failure ("Failed to parse Claude response").
utils::Result<std::string> ParseClaudeLine(std::string_view line, std::string_view error_context);
utils::Result<std::string> ParseGeminiLine(std::string_view line);

struct CodexItem {
  std::string type;
  std::string text;
  std::string content;
};
struct CodexEvent {
  std::string type;
  std::string message;
  std::string thread_id;
  std::optional<CodexItem> item;
  std::optional<std::string> error_message;  // set when an "error" object came
};
// nullopt for an empty line.
utils::Result<std::optional<CodexEvent>> ParseCodexEvent(std::string_view line);
std::string ExtractCodexContent(const std::optional<CodexEvent>& ev);

// One output line as a turn reads it: the answer text it carries and the
// conversation id it names (Codex), per agent.
struct TurnLine {
  std::string text;
  std::string thread_id;
};
utils::Result<TurnLine> ReadClaudeTurnLine(std::string_view line);
utils::Result<TurnLine> ReadQwenTurnLine(std::string_view line);
utils::Result<TurnLine> ReadGeminiTurnLine(std::string_view line);
utils::Result<TurnLine> ReadCodexTurnLine(std::string_view line);

// What a start-up report line ("type":"system") tells about the session.
struct SystemReport {
  std::optional<std::vector<std::string>> tools;        // set when non-empty
  std::optional<std::vector<utils::Json>> mcp_servers;  // set when a list
};
enum class RecordFormat { kClaude, kGemini };
// nullopt when the line is no system line, cannot be read or reports
// nothing.
std::optional<SystemReport> ReadSystemLine(std::string_view raw, RecordFormat format);

// The error an agent reported on one output line, as its user should read
// it: a result line marked as an error (Claude Code, Qwen Code, Gemini
// CLI), an error event (Gemini CLI, Codex), a failed turn (Codex) or a
// request it is retrying (Claude Code); nullopt for any other line.
struct Reported {
  std::string message;
  bool failed_result = false;  // the turn's own result says it failed
};
std::optional<Reported> ReportedError(std::string_view line);

// The last line of an agent's standard error that says what went wrong
// (an error, a failure, a refusal), else its last line that is not a stack
// frame; empty when there is none.
std::string LastErrorLine(std::string_view stderr_text);

// Whether the raw line holds `"type":"<word>"` with no white space.
bool HasTypeMarker(std::string_view raw, std::string_view word);

}  // namespace aicmd
