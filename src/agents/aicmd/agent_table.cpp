#include "agents/aicmd/agent_table.h"

namespace aicmd {
namespace {

constexpr const char* kAfterVerify = "\n\nAfter verification, close the window and resend the message.";

AgentRow Claude() {
  AgentRow s;
  s.kind = AgentKind::kClaude;
  s.name = "claude";
  s.label = "Claude";
  s.not_found_format =
      "claude command not found, please ensure Claude CLI is installed and added to the system PATH: %w";
  s.lookup_each_turn = true;
  s.not_started = "Provider not started, please call Start() first";
  s.new_session_log = "[Claude Send] New session requested, TurnCount reset";
  s.first_args = {"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"};
  s.later_args = {"--continue", "-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"};
  s.hold_result_text = true;
  s.login_file = {".claude", "settings.json"};
  s.login_dir_env = "CLAUDE_CONFIG_DIR";
  s.login_file_missing_log = "[Claude Auth] Settings file does not exist (authentication required): %s";
  s.login_markers = {"Select login method", "Let's get started", "Visit: https://"};
  s.login_file_message = std::string(
                             "Claude authentication Token is detected to be expired or non-existent. A new command "
                             "line window has been popped up for you. Please complete Claude authentication in that "
                             "window as prompted (select 1. Login with Google).") +
                         kAfterVerify;
  s.login_detected_message = "First run of Claude detected as requiring authentication...";
  s.auth_title = "Claude Auth";
  s.auth_command = {"claude"};
  s.login_command = "claude";
  s.memory_file = "CLAUDE.md";
  s.init_sends_slash = true;
  s.model_reply = "Default Claude Model (managed by CLI)";
  return s;
}

AgentRow Codex() {
  AgentRow s;
  s.kind = AgentKind::kCodex;
  s.name = "codex";
  s.label = "Codex";
  s.not_found_format = "codex command not found; please ensure Codex CLI is installed and added to the system PATH: %w";
  s.not_started = "Provider not started; please call Start() first";
  s.new_session_log = "[Codex Send] New session started, TurnCount reset";
  // The session's folder is the program's own work folder, not a
  // repository Codex would otherwise insist on.
  s.first_args = {"exec", "--json", "--skip-git-repo-check", "-"};
  s.reported_error_replaces_stderr = true;
  s.login_detected_message = std::string(
                                 "Codex authentication appears to be required. A new command line window has been "
                                 "popped up for you. Please complete authentication in that window (run `codex "
                                 "login`).") +
                             kAfterVerify;
  s.auth_title = "Codex Auth";
  // Waits for a key after a successful login so the window stays readable.
  s.auth_command = {"sh", "-c", "codex login && read -r _"};
  s.login_command = "codex login";
  s.memory_file = "CODEX.md";
  s.model_reply = "Default Codex Model (managed by CLI)";
  s.clear_renews_id = true;
  return s;
}

AgentRow Gemini() {
  AgentRow s;
  s.kind = AgentKind::kGemini;
  s.name = "gemini";
  s.label = "Gemini";
  s.not_found_format =
      "gemini command not found; please ensure Gemini CLI is installed and added to the system PATH: %w";
  s.not_started = "Provider not started; please call Start() first";
  s.new_session_log = "[Gemini Send] New session started, TurnCount reset";
  s.first_args = {"-o", "stream-json", "--yolo"};
  s.later_args = {"-o", "stream-json", "--yolo", "--resume", "latest"};
  // An untrusted folder hides every MCP server and turns --yolo off.
  // Turns run in the program's own work folder, which this process alone
  // trusts unless the user's own rule distrusts it.
  s.turn_env = {"GEMINI_CLI_TRUST_WORKSPACE=true"};
  s.login_file = {".gemini", "oauth_creds.json"};
  s.login_dir_env = "GEMINI_CLI_HOME";
  s.login_env_is_home = true;
  s.login_file_missing_log = "[Gemini Auth] Credential file does not exist (authentication required): %s";
  s.login_markers = {"How would you like to authenticate", "Login with Google", "Visit this URL"};
  s.login_file_message = std::string(
                             "Gemini authentication Token detected as expired or missing. A new command line window "
                             "has been popped up for you. Please complete Gemini authentication in that window as "
                             "prompted (select 1. Login with Google).") +
                         kAfterVerify;
  s.login_detected_message = std::string(
                                 "Gemini authentication required on first run detected. A new command line window "
                                 "has been popped up for you. Please complete Gemini authentication in that window "
                                 "(usually involves pressing Enter to open the browser for login).") +
                             kAfterVerify;
  s.auth_title = "Gemini Auth";
  s.auth_command = {"gemini"};
  s.login_command = "gemini";
  s.memory_file = "GEMINI.md";
  s.model_reply = "Default Gemini Model (managed by CLI)";
  return s;
}

AgentRow Qwen() {
  AgentRow s;
  s.kind = AgentKind::kQwen;
  s.name = "qwen";
  s.label = "Qwen";
  s.not_found_format = "qwen command not found: %w";
  s.not_started = "Provider not started; please call Start() first";
  s.new_session_log = "[Qwen Send] New session started, TurnCount reset";
  s.first_args = {"-o", "stream-json", "--yolo"};
  s.later_args = {"-o", "stream-json", "--yolo", "--continue"};
  // Qwen OAuth's free tier has ended: the type the user set up, never a
  // fixed one the current release refuses.
  s.auth_type_flag = "--auth-type";
  // Qwen Code repeats its answer on the result line; streaming both would
  // show every answer twice.
  s.hold_result_text = true;
  s.login_file = {".qwen", "oauth_creds.json"};
  s.login_dir_env = "QWEN_HOME";
  s.login_file_missing_log =
      "[Qwen Auth] No usable authentication (no selected auth type, no model key in the environment, no "
      "credentials file %s)";
  s.login_markers = {"How would you like to authenticate for this project", "Qwen OAuth"};
  const std::string how =
      "choose an API key, Coding Plan or another provider (Qwen OAuth's free tier has ended), or set "
      "security.auth.selectedType and the provider's key in Qwen Code's settings.json (for an OpenAI-compatible "
      "server, OPENAI_API_KEY and OPENAI_BASE_URL)";
  s.login_file_message =
      "Qwen Code has no usable authentication set up. A new command line window has been popped up for you: run "
      "/auth there to " +
      how + "." + kAfterVerify;
  s.no_login_window_message =
      "Qwen Code has no usable authentication set up. Run `qwen` in a terminal and then /auth "
      "to " +
      how + ", then resend the message.";
  s.login_detected_message =
      "Qwen Code asked for authentication. A new command line window has been popped up for you: run /auth there "
      "to " +
      how + "." + kAfterVerify;
  s.auth_title = "Qwen Auth";
  s.auth_command = {"qwen"};
  s.login_command = "qwen";
  s.memory_file = "QWEN.md";
  return s;
}

}  // namespace

std::string NoLoginWindowMessage(const AgentRow& row) {
  if (!row.no_login_window_message.empty()) return row.no_login_window_message;
  return row.label + " authentication is required, but no login window could be opened here. Run `" +
         row.login_command + "` in a terminal to log in, then resend the message.";
}

const AgentRow& RowFor(AgentKind kind) {
  static const AgentRow rows[] = {Claude(), Codex(), Gemini(), Qwen()};
  return rows[static_cast<int>(kind)];
}

std::string InitPrompt(AgentKind kind) {
  const std::string file = RowFor(kind).memory_file;
  const std::string purposes = kind == AgentKind::kCodex ? "purposes" : "purposes  ";
  return "Analyze the current project directory and create a comprehensive " + file + " file. The " + file +
         " file should contain:\n"
         "\n"
         "1. **Project Overview**: Brief description of what this project is about\n"
         "2. **Directory Structure**: Key directories and their " +
         purposes +
         "\n"
         "3. **Technology Stack**: Languages, frameworks, and tools used\n"
         "4. **Development Conventions**: Coding standards and practices\n"
         "5. **Important Files**: Key configuration files and entry points\n"
         "6. **Build & Run Instructions**: How to build, test, and run the project\n"
         "\n"
         "Please read the existing files, analyze the project structure, and write a detailed " +
         file +
         " file that will help future AI interactions understand this codebase.\n"
         "\n"
         "Write the analysis results directly to the " +
         file + " file in the current directory.";
}

}  // namespace aicmd
