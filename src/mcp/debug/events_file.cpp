#include "mcp/debug/events_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "core/model/debug_signal.h"
#include "utils/fs.h"

namespace mcp {
namespace fs = std::filesystem;

fs::path EventsFileIn(const fs::path& run_dir) { return run_dir / "debug_events.jsonl"; }

namespace {

// The run a line of the events file belongs to, as written (escapes kept),
// without parsing the line: the line's keys come in the order the signal's
// key list gives (signal_json.cpp), where "runId" precedes "stepId", which
// every line has. A "runId" after "stepId" is inside a value and names no
// run. Empty for a line without a run.
std::string_view RunOfEventLine(std::string_view line) {
  constexpr std::string_view kRun = "\"runId\":\"";
  const size_t run = line.find(kRun);
  if (run == std::string_view::npos) return {};
  if (const size_t step = line.find("\"stepId\":"); step < run) return {};
  const size_t begin = run + kRun.size();
  for (size_t i = begin; i < line.size(); ++i) {
    if (line[i] == '\\')
      ++i;
    else if (line[i] == '"')
      return line.substr(begin, i - begin);
  }
  return {};
}

struct CutFd {
  int fd;
  ~CutFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

utils::Result<bool> CutEventsFile(const fs::path& path, int64_t keep) {
  const CutFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    if (errno == ENOENT) return false;
    return utils::Fail(utils::Error::FromErrno("open " + path.string(), errno));
  }
  // Where each run's first line begins, in the file's order. Read in
  // blocks: a file from before it was cut may be large. Only a line's
  // start is looked at, and no line of ours is longer than the limit.
  std::unordered_set<std::string> runs;
  std::vector<uint64_t> firsts;
  std::string partial;
  uint64_t size = 0, line_start = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(utils::Error::FromErrno("read " + path.string(), errno));
    if (n == 0) break;
    const std::string_view block(buf.data(), static_cast<size_t>(n));
    for (size_t pos = 0; pos < block.size();) {
      const size_t nl = block.find('\n', pos);
      const std::string_view piece = block.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (partial.size() < model::kMaxEventLineBytes)
        partial.append(piece.substr(0, model::kMaxEventLineBytes - partial.size()));
      if (nl == std::string_view::npos) break;
      if (const std::string_view run = RunOfEventLine(partial); !run.empty() && runs.emplace(run).second)
        firsts.push_back(line_start);
      partial.clear();
      line_start = size + nl + 1;
      pos = nl + 1;
    }
    size += static_cast<uint64_t>(n);
  }
  if (keep < 1) keep = 1;
  if (firsts.size() <= static_cast<size_t>(keep)) return false;

  const uint64_t from = firsts[firsts.size() - static_cast<size_t>(keep)];
  std::string tail(static_cast<size_t>(size - from), '\0');
  for (size_t done = 0; done < tail.size();) {
    const ssize_t n = ::pread(file.fd, tail.data() + done, tail.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return utils::Fail(utils::Error::FromErrno("read " + path.string(), n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  VELK_TRY(utils::WriteFileAtomic(path, tail, 0644));
  return true;
}

EventsFile::~EventsFile() { CloseLocked(); }

void EventsFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

utils::Result<void> EventsFile::Append(std::string_view lines, Folder folder) {
  std::lock_guard lock(mu_);
  if (folder == Folder::kRemade) CloseLocked();
  if (fd_ >= 0 && folder == Folder::kMaybeGone) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) CloseLocked();
  }
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return utils::Fail(utils::Error::FromErrno("open " + path_, errno));
  }
  return utils::AppendToFd(fd_, lines, path_);
}

utils::Result<bool> EventsFile::CutTo(int64_t keep) {
  std::lock_guard lock(mu_);
  auto cut = CutEventsFile(path_, keep);
  // The file at the path is another one now.
  if (cut && *cut) CloseLocked();
  return cut;
}

utils::Result<void> EventsFile::Remove() {
  std::lock_guard lock(mu_);
  CloseLocked();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return utils::Fail(utils::Error::FromErrno("remove " + path_, errno));
  return {};
}

std::shared_ptr<EventsFile> EventsFiles::Get(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(path); it != files_.end())
    if (auto file = it->second.lock()) return file;
  // The ids of one process are few at a time; gone owners leave with the
  // next new one.
  std::erase_if(files_, [](const auto& e) { return e.second.expired(); });
  auto file = std::make_shared<EventsFile>(path);
  files_[path] = file;
  return file;
}

}  // namespace mcp
