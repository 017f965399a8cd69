/*
 * Hands out the MCP token, reading it from its file or making and saving a new one. Both public
 * ways to get it take the same mutex before LoadOrCreateLocked, so two threads can't each make a
 * token and overwrite the other's. GetMCPToken also remembers its last result together with the
 * folder it came from.
 */
#include "core/config/mcp_token.h"

#include <sys/stat.h>

#include <mutex>

#include "core/config/config.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/random.h"
#include "utils/text.h"

namespace config {
namespace {

constexpr size_t kTokenBytes = 32;

// Accepts only the form HexEncode gives for 32 bytes, so a token in upper-case hex counts as
// invalid and is replaced.
bool IsValidToken(std::string_view t) {
  if (t.size() != kTokenBytes * 2) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::mutex& TokenMutex() {
  static std::mutex mu;
  return mu;
}

utils::Result<std::string> LoadOrCreateLocked(const std::filesystem::path& dir) {
  const auto path = dir / kMCPTokenFile;
  auto text = utils::ReadFile(path);
  if (text) {
    // Trimming removes the line break that is written after the token below.
    std::string t = utils::Trim(*text);
    if (IsValidToken(t)) {
      // A copy or a restore may have left it readable by others.
      struct stat st {};
      // The mask 077 picks the rights of group and others: 0644 leaves 044 and is narrowed, 0600
      // leaves 0 and stays.
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
      return t;
    }
  } else if (!text.error().Is(utils::ErrorKind::kNotExist)) {
    return utils::Fail(utils::Errorf("read mcp token: %w", text.error()));
  }
  auto bytes = utils::RandomBytes(kTokenBytes);
  if (!bytes) return utils::Fail(utils::Errorf("make mcp token: %w", bytes.error()));
  std::string token = utils::HexEncode(*bytes);
  if (auto w = utils::WriteFileAtomic(path, token + "\n", 0600); !w)
    return utils::Fail(utils::Errorf("write mcp token: %w", w.error()));
  return token;
}

}  // namespace

utils::Result<std::string> LoadOrCreateMCPToken(const std::filesystem::path& dir) {
  std::lock_guard lock(TokenMutex());
  return LoadOrCreateLocked(dir);
}

utils::Result<std::string> GetMCPToken() {
  auto dir = GetAppConfigDir();
  if (!dir) return utils::Fail(utils::Errorf("mcp token: %w", dir.error()));
  static std::filesystem::path known_dir;
  static std::string known;
  std::lock_guard lock(TokenMutex());
  // Empty text means nothing is remembered yet. Another folder loads again and replaces the
  // remembered pair.
  if (!known.empty() && known_dir == *dir) return known;
  VELK_ASSIGN_OR_RETURN(std::string token, LoadOrCreateLocked(*dir));
  known_dir = *dir;
  known = token;
  return token;
}

std::string MCPAuthorization(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace config
