// The downloaded update: telling a zip package from a bare executable,
// unpacking a zip safely, and finding the program inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace desktop {

// The part after the last "." of the last path element, of the URL's path
// when `text` is a URL with a path, else of the text itself; compared
// without letter case.
bool HasZipExt(std::string_view text);

// A zip package by the URL's extension, the answer's content type, or the
// file's first four bytes.
bool IsZipUpdatePackage(std::string_view url, std::string_view content_type, const std::filesystem::path& file);

// Unpacks every entry below `dir`. An entry whose name is absolute, climbs
// with "..", or is a link fails the whole extraction ("invalid file path:
// <name>"); set-id bits are dropped from the modes; more than `max_bytes`
// of content fails too.
utils::Result<void> ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                               std::uint64_t max_bytes = 2ull << 30);

// The first regular file, in lexical order of a walk of `dir`, named
// `program_name`; else the first one with an execute bit. None: the error
// text is the translated "update.noExecutableInZip".
utils::Result<std::filesystem::path> FindExecutable(const std::filesystem::path& dir, const std::string& program_name);

}  // namespace desktop
