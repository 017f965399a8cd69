/*
 * Reduces a path, however it was spelled, to one absolute string with its links resolved, and
 * derives from such strings the folders a rule can cover. NormalizeApprovalPath has to run first:
 * the other functions compare or cut the text without resolving links. Two of them also ask the
 * disk whether the path is a folder, so their answer depends on what exists at the time.
 */
#include "browser/approval/approval_paths.h"

#include <filesystem>
#include <system_error>

#include "utils/format.h"
#include "utils/text.h"

namespace browser {

namespace fs = std::filesystem;

namespace {

// Stops at one character, so "/home/" becomes "/home" while the root stays "/".
std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

utils::Result<std::string> NormalizeApprovalPath(std::string_view raw) {
  const std::string trimmed = utils::Trim(raw);
  if (trimmed.empty()) return utils::Fail("file path is required", utils::ErrorKind::kInvalid);
  // The OS would cut the name at a NUL, so the checked and the opened file
  // could differ.
  if (trimmed.find('\0') != std::string_view::npos)
    return utils::Fail("invalid file path: path contains a NUL byte", utils::ErrorKind::kInvalid);

  std::error_code ec;
  // A relative path is taken from the process's current directory, not the agent's work directory.
  fs::path abs = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec)
    return utils::Fail(utils::Errorf("invalid file path: %w", utils::Error(ec.message(), utils::ErrorKind::kInvalid)));
  fs::path clean = abs.lexically_normal();
  // Links in the existing part are resolved even when the file itself does
  // not exist yet; otherwise a link inside an allowed folder would lead out.
  fs::path resolved = fs::weakly_canonical(clean, ec);
  if (!ec) clean = resolved.lexically_normal();
  return WithoutTrailingSlash(clean.string());
}

bool IsApprovalPathWithin(std::string_view dir, std::string_view path) {
  if (dir.empty() || path.empty()) return false;
  if (dir == path) return true;
  // Compared by path component, not by text prefix: from /a/b, the path /a/bc is "../bc" and so
  // outside, while /a/b/c is "c" and inside.
  fs::path rel = fs::path(std::string(path)).lexically_relative(fs::path(std::string(dir)));
  if (rel.empty()) return false;
  const std::string r = rel.string();
  if (r == ".." || r.starts_with("../")) return false;
  return r != ".";
}

std::string ApprovalDirectoryOf(std::string_view normalized) {
  std::error_code ec;
  fs::path p{std::string(normalized)};
  if (fs::is_directory(p, ec)) return std::string(normalized);
  return WithoutTrailingSlash(p.parent_path().string());
}

std::string ApprovalTopDirectoryOf(std::string_view normalized) {
  return ApprovalTopFolderOf(ApprovalDirectoryOf(normalized));
}

std::string ApprovalTopFolderOf(std::string_view folder) {
  fs::path dir = fs::path(std::string(folder)).lexically_normal();
  // For /home/bob the first part is "home", giving "/home"; the root has no parts and falls
  // through.
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    return "/" + part.string();
  }
  return "/";
}

std::string ApprovalRuleFolder(std::string_view normalized) {
  std::error_code ec;
  const fs::path p{std::string(normalized)};
  if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return WithoutTrailingSlash(p.parent_path().string());
  return std::string(normalized);
}

}  // namespace browser
