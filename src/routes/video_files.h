// The recordings of tasks and workflows as the video routes list them: MP4
// files lying directly in work/data/<id>/videos, each with the address at
// which the local server plays it, and the guarded removal of one file of
// the data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace routes {

enum class ExtensionMatch {
  kIgnoreCase,  // "b.MP4" counts
  kExact,       // only ".mp4"
};

struct FoundVideo {
  std::string name;
  std::filesystem::path path;
  utils::Time mod_time;    // local time
  std::string created_at;  // "2006-01-02 15:04:05"
};

// <config>/work/data
utils::Result<std::filesystem::path> DataDir();
// <data>/<id>/videos; empty when the id isn't one plain path element, so
// that such an id names no folder.
std::filesystem::path VideosDir(const std::filesystem::path& data_dir, std::string_view id);

// "http://127.0.0.1:6868/data/<id>/videos/<name>", both put in unchanged.
std::string VideoURL(std::string_view id, std::string_view name);

// The regular files of `dir` (not its sub-folders, not links) that pass the
// extension test, in folder order. A missing folder gives none; a folder
// that can't be read gives "open <dir>: <cause>".
utils::Result<std::vector<FoundVideo>> ScanVideoFiles(const std::filesystem::path& dir, ExtensionMatch match);

// Removes one file (or empty folder) inside the data folder. `video_path`
// must be absolute and, resolved through every link on the way, lie inside
// the resolved data folder.
utils::Result<void> DeleteDataFile(const std::filesystem::path& data_dir, std::string_view video_path);

inline constexpr const char* kDeletionRefused = "Deletion refused: video path is not within allowed directory";
inline constexpr const char* kVideoMissing = "Video file does not exist";

}  // namespace routes
