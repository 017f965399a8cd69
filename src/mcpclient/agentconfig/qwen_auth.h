// How Qwen Code is set up to reach a model, read from the files and the
// environment it reads itself, so that a turn of the program's passes the
// auth type the user chose and a turn without any says so before it runs.
#pragma once

#include <string>

namespace agentconfig {

struct QwenAuth {
  bool usable = false;  // some auth is set up
  // The auth type to pass ("openai", "qwen-oauth", ...); empty when the
  // settings can't be read, and Qwen Code is left to say what is wrong.
  std::string type;
  std::string source;  // where it was found, for the log
};

// In Qwen Code's own order: the settings' security.auth.selectedType (the
// working folder's .qwen/settings.json over the user's), else a model key
// in its environment (the process's, then the first .env file it loads and
// the settings' "env") with the address where the protocol needs one,
// else its OAuth credentials file.
QwenAuth FindQwenAuth(const std::string& working_dir);

}  // namespace agentconfig
