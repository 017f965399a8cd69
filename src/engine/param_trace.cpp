#include "engine/param_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/store/run_files.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/secret_shapes.h"
#include "utils/text.h"
#include "utils/time.h"

namespace engine {

namespace {

bool AllowedNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// Infinities and NaN have no JSON form.
bool Encodable(const utils::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!Encodable(e)) return false;
  return true;
}

std::string FormatForLog(const utils::Json& v, size_t limit) {
  std::string text = Encodable(v) ? utils::DumpJson(utils::SortedKeys(v)) : utils::ValueText(v);
  // Masked before the cut, which could leave a secret too short to be
  // seen; a state may be megabytes, so only a little past the cut is.
  const bool cut = text.size() > limit;
  std::string masked = utils::MaskSecrets(std::string_view(text).substr(0, limit + 1024));
  if (cut && masked.size() <= limit) return masked + "...(truncated)";
  return TruncateString(std::move(masked), limit);
}

}  // namespace

std::string SanitizeFilenamePart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (AllowedNameChar(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    size_t n = Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? "unknown" : out;
}

std::string TruncateString(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  s.resize(limit);
  return s + "...(truncated)";
}

std::string FormatStateForLog(const utils::Json& state) { return FormatForLog(state, 2000); }

std::string FormatValueForLog(const utils::Json& value) { return FormatForLog(value, 240); }

std::vector<std::string> SortedStateKeys(const utils::Json& state) {
  std::vector<std::string> keys;
  if (!state.is_object()) return keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> SortedMappingPairs(const std::map<std::string, std::string>& mapping) {
  std::vector<std::string> out;
  for (const auto& [target, source] : mapping) out.push_back(target + "<=" + source);
  return out;
}

ParamTrace::ParamTrace(std::filesystem::path dir, std::function<int64_t()> runs_kept)
    : dir_(std::move(dir)), runs_kept_(runs_kept ? std::move(runs_kept) : store::RunsKeptPerTask) {}

std::filesystem::path ParamTrace::DefaultDir() { return utils::TempDir() / "rpa-workflow-param-traces"; }

std::filesystem::path ParamTrace::FilePath(std::string_view workflow_id, std::string_view root_run_id) const {
  if (utils::IsBlank(workflow_id) || utils::IsBlank(root_run_id)) return {};
  // Sanitised parts hold no separator, and the joined name is never "." or
  // "..", so any id gives one file inside the folder.
  return dir_ / (SanitizeFilenamePart(workflow_id) + "__" + SanitizeFilenamePart(root_run_id) + ".log");
}

// The folder sits in a shared temporary folder: it must be a real folder of
// ours that nobody else can read, since traces carry run data.
bool ParamTrace::EnsureDirLocked() {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    utils::Logf("[Workflow] ⚠️ Failed to create param trace dir: %v",
                utils::Error::FromErrno("mkdir " + dir_.string(), errno));
    return false;
  }
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) {
    utils::Logf("[Workflow] ⚠️ Failed to create param trace dir: %v",
                utils::Error::FromErrno("lstat " + dir_.string(), errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    utils::Logf("[Workflow] ⚠️ Failed to create param trace dir: %v",
                utils::Format("%s is not a folder owned by this user", dir_.string()));
    return false;
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(dir_.c_str(), 0700) != 0) {
    utils::Logf("[Workflow] ⚠️ Failed to create param trace dir: %v",
                utils::Error::FromErrno("chmod " + dir_.string(), errno));
    return false;
  }
  return true;
}

namespace {

// Opens without following a link and only a regular file of ours.
int OpenTraceFile(const std::filesystem::path& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path ParamTrace::Init(std::string_view workflow_id, std::string_view root_run_id) {
  auto path = FilePath(workflow_id, root_run_id);
  if (path.empty()) return {};
  // Read before the lock: the setting may wait for the database.
  const int64_t keep = runs_kept_();
  std::lock_guard lock(mu_);
  if (!EnsureDirLocked()) return {};
  int fd = OpenTraceFile(path, O_TRUNC);
  if (fd < 0) {
    utils::Logf("[Workflow] ⚠️ Failed to initialize param trace file %s: %v", path.string(),
                utils::Error::FromErrno("open " + path.string(), errno));
    return {};
  }
  std::string header =
      utils::Format("# Workflow Parameter Transfer Trace\nworkflowId=%s\nrootRunId=%s\nstartedAt=%s\n\n", workflow_id,
                    root_run_id, utils::Time::Now().Format());
  bool ok = WriteAll(fd, header);
  int err = errno;
  ::close(fd);
  if (!ok) {
    utils::Logf("[Workflow] ⚠️ Failed to initialize param trace file %s: %v", path.string(),
                utils::Error::FromErrno("write " + path.string(), err));
    return {};
  }
  // "<workflow>__<root>.log": a root run id is letters and digits, so a
  // name of another workflow whose id begins like this one's has a second
  // "__" after the prefix.
  const std::string prefix = SanitizeFilenamePart(workflow_id) + "__";
  store::PruneRuns(
      dir_, keep,
      [&](std::string_view name) -> std::string_view {
        if (!name.starts_with(prefix) || !name.ends_with(".log")) return {};
        const std::string_view root = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        return root.empty() || root.find("__") != std::string_view::npos ? std::string_view() : name;
      },
      "parameter trace files");
  return path;
}

void ParamTrace::Append(std::string_view workflow_id, std::string_view root_run_id, std::string_view text) {
  auto path = FilePath(workflow_id, root_run_id);
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  if (!EnsureDirLocked()) return;
  int fd = OpenTraceFile(path, O_APPEND);
  if (fd < 0) {
    utils::Logf("[Workflow] ⚠️ Failed to open param trace file %s: %v", path.string(),
                utils::Error::FromErrno("open " + path.string(), errno));
    return;
  }
  std::string line = utils::Time::Now().Format() + " " + utils::MaskSecrets(text) + "\n";
  if (!WriteAll(fd, line))
    utils::Logf("[Workflow] ⚠️ Failed to append param trace file %s: %v", path.string(),
                utils::Error::FromErrno("write " + path.string(), errno));
  ::close(fd);
}

}  // namespace engine
