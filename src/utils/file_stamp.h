// A record of files as the program last wrote them, so a start that finds
// them current writes nothing: per file, a hash of the content meant for it
// and what lstat saw right after the write (size, times, inode, mode). A
// file edited, replaced or re-moded on disk since then no longer matches
// and is written again. The record lives in one small file beside what it
// describes; losing it only costs one rewrite.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

class FileStamp {
 public:
  // A missing or unreadable record reads as empty.
  static FileStamp Load(std::filesystem::path stamp_file);

  static uint64_t Hash(std::string_view data, uint64_t seed = 14695981039346656037ull);

  // A free text that keys the whole record, such as the source's state.
  const std::string& Key() const { return key_; }
  void SetKey(std::string key);
  // Drops every file entry.
  void Clear();

  // `file` (recorded as `name`) was written with content of hash `hash` and
  // is unchanged on disk since.
  bool Current(const std::string& name, const std::filesystem::path& file, uint64_t hash) const;
  // Every recorded file is unchanged on disk since (names relative to `root`).
  bool AllCurrent(const std::filesystem::path& root) const;
  // Records `file` as it is on disk now, written with content `hash`.
  Result<void> Record(const std::string& name, const std::filesystem::path& file, uint64_t hash);

  // Writes the record when it changed since Load.
  Result<void> Save();

 private:
  struct Entry {
    uint64_t hash = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    uint64_t ino = 0;
    mode_t mode = 0;
    bool operator==(const Entry&) const = default;
  };
  static bool Stat(const std::filesystem::path& file, Entry& out);

  std::filesystem::path path_;
  std::string key_;
  std::map<std::string, Entry> entries_;
  bool dirty_ = false;
};

}  // namespace utils
