// What sets the four agent command lines that run turns apart: names,
// arguments, how each signs in and says it can't, output formats, what a
// turn adds to its run, and fixed texts. One session implementation reads
// its agent's row and branches on nothing else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/aicmd/stream_parsers.h"
#include "mcpclient/agentconfig/agent_auth.h"
#include "utils/error.h"

namespace aicmd {

enum class AgentKind { kClaude, kCodex, kGemini, kQwen };

// What a turn adds to its agent's run, found just before it starts.
struct TurnSetup {
  std::vector<std::string> env;   // "KEY=value" over the program's environment
  std::vector<std::string> args;  // before a final "-" (the prompt read from standard input)
  std::string failure_hint;       // said after a failed turn's reasons
};

struct AgentRow {
  AgentKind kind = AgentKind::kClaude;
  std::string name;   // program and provider name: "claude"
  std::string label;  // log prefixes ("[Claude Send]") and the reasons quoted from it
  // "%w" stands for the look-up error.
  std::string not_found_format;
  // Claude Code is looked up again for every turn; the others keep the path
  // found at construction.
  bool lookup_each_turn = false;
  std::string not_started;
  std::string new_session_log;  // the second log line of a new-session request
  bool new_session_renews_id = false;

  std::vector<std::string> first_args;
  // "{session}" stands for the session's id (Codex resumes its thread).
  std::vector<std::string> later_args;
  // Qwen Code: the flag that passes the auth type it is set up for, after
  // the first-turn arguments.
  const char* auth_type_flag = nullptr;
  TurnSetup (*prepare_turn)(const std::string& working_dir, const std::string& prefix) = nullptr;
  bool log_turn_start = false;  // and its completion (Claude Code)

  // Output: one line's answer text (and thread id), start-up report lines
  // where the agent writes them, and whether a line it can't read is logged.
  utils::Result<TurnLine> (*read_line)(std::string_view line) = nullptr;
  std::optional<RecordFormat> system_lines;
  bool log_parse_errors = true;
  // The longest output line read; a longer one fails the turn. Large tool
  // results come as one line, so it is generous for every agent.
  std::size_t max_line = 10u << 20;
  // A result line's text is held aside instead of streamed (Claude Code;
  // Qwen Code, which repeats its answer there).
  bool hold_result_text = false;
  // An answer that is the agent's report of a failed model request, given
  // with a successful exit (Qwen Code's "[API Error: ...]").
  std::string failed_answer_prefix;
  // A failed turn's error the agent reported in its output stands in for
  // its standard error (Codex), instead of coming before it.
  bool reported_error_replaces_stderr = false;

  // Login. How the agent signs in; its own verdict that a login is needed,
  // read from an error it reported (words) or from its exit status; plain
  // prompts in its output; and the texts.
  agentconfig::AgentAuth (*find_auth)(const std::string& working_dir) = nullptr;
  bool (*asks_login)(std::string_view reason) = nullptr;
  int login_exit_status = -1;
  std::vector<std::string> login_markers;
  std::string no_auth_log;             // logged when no way to sign in is set up
  std::string login_file_message;      // the turn's answer then
  std::string login_detected_message;  // the answer when the agent asked for a login
  // The answer when no login window could be opened; empty: the generic one.
  std::string no_login_window_message;
  std::string auth_title;
  std::vector<std::string> auth_command;  // argv run in the login window
  std::string login_command;              // what a user types to log in: "codex login"

  std::string memory_file;                 // "CLAUDE.md"
  bool init_sends_slash = false;           // Claude Code sends "/init" itself
  std::optional<std::string> model_reply;  // fixed answer to "/model"
  bool clear_renews_id = false;
};

const AgentRow& RowFor(AgentKind kind);

// The answer of a turn that needs a login where no login window could be
// opened (no display, or no terminal emulator): the command to run instead.
std::string NoLoginWindowMessage(const AgentRow& row);

// The request to write the agent's memory file (Codex, Gemini CLI, Qwen Code).
std::string InitPrompt(AgentKind kind);

// Whether a Codex error message asks for a login: "login", "log in",
// "sign in", or a word that begins with "auth" ("authenticate"), never
// "auth" inside another word ("Unauthorized").
bool IsAuthError(std::string_view message);

}  // namespace aicmd
