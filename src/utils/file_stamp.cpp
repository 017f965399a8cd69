/*
 * Keeps a text record of what lstat saw for each written file and compares it with the disk later.
 * Load parses a header line holding the key, then one line per file; Save writes the same layout
 * back. Changes only mark the object dirty, and nothing reaches the disk until Save. The field
 * order in Load and Save must stay the same, and a change of layout needs a new header so that old
 * records read as empty.
 */
#include "utils/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdio>

#include "utils/fs.h"

namespace utils {
namespace {

constexpr std::string_view kHeader = "file-stamp 1 ";

// Takes one number and the single space after it off the front of line. On failure line is left as
// it was.
bool ReadNumber(std::string_view& line, auto& out) {
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  if (ec != std::errc() || p == line.data() + line.size() || *p != ' ') return false;
  line.remove_prefix(static_cast<size_t>(p - line.data()) + 1);
  return true;
}

}  // namespace

uint64_t FileStamp::Hash(std::string_view data, uint64_t seed) {
  // FNV-1a over 8-byte words: a change detector, not a defence.
  uint64_t h = seed;
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, data.data() + i, 8);
    h = (h ^ w) * 1099511628211ull;
    // Multiplying carries bits only upwards; this shift brings high bits back down so they affect
    // the low ones too.
    h ^= h >> 29;
  }
  // The last 0 to 7 bytes go in singly: 20 bytes make two words and four single steps.
  for (; i < data.size(); ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  return (h ^ data.size()) * 1099511628211ull;
}

FileStamp FileStamp::Load(std::filesystem::path stamp_file) {
  FileStamp s;
  // Set before anything can fail, so even an empty result knows where to save.
  s.path_ = std::move(stamp_file);
  auto text = ReadFile(s.path_);
  if (!text) return s;
  std::string_view rest = *text;
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // a cut record reads as ended
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
  };
  auto head = next_line();
  if (!head || !head->starts_with(kHeader)) return s;
  s.key_ = std::string(head->substr(kHeader.size()));
  while (auto line = next_line()) {
    Entry e;
    unsigned mode = 0;
    std::string_view l = *line;
    // The name comes last and takes the rest of the line, so it may contain spaces. One bad line
    // drops the whole record, key included.
    if (!ReadNumber(l, e.hash) || !ReadNumber(l, e.size) || !ReadNumber(l, e.mtime_ns) || !ReadNumber(l, e.ctime_ns) ||
        !ReadNumber(l, e.ino) || !ReadNumber(l, mode) || l.empty()) {
      s.entries_.clear();
      s.key_.clear();
      return s;
    }
    e.mode = static_cast<mode_t>(mode);
    s.entries_[std::string(l)] = e;
  }
  return s;
}

void FileStamp::SetKey(std::string key) {
  // The key must fit on the header line. Replacing before comparing lets the same multi-line key
  // match its stored form and not mark the record dirty.
  for (char& c : key)
    if (c == '\n') c = ' ';
  if (key == key_) return;
  key_ = std::move(key);
  dirty_ = true;
}

void FileStamp::Clear() {
  if (entries_.empty()) return;
  entries_.clear();
  dirty_ = true;
}

bool FileStamp::Stat(const std::filesystem::path& file, Entry& out) {
  struct stat st {};
  // lstat does not follow links, so a symlink put in a file's place counts as changed. The hash in
  // out is left for the caller to fill.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.size = st.st_size;
  out.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  out.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  out.ino = st.st_ino;
  out.mode = st.st_mode & 07777;
  return true;
}

bool FileStamp::Current(const std::string& name, const std::filesystem::path& file, uint64_t hash) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.hash != hash) return false;
  Entry now;
  // With the hash copied in, the comparison turns on the lstat fields alone.
  now.hash = hash;
  return Stat(file, now) && now == it->second;
}

bool FileStamp::AllCurrent(const std::filesystem::path& root) const {
  for (const auto& [name, e] : entries_) {
    Entry now;
    now.hash = e.hash;
    if (!Stat(root / name, now) || !(now == e)) return false;
  }
  return true;
}

Result<void> FileStamp::Record(const std::string& name, const std::filesystem::path& file, uint64_t hash) {
  Entry e;
  e.hash = hash;
  // lstat can succeed on something that is not a regular file and leave errno at zero; EINVAL then
  // stands in.
  if (!Stat(file, e)) return Fail(Error::FromErrno("lstat " + file.string(), errno ? errno : EINVAL));
  auto& slot = entries_[name];
  if (!(slot == e)) {
    slot = e;
    dirty_ = true;
  }
  return {};
}

Result<void> FileStamp::Save() {
  if (!dirty_) return {};
  std::string text(kHeader);
  text += key_;
  text += '\n';
  // Five numbers of up to 20 characters, a mode of up to 10 and six spaces make 116, so the buffer
  // holds them; the name is appended separately.
  char buf[160];
  for (const auto& [name, e] : entries_) {
    int n = std::snprintf(buf, sizeof buf, "%llu %lld %lld %lld %llu %u ", static_cast<unsigned long long>(e.hash),
                          static_cast<long long>(e.size), static_cast<long long>(e.mtime_ns),
                          static_cast<long long>(e.ctime_ns), static_cast<unsigned long long>(e.ino),
                          static_cast<unsigned>(e.mode));
    text.append(buf, static_cast<size_t>(n));
    text += name;
    text += '\n';
  }
  // No fsync: a record lost in a crash only makes the next start write the
  // files once more.
  const std::filesystem::path tmp = path_.string() + ".tmp";
  VELK_TRY(WriteFile(tmp, text, 0600));
  // The rename swaps in the finished file in one step, so a reader sees the old record or the new
  // one. If it fails, dirty_ stays set and a later Save tries again.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return Fail(Error::FromErrno("rename " + tmp.string(), errno));
  dirty_ = false;
  return {};
}

}  // namespace utils
