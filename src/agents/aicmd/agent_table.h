// What sets the four agent command lines that run turns apart: names,
// arguments, login files and prompts, output formats and fixed texts. One
// session implementation reads its agent's row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace aicmd {

enum class AgentKind { kClaude, kCodex, kGemini, kQwen };

struct AgentRow {
  AgentKind kind = AgentKind::kClaude;
  std::string name;   // program and provider name: "claude"
  std::string label;  // log prefixes: "[Claude Send]"
  // "%w" stands for the look-up error.
  std::string not_found_format;
  // Claude Code is looked up again for every turn; the others keep the path
  // found at construction.
  bool lookup_each_turn = false;
  std::string not_started;
  std::string new_session_log;  // the second log line of a new-session request

  std::vector<std::string> first_args;
  std::vector<std::string> later_args;  // Codex builds its own from the thread id
  // Qwen Code: the flag that passes the auth type it is set up for, after
  // the first-turn arguments.
  const char* auth_type_flag = nullptr;
  // "KEY=value" added to a turn's environment.
  std::vector<std::string> turn_env;
  // A failed turn's error the agent reported in its output stands in for
  // its standard error (Codex), instead of coming before it.
  bool reported_error_replaces_stderr = false;

  // The longest output line read; a longer one fails the turn. Large tool
  // results come as one line, so it is generous for every agent.
  std::size_t max_line = 10u << 20;
  // Claude Code holds a result line's text aside instead of streaming it.
  bool hold_result_text = false;

  // Login: a file under the home folder whose presence counts as a login
  // (none for Codex), markers in plain-text output lines, and the texts.
  std::vector<std::string> login_file;  // {".claude", "settings.json"}
  // The variable that moves the agent's folder (its first part), and
  // whether its value stands for the home folder (GEMINI_CLI_HOME) or for
  // that folder itself (CLAUDE_CONFIG_DIR, QWEN_HOME).
  const char* login_dir_env = nullptr;
  bool login_env_is_home = false;
  std::string login_file_missing_log;  // "%s": the path
  std::vector<std::string> login_markers;
  std::string login_file_message;      // the turn's answer when the file is missing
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

}  // namespace aicmd
