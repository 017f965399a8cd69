// Lays out the files the executable carries in the configuration folder at
// every start: the browser extension and the seed of the work folder (the
// AI agents' instructions, skills, read-me and Markdown viewer). A copy that
// differs from the running version's file is overwritten; one still as the
// last extraction wrote it (recorded in "embedded-files.stamp") is left
// untouched, and files the user added are left alone.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "host/embed/file_tree.h"
#include "utils/error.h"

namespace host {

// `tree` holds the "embed" folder at its root. Each step runs even when the
// one before failed; failures are only logged. An empty folder does nothing.
void ExtractEmbeddedFiles(const embed::FileTree& tree, const std::filesystem::path& config_dir);

// The steps, in the order ExtractEmbeddedFiles runs them.
utils::Result<void> MigrateLegacyPages(const std::filesystem::path& config_dir);
utils::Result<void> MigrateSkills(const std::filesystem::path& config_dir);
// Stops at the first failure; entries after it are not written this time.
utils::Result<void> ExtractFiles(const embed::FileTree& tree, const std::filesystem::path& config_dir);
// Makes sure <cfg>/work and its README.md exist even after an early stop.
utils::Result<void> SetupWorkDirectory(const embed::FileTree& tree, const std::filesystem::path& config_dir);

// <cfg>/work/.claude/skills and <cfg>/work/.agents/skills, in that order.
std::vector<std::filesystem::path> SkillsTargetDirs(const std::filesystem::path& config_dir);

// Writes the bytes (mode 0644 for a new file); a read-only file is made
// writable and written once more.
utils::Result<void> ForceWriteFile(const std::filesystem::path& path, std::string_view data);

}  // namespace host
