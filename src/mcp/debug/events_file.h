// The events file of a debugged id (debug_events.jsonl in its run folder)
// and its one owner: every append, cut and reset of a path goes through
// the same EventsFile, which the coordinator's EventsFiles hands out, so a
// cut never races an append and nobody keeps writing to a file cut away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/error.h"

namespace mcp {

// The events file of a run folder.
std::filesystem::path EventsFileIn(const std::filesystem::path& run_dir);

// Cuts an events file to its lines from the first line of its `keep`
// newest runs on (a run is as new as its first line); a line of an older
// run among them stays. Returns whether it cut. Only the file's owner
// calls it on a live file.
utils::Result<bool> CutEventsFile(const std::filesystem::path& path, int64_t keep);

class EventsFile {
 public:
  explicit EventsFile(std::string path) : path_(std::move(path)) {}
  ~EventsFile();
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // What the caller knows of the file's folder: nothing new, that it may
  // have gone (the file is looked at before the append), or that it was
  // made again (the file is opened afresh).
  enum class Folder { kAsBefore, kMaybeGone, kRemade };
  // Appends whole lines in one write, opening the file when needed. A
  // folder that is gone fails with ENOENT.
  utils::Result<void> Append(std::string_view lines, Folder folder);
  // Cuts the file to the runs kept (CutEventsFile).
  utils::Result<bool> CutTo(int64_t keep);
  // Removes the file, so the next line starts a new one.
  utils::Result<void> Remove();
  const std::string& path() const { return path_; }

 private:
  void CloseLocked();

  std::mutex mu_;
  const std::string path_;
  int fd_ = -1;  // kept open between appends
};

// One EventsFile per path while anyone holds it.
class EventsFiles {
 public:
  std::shared_ptr<EventsFile> Get(const std::string& path);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<EventsFile>> files_;
};

}  // namespace mcp
