// Zip archives of a task's data folder: the writer that packs a folder for
// a requirement's attachment, and the extractor that unpacks a downloaded
// task package. The extractor trusts nothing in the archive: every entry
// must land inside the target folder, only plain files and folders are
// written (files 0644, folders 0755), and the entry count and unpacked
// size are capped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "utils/error.h"

namespace cloud {

struct ZipLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_bytes = 1ull << 30;  // unpacked content
};

// Writes `source` into a new archive at `archive` (replacing it). A folder
// is stored under its base name ("T1/", then "T1/a/b.json"), depth-first in
// lexical order, folders stored and files deflated; links are skipped.
utils::Result<void> ZipSource(const std::filesystem::path& source, const std::filesystem::path& archive);

// Unpacks every entry of `archive` below `target`. An entry that would land
// outside it fails with "<dest>: illegal file path"; links, devices and the
// like fail too. What was written before a failure stays.
utils::Result<void> ExtractZipTo(const std::filesystem::path& archive, const std::filesystem::path& target,
                                 const ZipLimits& limits = {});

// A new empty file in the temporary folder named after `pattern`, whose
// "*" becomes random characters; mode 0600.
utils::Result<std::filesystem::path> CreateTempFile(const std::string& pattern);

}  // namespace cloud
