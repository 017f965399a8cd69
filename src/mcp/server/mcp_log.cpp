#include "mcp/server/mcp_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "core/config/config.h"
#include "host/logging/rotating_file.h"
#include "utils/text.h"
#include "utils/write_all.h"

namespace mcp {
namespace {

using utils::WriteAll;

using utils::Lower;

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Names whose values never reach the log (compared without case, with "_"
// and "-" ignored).
constexpr std::array<std::string_view, 12> kSecretNames = {"sharekey",    "token",         "apitoken", "plugintoken",
                                                           "accesstoken", "password",      "secret",   "apikey",
                                                           "accesskey",   "authorization", "passwd",   "privatekey"};

std::string Squash(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '_' && c != '-') out += Lower(c);
  return out;
}

bool IsSecretName(std::string_view name) {
  std::string s = Squash(name);
  if (std::find(kSecretNames.begin(), kSecretNames.end(), s) != kSecretNames.end()) return true;
  // refreshToken, loginToken, clientSecret...
  return s.ends_with("token") || s.ends_with("secret") || s.ends_with("password") || s.ends_with("sharekey");
}

// Masks values that follow a secret name and ":" or "=" (quoted or bare).
std::string MaskNamedValues(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (!IsWordChar(in[i]) || (i > 0 && IsWordChar(in[i - 1]))) {
      out += in[i++];
      continue;
    }
    size_t end = i;
    while (end < in.size() && IsWordChar(in[end])) ++end;
    std::string_view name = in.substr(i, end - i);
    out.append(name);
    i = end;
    if (!IsSecretName(name)) continue;
    size_t p = i;
    if (p < in.size() && (in[p] == '"' || in[p] == '\'')) ++p;
    while (p < in.size() && in[p] == ' ') ++p;
    if (p >= in.size() || (in[p] != ':' && in[p] != '=')) continue;
    ++p;
    while (p < in.size() && in[p] == ' ') ++p;
    out.append(in.substr(i, p - i));
    i = p;
    if (i < in.size() && (in[i] == '"' || in[i] == '\'')) {
      char q = in[i];
      size_t close = i + 1;
      while (close < in.size() && in[close] != q) close += in[close] == '\\' ? 2 : 1;
      out += q;
      out += "***";
      if (close < in.size()) out += q;
      i = std::min(close + 1, in.size());
      continue;
    }
    auto bare_end = [&](size_t from) {
      while (from < in.size() && !std::strchr(" \t\r\n,;&}])\"'", in[from])) ++from;
      return from;
    };
    size_t v = bare_end(i);
    // "Authorization: Bearer <token>": the scheme and the token both go.
    std::string scheme = Squash(in.substr(i, v - i));
    if ((scheme == "bearer" || scheme == "basic") && v < in.size() && in[v] == ' ') v = bare_end(v + 1);
    if (v > i) out += "***";
    i = v;
  }
  return out;
}

using utils::ReplaceAll;

// "Bearer <token>" and "velkhub://token/<token>".
void MaskPrefixed(std::string& s, std::string_view prefix) {
  for (size_t p = 0; p < s.size();) {
    auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(p), s.end(), prefix.begin(), prefix.end(),
                          [](char a, char b) { return Lower(a) == Lower(b); });
    if (it == s.end()) return;
    size_t start = static_cast<size_t>(it - s.begin()) + prefix.size();
    size_t end = start;
    while (end < s.size() && !std::strchr(" \t\r\n\"',;&", s[end])) ++end;
    if (end > start && s.compare(start, end - start, "***") != 0) s.replace(start, end - start, "***");
    p = start + 3;
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out = MaskNamedValues(text);
  MaskPrefixed(out, "Bearer ");
  MaskPrefixed(out, "velkhub://token/");
  for (const std::string& token : {config::GetPluginToken(), config::GetAPIToken()})
    if (token.size() >= 8) ReplaceAll(out, token, "***");
  return out;
}

utils::Result<std::shared_ptr<MCPLog>> MCPLog::Open(const std::filesystem::path& dir, bool mirror_stdout) {
  auto path = dir / "mcp_builtin.log";
  auto file = host::OpenRotatingFile(path, host::kAppLogLimit);
  if (!file) return utils::Fail(utils::Errorf("failed to open mcp log file: %w", file.error()));
  return std::shared_ptr<MCPLog>(new MCPLog(std::move(*file), path, mirror_stdout));
}

MCPLog::MCPLog(std::unique_ptr<host::RotatingFile> file, std::filesystem::path path, bool mirror)
    : file_(std::move(file)), path_(std::move(path)), mirror_(mirror) {}

MCPLog::~MCPLog() = default;

void MCPLog::Write(const std::source_location& where, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[MCP-BUILTIN] %04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string_view file = where.file_name();
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = stamp;
  line.append(file);
  line += ':' + std::to_string(where.line()) + ": ";
  line += RedactSecrets(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)file_->Write(line);
  if (!mirror_) return;
  std::lock_guard lock(mu_);
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace mcp
