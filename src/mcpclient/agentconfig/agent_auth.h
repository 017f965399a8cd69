// How each agent command line is set up to reach its model, read from the
// files and the environment it reads itself: a turn of the program's runs
// whenever some way the command line signs in is there (and leaves the
// verdict to the command line), passes the auth type the user chose where
// the command line needs one, and runs nothing only when none is there.
#pragma once

#include <string>

namespace agentconfig {

struct AgentAuth {
  bool usable = false;  // some auth is set up, or can't be ruled out
  // The auth type to pass (Qwen Code: "openai", "qwen-oauth", ...); empty
  // when the command line chooses itself.
  std::string type;
  // The user's own key, token or provider (not a login): when it is refused
  // the user fixes the key, so no login is ever advised for it.
  bool own_key = false;
  std::string source;  // where it was found, for the log
};

// Claude Code: its key and token variables and cloud switches (also in a
// settings file's "env"), an apiKeyHelper, its credentials file, the
// account or key its state file holds, or its user settings file.
AgentAuth FindClaudeAuth(const std::string& working_dir);

// Gemini CLI 0.61, in its own order: the settings' selected auth type
// (system, the folder's, the user's), else the type its environment names
// (the process's, then the one .env file it loads). A Google login counts
// only with its credentials, which Gemini CLI can't get in a turn.
AgentAuth FindGeminiAuth(const std::string& working_dir);

// Qwen Code, in its own order: the settings' security.auth.selectedType
// (the working folder's .qwen/settings.json over the user's), else a model
// key in its environment (the process's, then the first .env file it loads
// and the settings' "env") with the address where the protocol needs one,
// else its OAuth credentials file.
AgentAuth FindQwenAuth(const std::string& working_dir);

// Codex always runs (its login is its own to check); own_key when its
// provider takes a key from the environment (CODEX_API_KEY, or the chosen
// provider's env_key or bearer token), where a refusal is the key's.
AgentAuth FindCodexAuth(const std::string& working_dir);

}  // namespace agentconfig
