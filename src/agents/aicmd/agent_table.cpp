/*
 * Holds what sets the agents apart when they run a turn: arguments, line readers, signs of a
 * missing login and texts for the user, as one AgentRow per agent. RowFor builds the rows on its
 * first call and hands out references to them. The rows carry functions as well as text:
 * GeminiTurn and CodexTurn sit in prepare_turn and return the extra environment, arguments or
 * failure hint for a turn, and the asks_login functions judge an error text. NoLoginWindowMessage
 * and InitPrompt make their texts from a row's fields.
 */
#include "agents/aicmd/agent_table.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"

namespace aicmd {
namespace {

// Claude Code's answer when nobody is signed in: "Not logged in · Please
// run /login"; a refused key of the user's names the key instead.
bool ClaudeAsksLogin(std::string_view reason) {
  // The slash matters: "Please run /login" matches, while a reason such as "Login service
  // unavailable" does not. Lowering the text first makes case irrelevant.
  const std::string lower = utils::Lower(reason);
  return lower.find("/login") != std::string::npos || lower.find("not logged in") != std::string::npos;
}

// Turns run in the program's own work folder, which Gemini CLI must trust
// to run there at all (a distrusted folder refuses the whole headless run,
// exit status 55): this process trusts it, unless the user said otherwise
// (their own GEMINI_CLI_TRUST_WORKSPACE, or a rule of theirs against it).
TurnSetup GeminiTurn(const std::string& working_dir, const std::string& prefix) {
  TurnSetup t;
  // Any value the user has set, even an empty one, ends the function before env is filled, so
  // their choice is not overridden. Just the exact text "false" also gets a hint that explains the
  // refusal.
  if (const char* own = std::getenv("GEMINI_CLI_TRUST_WORKSPACE")) {
    if (std::string_view(own) == "false")
      t.failure_hint =
          "Gemini CLI refuses to run in a folder it doesn't trust (exit status 55), and GEMINI_CLI_TRUST_WORKSPACE "
          "is false in the program's environment. To let Gemini CLI run the program's turns, unset it or set it to "
          "true, then restart the program and resend the message.";
    return t;
  }
  if (!working_dir.empty()) {
    auto trust = agentconfig::GeminiFolderTrust(working_dir);
    // Trust settings that can't be read are logged and no more: the turn is then set up as if no
    // rule existed.
    if (!trust) utils::Logf("%s Could not read Gemini CLI's trusted folders: %v", prefix, trust.error());
    // Three things must hold: the settings were read, a rule applies to the folder, and it
    // distrusts it. With no rule, or one that trusts the folder, the variable is set below.
    if (trust && trust->rule && !trust->trusted) {
      utils::Logf("%s %s distrusts the session folder (%s): Gemini CLI refuses to run there", prefix, trust->file,
                  *trust->rule);
      t.failure_hint = utils::Format(
          "Gemini CLI refuses to run in a folder you distrust (exit status 55): %s marks %s DO_NOT_TRUST. To let "
          "Gemini CLI run the program's turns in %s, change that rule to TRUST_FOLDER or remove it, then resend the "
          "message.",
          trust->file, *trust->rule, working_dir);
      return t;
    }
  }
  // Also reached with an empty working_dir, for which no rule can be looked up.
  t.env = {"GEMINI_CLI_TRUST_WORKSPACE=true"};
  return t;
}

// The program's turns run without prompts, where Codex cancels every call
// that would need one: a server the user added with "codex mcp add" gets
// the approval the program's own entries carry, for these turns only, and
// the user's entry is left as it is.
TurnSetup CodexTurn(const std::string&, const std::string& prefix) {
  TurnSetup t;
  auto names = agentconfig::CodexManager().ServersToApprove();
  // The turn is not stopped by this: it gets an empty setup, so no approvals are added to its
  // arguments.
  if (!names) {
    utils::Logf("%s Could not read Codex's MCP servers: %v", prefix, names.error());
    return t;
  }
  for (const auto& name : *names) {
    // Codex reads no quoted key in a -c path: such a server keeps asking.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes,
      // hence the cast.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    // A name such as "my.server" would be split at its dot into two keys. It is skipped with a log
    // line, and the other servers still get their approval.
    if (!plain) {
      utils::Logf("%s The tools of %q need default_tools_approval_mode = \"approve\" in its own entry", prefix, name);
      continue;
    }
    // Codex reads the value after the equals sign as TOML, so the quotes belong to the argument. A
    // server named docs adds two arguments: -c and
    // mcp_servers.docs.default_tools_approval_mode="approve".
    t.args.insert(t.args.end(), {"-c", "mcp_servers." + name + ".default_tools_approval_mode=\"approve\""});
  }
  return t;
}

// Starts with a blank line because it is joined to the end of the login messages as a paragraph of
// its own.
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
  // In print mode Claude Code gives stream-json output only together with --verbose. Nobody can
  // answer a permission prompt in such a run, so prompts are skipped.
  s.first_args = {"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"};
  // --continue takes up the latest conversation in the current folder and needs no session id, so
  // the turns depend on running in the same folder. Apart from it the two lists must stay alike.
  s.later_args = {"--continue", "-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"};
  s.log_turn_start = true;
  s.read_line = ReadClaudeTurnLine;
  s.system_lines = RecordFormat::kClaude;
  s.log_parse_errors = false;
  s.hold_result_text = true;
  s.find_auth = agentconfig::FindClaudeAuth;
  s.asks_login = ClaudeAsksLogin;
  s.no_auth_log =
      "[Claude Auth] No usable authentication (no key or token in the environment or settings, no apiKeyHelper, no "
      "login, no settings file)";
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
  // The {session} part is a placeholder, not something Codex understands: the session's id has to
  // take its place before the command runs. The closing "-" makes Codex read the prompt from
  // standard input.
  s.later_args = {"exec", "resume", "{session}", "--json", "--skip-git-repo-check", "-"};
  s.new_session_renews_id = true;
  s.prepare_turn = CodexTurn;
  s.read_line = ReadCodexTurnLine;
  s.reported_error_replaces_stderr = true;
  s.find_auth = agentconfig::FindCodexAuth;
  // Uses the general check on the wording of the error, where Claude's row has a narrower one of
  // its own.
  s.asks_login = IsAuthError;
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
  // Resumes by recency, not by id: "latest" is the newest session Gemini CLI has kept for the
  // project. --yolo approves tool calls without asking, on the first turn as on later ones.
  s.later_args = {"-o", "stream-json", "--yolo", "--resume", "latest"};
  // Runs the trust check for the turn's folder; without its variable or a trusting rule, Gemini
  // CLI may refuse the headless run.
  s.prepare_turn = GeminiTurn;
  s.read_line = ReadGeminiTurnLine;
  s.system_lines = RecordFormat::kGemini;
  s.find_auth = agentconfig::FindGeminiAuth;
  // Gemini CLI's own verdict on the auth it was given.
  s.login_exit_status = 41;
  s.no_auth_log =
      "[Gemini Auth] No usable authentication (no selected auth type or key in the settings or environment, no "
      "Google login's credentials)";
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
  // Like Claude's row, this continues the latest session of the folder without naming an id.
  s.later_args = {"-o", "stream-json", "--yolo", "--continue"};
  // Qwen OAuth's free tier has ended: the type the user set up, never a
  // fixed one the current release refuses.
  s.auth_type_flag = "--auth-type";
  // Qwen Code repeats its answer on the result line; streaming both would
  // show every answer twice.
  s.hold_result_text = true;
  s.read_line = ReadQwenTurnLine;
  s.system_lines = RecordFormat::kClaude;
  // Qwen Code answers a refused model request with a successful exit.
  s.failed_answer_prefix = "[API Error:";
  s.find_auth = agentconfig::FindQwenAuth;
  s.no_auth_log =
      "[Qwen Auth] No usable authentication (no selected auth type, no model key in the environment, no "
      "credentials file)";
  s.login_markers = {"How would you like to authenticate for this project", "Qwen OAuth"};
  // One piece of advice shared by three messages, so they can't drift apart. It has to read on
  // after "to" and carries no full stop, because each message ends it in its own way.
  const std::string how =
      "choose an API key, Coding Plan or another provider (Qwen OAuth's free tier has ended), or set "
      "security.auth.selectedType and the provider's key in Qwen Code's settings.json (for an OpenAI-compatible "
      "server, OPENAI_API_KEY and OPENAI_BASE_URL)";
  s.login_file_message =
      "Qwen Code has no usable authentication set up. A new command line window has been popped up for you: run "
      "/auth there to " +
      how + "." + kAfterVerify;
  // The one row that fills this field: the general text would just say to run `qwen` and log in,
  // which leaves out /auth and the choice of a provider.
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

// A row's own message wins. Otherwise the text is built from label and login_command: for Codex it
// tells the user to run `codex login` in a terminal and resend the message.
std::string NoLoginWindowMessage(const AgentRow& row) {
  if (!row.no_login_window_message.empty()) return row.no_login_window_message;
  return row.label + " authentication is required, but no login window could be opened here. Run `" +
         row.login_command + "` in a terminal to log in, then resend the message.";
}

const AgentRow& RowFor(AgentKind kind) {
  // Built once, on the first call, which C++ makes safe between threads; the references stay valid
  // until the program ends. The kind's numeric value is the index, so the order here must follow
  // AgentKind, and a new kind needs its row at the matching place.
  static const AgentRow rows[] = {Claude(), Codex(), Gemini(), Qwen()};
  return rows[static_cast<int>(kind)];
}

bool IsAuthError(std::string_view message) {
  const std::string lower = utils::Lower(message);
  // These words count wherever they stand, even inside a longer word.
  for (std::string_view w : {"login", "log in", "sign in"})
    if (lower.find(w) != std::string::npos) return true;
  // "auth" counts only where no letter stands before it: "authentication failed" and "401 auth
  // error" match, "unauthorized" and "OAuth" alone do not. The search goes on after each rejected
  // hit, so "OAuth: auth expired" is still found by its second one.
  for (size_t at = lower.find("auth"); at != std::string::npos; at = lower.find("auth", at + 1))
    if (at == 0 || !std::isalpha(static_cast<unsigned char>(lower[at - 1]))) return true;
  return false;
}

std::string InitPrompt(AgentKind kind) {
  // The row's memory_file decides which file the agent is asked to write; the name goes into the
  // prompt in four places.
  const std::string file = RowFor(kind).memory_file;
  // Two spaces at the end of a line are a hard line break in Markdown. Codex's prompt goes without
  // them, so the texts differ by more than the file name.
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
