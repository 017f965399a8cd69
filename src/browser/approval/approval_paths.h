// The one form in which the approval service compares file paths, and the
// folders a rule can cover. Paths are made absolute, cleaned and resolved
// through every link of their existing part, so that a grant or a rule
// can't be widened by spelling a path differently or by a link. Letter case
// is kept: on this system two spellings name two different files.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace browser {

// "file path is required" for a blank path, "invalid file path: ..." when it
// can't be made absolute or holds a NUL byte.
utils::Result<std::string> NormalizeApprovalPath(std::string_view path);

// Whether the normalised `path` is `dir` itself or lies below it.
bool IsApprovalPathWithin(std::string_view dir, std::string_view path);

// The path itself when it names an existing folder, else its parent.
std::string ApprovalDirectoryOf(std::string_view normalized);

// The first-level folder holding the path's directory ("/home" for
// /home/bob/docs/a.txt), or "/" for a file directly in the root.
std::string ApprovalTopDirectoryOf(std::string_view normalized);

// The first-level folder of a folder ("/home" for /home/bob), "/" for the root.
std::string ApprovalTopFolderOf(std::string_view folder);

// The folder a rule typed by the user covers: the folder holding an
// existing file, else the path itself, whether that folder exists yet or
// not (taking a missing folder's parent would grant more than was named).
std::string ApprovalRuleFolder(std::string_view normalized);

}  // namespace browser
