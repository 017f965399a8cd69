// A browser profile's private copy of the extension: copying the shared
// folder and writing the profile's name and the local token into the
// copy's manifest and scripts in place of their two placeholders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace browser {

inline constexpr std::string_view kPluginNamePlaceholder = "VELK_DEFAULT_PLUGIN_NAME";
inline constexpr std::string_view kPluginTokenPlaceholder = "VELK_DEFAULT_PLUGIN_TOKEN";

// Text that reads back as `s` inside a double- or single-quoted JSON or
// JavaScript string, or a template literal: quotes, backslashes, controls,
// "$", "`", "<", ">" and the JavaScript line separators escaped, invalid
// UTF-8 replaced. A placeholder inside the value is escaped too, so a
// configured copy never looks unconfigured.
std::string EscapeStringContent(std::string_view s);

// Both placeholders replaced in one pass, so a name that happens to hold
// the token's placeholder stays as it was typed. The values are inserted
// as escaped string content.
std::string ReplacePlaceholders(std::string_view text, std::string_view name, std::string_view token);

// Copies `src` into `dst` (parents included), entries in name order. The
// copy will hold the local token, so it is the user's alone: folders 0700,
// files 0600. Symbolic links are skipped. The first error is returned.
utils::Result<void> CopyPluginDir(const std::filesystem::path& src, const std::filesystem::path& dst);
utils::Result<void> CopyPluginFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// Writes the name and token into the copy at `dir` while it still holds a
// placeholder in manifest.json or js/background.js; an already configured
// copy keeps its content. Either way the copy's folders end up 0700 and its
// files 0600, copies made by earlier versions included.
utils::Result<void> ReplacePluginConfig(const std::filesystem::path& dir, std::string_view name,
                                        std::string_view token);

// Makes `dst` the configured copy of `src` for this name and token, unless
// the record at `stamp_file` shows it already is one: made from the same
// source files (by their stat) with the same name and token, and every file
// of the copy unchanged since. Returns whether the copy was made anew.
utils::Result<bool> SyncPluginCopy(const std::filesystem::path& src, const std::filesystem::path& dst,
                                   const std::filesystem::path& stamp_file, std::string_view name,
                                   std::string_view token);

}  // namespace browser
