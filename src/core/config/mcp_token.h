// The MCP token: the secret every caller of the built-in MCP port shows,
// kept in its own owner-only file of the configuration folder. The
// program writes it into the agent entries it installs; a user's own
// client reads it from the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace config {

inline constexpr const char* kMCPTokenFile = "mcp_token";

// The token in `dir`, made (64 lower-case hex characters, mode 0600,
// written whole through a rename) when the file is missing or holds no
// valid token.
utils::Result<std::string> LoadOrCreateMCPToken(const std::filesystem::path& dir);

// LoadOrCreateMCPToken of the configuration folder, remembered per folder
// so a file removed while the program runs can't split the server's token
// from the one written into new entries.
utils::Result<std::string> GetMCPToken();

// "Bearer <token>".
std::string MCPAuthorization(std::string_view token);

}  // namespace config
