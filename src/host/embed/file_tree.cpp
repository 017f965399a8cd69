/*
 * Keeps one vector of files sorted by path and finds entries in it by binary search. Folders are
 * not stored: a path is a folder when some file's path starts with it plus "/", so apart from the
 * root no folder can be empty. Names and contents stay views into storage the tree does not own.
 */
#include "host/embed/file_tree.h"

#include <algorithm>

#include "utils/format.h"

namespace embed {
namespace {

bool IsRoot(std::string_view path) { return path.empty() || path == "."; }

utils::Result<void> CheckPath(std::string_view op, std::string_view path) {
  if (IsValidPath(path)) return {};
  return utils::Fail(utils::Format("%s %s: invalid argument", op, path), utils::ErrorKind::kInvalid);
}

utils::Error NotExist(std::string_view op, std::string_view path) {
  return utils::Error(utils::Format("%s %s: file does not exist", op, path), utils::ErrorKind::kNotExist);
}

// "dir/" for a folder below the root, "" for the root itself.
std::string DirPrefix(std::string_view dir) {
  if (IsRoot(dir)) return "";
  return std::string(dir) + "/";
}

}  // namespace

bool IsValidPath(std::string_view path) {
  if (IsRoot(path)) return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view elem = path.substr(start, end == std::string_view::npos ? end : end - start);
    // A leading, trailing or doubled slash gives an empty element and fails here: "a//b" splits
    // into "a", "" and "b".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

FileTree::FileTree(std::vector<File> files) : files_(std::move(files)) {
  // LowerBound relies on this order, and files_ must not change after it.
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

size_t FileTree::LowerBound(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return static_cast<size_t>(it - files_.begin());
}

utils::Result<std::string_view> FileTree::ReadFile(std::string_view path) const {
  VELK_TRY(CheckPath("open", path));
  size_t i = LowerBound(path);
  if (i < files_.size() && files_[i].path == path) return files_[i].data;
  // Reached only when no file has this exact path; a folder gets its own message instead of
  // NotExist.
  if (IsDir(path)) return utils::Fail(utils::Format("read %s: is a directory", path));
  return utils::Fail(NotExist("open", path));
}

bool FileTree::IsFile(std::string_view path) const {
  if (!IsValidPath(path) || IsRoot(path)) return false;
  size_t i = LowerBound(path);
  return i < files_.size() && files_[i].path == path;
}

bool FileTree::IsDir(std::string_view path) const {
  if (!IsValidPath(path)) return false;
  if (IsRoot(path)) return true;
  std::string prefix = DirPrefix(path);
  // The slash in the prefix matters: "a-b" sorts before "a/x", so a search for plain "a" could
  // stop at "a-b", and "ab/x" must not make "a" a folder.
  size_t i = LowerBound(prefix);
  return i < files_.size() && files_[i].path.starts_with(prefix);
}

utils::Result<std::vector<DirEntry>> FileTree::ReadDir(std::string_view dir) const {
  VELK_TRY(CheckPath("open", dir));
  if (!IsDir(dir)) {
    if (IsFile(dir)) return utils::Fail(utils::Format("readdir %s: not a directory", dir));
    return utils::Fail(NotExist("open", dir));
  }
  std::string prefix = DirPrefix(dir);
  std::vector<DirEntry> out;
  // The files of one child folder share its prefix, so they are adjacent.
  for (size_t i = LowerBound(prefix); i < files_.size(); ++i) {
    std::string_view rest = files_[i].path;
    if (!rest.starts_with(prefix)) break;
    rest.remove_prefix(prefix.size());
    // Listing "a" with the file "a/b/c.txt" leaves "b/c.txt": the name is "b", and the slash found
    // marks it as a folder. Without a slash, the whole rest is a file name.
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!out.empty() && out.back().name == name) continue;
    out.push_back(DirEntry{std::string(name), slash != std::string_view::npos});
  }
  // Path order is not name order: "b-x" precedes "b/c" because '-' sorts before '/', yet the
  // folder "b" must come before "b-x".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

utils::Result<FileTree> FileTree::Sub(std::string_view dir) const {
  VELK_TRY(CheckPath("sub", dir));
  if (IsRoot(dir)) return *this;
  if (!IsDir(dir)) return utils::Fail(NotExist("sub", dir));
  std::string prefix = DirPrefix(dir);
  std::vector<File> sub;
  for (size_t i = LowerBound(prefix); i < files_.size() && files_[i].path.starts_with(prefix); ++i)
    sub.push_back(File{files_[i].path.substr(prefix.size()), files_[i].data});
  // The new tree holds shortened views of the same storage, so no file contents are copied.
  return FileTree(std::move(sub));
}

}  // namespace embed
