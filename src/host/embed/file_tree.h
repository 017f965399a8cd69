// A read-only tree of files carried inside the executable (see
// cmake/embed.cmake), looked up by '/'-separated relative paths. The
// start-up extraction and the UI servers read their files through it, so
// the program needs no files beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace embed {

// One file; both views point into storage that outlives the tree.
struct File {
  std::string_view path;  // "a/b/c.txt": no leading "/", no "." or ".."
  std::string_view data;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileTree {
 public:
  FileTree() = default;
  // Folders are implied by the files' paths.
  explicit FileTree(std::vector<File> files);

  // Every file, in path order.
  const std::vector<File>& Files() const { return files_; }

  // Paths name the root as "" or "."; anything else must be a clean
  // relative path, otherwise the lookup fails as Invalid. Missing entries
  // fail as NotExist.
  utils::Result<std::string_view> ReadFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  bool IsFile(std::string_view path) const;
  // The folder's entries in name order.
  utils::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  // The tree below `dir`, with paths relative to it.
  utils::Result<FileTree> Sub(std::string_view dir) const;

 private:
  // Index of the first file at or after `path` in path order.
  size_t LowerBound(std::string_view path) const;
  std::vector<File> files_;
};

// True for "" and "." (the root) and for clean relative paths.
bool IsValidPath(std::string_view path);

}  // namespace embed
