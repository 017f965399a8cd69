/*
 * Makes a private copy of a browser extension's folder and writes a name and a token into its
 * placeholders. SyncPluginCopy drives it: it computes a key from the source files, name and token,
 * and keeps the existing copy if the key and the recorded file stamps still match. Otherwise it
 * deletes stamp and copy, copies the folder, fills in the placeholders and records the finished
 * files. The stamp file is the state kept between calls; it is removed first and saved last, so
 * that an interrupted run is followed by a rebuild.
 */
#include "browser/profile/plugin_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "browser/ws/ws_log.h"
#include "utils/file_stamp.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace browser {

using utils::Errorf;
using utils::Fail;
using utils::Result;
namespace fs = std::filesystem;

namespace {

// The copy contains the token, so group and others get no access. SyncPluginCopy also compares the
// copy's folder against this mode and rebuilds it on a difference.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

// Folders 0700 and files 0600 below `dir`; links are left alone.
Result<void> MakePrivate(const fs::path& dir) {
  std::error_code ec;
  // The link itself is examined, so a missing path or a link to a folder ends here with success
  // and nothing changed.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
  if (::chmod(dir.c_str(), kPrivateDir) != 0) return Fail(utils::Error::FromErrno("chmod " + dir.string(), errno));
  // Each folder gets its mode before the iterator steps into it, so one that lacked owner read or
  // search permission can still be walked. Links to folders are not entered.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    const mode_t mode = fs::is_directory(status) ? kPrivateDir : kPrivateFile;
    if (::chmod(it->path().c_str(), mode) != 0)
      return Fail(utils::Error::FromErrno("chmod " + it->path().string(), errno));
  }
  if (ec) return Fail(utils::Error(utils::Format("walk %s: %s", dir.string(), ec.message())));
  return {};
}

// write may take fewer bytes than asked: of 100 bytes it may accept 60, and the next round then
// sends the 40 from offset 60.
Result<void> WriteAll(int fd, std::string_view data, const fs::path& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(utils::Error::FromErrno("write " + path.string(), errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

// "contains either placeholder", the test for a copy still to configure.
bool HasPlaceholder(std::string_view text) {
  return text.find(kPluginNamePlaceholder) != std::string_view::npos ||
         text.find(kPluginTokenPlaceholder) != std::string_view::npos;
}

// These two files decide for the whole copy. One that can't be read counts as having no
// placeholder.
bool NeedsConfig(const fs::path& dir) {
  for (const char* file : {"manifest.json", "js/background.js"}) {
    auto text = utils::ReadFile(dir / file);
    if (text && HasPlaceholder(*text)) return true;
  }
  return false;
}

}  // namespace

std::string EscapeStringContent(std::string_view s) {
  const std::string valid = utils::ValidUtf8(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    // A value spelling a placeholder would be replaced again at the next
    // configuration; an escaped first letter reads the same.
    if (std::string_view(valid).substr(i).starts_with("VELK_DEFAULT_PLUGIN_")) {
      out += "\\u0056";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\'':
        out += "\\u0027";
        continue;
      // A raw backtick would end a JavaScript template literal, and a dollar sign before a brace
      // would begin an expression in one.
      case '`':
        out += "\\u0060";
        continue;
      case '$':
        out += "\\u0024";
        continue;
      case '<':
        out += "\\u003c";
        continue;  // no "</script>" in an inline script
      case '>':
        out += "\\u003e";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += utils::Format("\\u%04x", static_cast<int>(c));
      continue;
    }
    // U+2028 and U+2029 end a line inside older JavaScript string literals.
    if (c == 0xe2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(valid[i + 2]) == 0xa8 || static_cast<unsigned char>(valid[i + 2]) == 0xa9)) {
      // In UTF-8 the two are e2 80 a8 and e2 80 a9. Adding 2 here and 1 in the loop header steps
      // over all three bytes.
      out += static_cast<unsigned char>(valid[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Other bytes, including those of multi-byte characters, are kept as they are.
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Works in one pass from left to right and doesn't search inserted values again. With a name
// placeholder at 5 and a token placeholder at 20, the first round finds n = 5 and t = 20 and
// inserts the name; the second finds both at 20 and inserts the token.
std::string ReplacePlaceholders(std::string_view text, std::string_view name, std::string_view token) {
  const std::string esc_name = EscapeStringContent(name);
  const std::string esc_token = EscapeStringContent(token);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = text.find(kPluginNamePlaceholder, pos);
    size_t t = text.find(kPluginTokenPlaceholder, pos);
    if (n == std::string_view::npos && t == std::string_view::npos) break;
    // The token's placeholder starts with the name's; at the same place the
    // longer one is meant.
    const bool is_token = t != std::string_view::npos && (n == std::string_view::npos || t <= n);
    const size_t at = is_token ? t : n;
    out.append(text.substr(pos, at - pos));
    out.append(is_token ? esc_token : esc_name);
    pos = at + (is_token ? kPluginTokenPlaceholder.size() : kPluginNamePlaceholder.size());
  }
  // The rest after the last placeholder, or the whole text if there was none and pos is still 0.
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

Result<void> CopyPluginFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(utils::Error::FromErrno("open " + src.string(), errno));
  // O_NOFOLLOW refuses a link at the target, so the data can't land in the file it points to. The
  // mode applies just to a newly created file, which is why CopyPluginDir sets it again
  // afterwards.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
  if (out < 0) {
    // Saved before close can change errno.
    int err = errno;
    ::close(in);
    return Fail(utils::Error::FromErrno("open " + dst.string(), err));
  }
  Result<void> result;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(utils::Error::FromErrno("read " + src.string(), errno));
      break;
    }
    if (n == 0) break;
    result = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), dst);
    if (!result) break;
  }
  ::close(in);
  // close can report a write error that came late, so it counts as a failed copy, but it must not
  // replace an earlier error.
  if (::close(out) != 0 && result) result = Fail(utils::Error::FromErrno("close " + dst.string(), errno));
  return result;
}

// Copies a tree by calling itself for each subfolder. It stops at the first error and leaves what
// was copied so far; SyncPluginCopy clears that away.
Result<void> CopyPluginDir(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  // stat follows links, so src may itself be a link to a folder; entries below it are examined
  // with lstat.
  if (::stat(src.c_str(), &st) != 0) return Fail(utils::Error::FromErrno("stat " + src.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(utils::Format("copy %s: not a directory", src.string()));
  VELK_TRY(utils::MakeDirs(dst, kPrivateDir));
  // Sets the exact mode whatever the umask or an already existing folder had.
  if (::chmod(dst.c_str(), kPrivateDir) != 0) return Fail(utils::Error::FromErrno("chmod " + dst.string(), errno));

  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Fail(utils::Error(utils::Format("read dir %s: %s", src.string(), ec.message())));
  // Directory order is not defined; sorting makes each run copy, and fail, in the same order.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  for (const auto& entry : entries) {
    struct stat est {};
    if (::lstat(entry.c_str(), &est) != 0) return Fail(utils::Error::FromErrno("lstat " + entry.string(), errno));
    const fs::path target = dst / entry.filename();
    if (S_ISDIR(est.st_mode)) {
      VELK_TRY(CopyPluginDir(entry, target));
    } else if (S_ISREG(est.st_mode)) {
      VELK_TRY(CopyPluginFile(entry, target));
      if (::chmod(target.c_str(), kPrivateFile) != 0)
        return Fail(utils::Error::FromErrno("chmod " + target.string(), errno));
    }
    // Links and special files are no part of an extension.
  }
  return {};
}

Result<void> ReplacePluginConfig(const fs::path& dir, std::string_view name, std::string_view token) {
  // An empty token would lock the extension out for good: its copy keeps
  // what it has until a token is known.
  if (token.empty()) return Fail("no plugin token to write into the extension");
  // Comes before the token is written, and also runs when there is nothing left to configure.
  VELK_TRY(MakePrivate(dir));
  if (!NeedsConfig(dir)) return {};

  const fs::path manifest = dir / "manifest.json";
  // A manifest that can't be read or written doesn't keep the scripts from being configured, while
  // a failure on a script ends the call.
  if (auto text = utils::ReadFile(manifest)) {
    std::string replaced = ReplacePlaceholders(*text, name, token);
    if (replaced != *text) {
      if (auto w = utils::WriteFileAtomic(manifest, replaced, kPrivateFile); !w)
        WSLog("[BrowserService] Failed to write %s: %v", manifest.string(), w.error());
    }
  }

  const fs::path js = dir / "js";
  std::error_code ec;
  // The list is completed before the first file is replaced, so the walk doesn't run over a folder
  // that is changing.
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(js, ec);
  // A copy without a js folder ends here with an error.
  if (ec) return Fail(utils::Error(utils::Format("walk %s: %s", js.string(), ec.message())));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(utils::Error(utils::Format("walk %s: %s", js.string(), ec.message())));
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().filename().string().ends_with(".js"))
      files.push_back(it->path());
  }
  // A failed increment makes the iterator equal to end, so the loop can finish on an error and ec
  // must be looked at once more.
  if (ec) return Fail(utils::Error(utils::Format("walk %s: %s", js.string(), ec.message())));

  for (const auto& file : files) {
    auto text = utils::ReadFile(file);
    if (!text) return Fail(Errorf("failed to read file %s: %w", file.string(), text.error()));
    std::string replaced = ReplacePlaceholders(*text, name, token);
    // Files without a placeholder are not rewritten.
    if (replaced == *text) continue;
    if (auto w = utils::WriteFileAtomic(file, replaced, kPrivateFile); !w)
      return Fail(Errorf("failed to write file %s: %w", file.string(), w.error()));
  }
  return {};
}

namespace {

// The regular files below `dir` as relative names, links skipped.
Result<std::vector<std::string>> ListFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(status)) names.push_back(it->path().lexically_relative(dir).string());
  }
  if (ec) return Fail(utils::Error(utils::Format("walk %s: %s", dir.string(), ec.message())));
  // Sorted so that SourceKey builds the same listing whatever order the folder is read in.
  std::sort(names.begin(), names.end());
  return names;
}

// What the copy is made from: each source file's name and stat, the name
// and the token. Any rewrite of a source file changes its ctime.
Result<std::string> SourceKey(const fs::path& src, std::string_view name, std::string_view token) {
  VELK_ASSIGN_OR_RETURN(auto files, ListFiles(src));
  std::string listing;
  for (const auto& f : files) {
    struct stat st {};
    if (::lstat((src / f).c_str(), &st) != 0)
      return Fail(utils::Error::FromErrno("lstat " + (src / f).string(), errno));
    char buf[128];
    // Two signs or digits more would still fit: with nine-digit nanoseconds the line has at most
    // 105 characters, so n stays below the size of buf.
    int n = std::snprintf(buf, sizeof buf, " %lld %lld.%ld %lld.%ld %llu\n", static_cast<long long>(st.st_size),
                          static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                          static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
                          static_cast<unsigned long long>(st.st_ino));
    listing += f;
    listing.append(buf, static_cast<size_t>(n));
  }
  // Each hash is passed into the next, so the key depends on the listing, the name and the token.
  // The token itself doesn't appear in the key.
  const uint64_t h = utils::FileStamp::Hash(token, utils::FileStamp::Hash(name, utils::FileStamp::Hash(listing)));
  return std::to_string(h);
}

}  // namespace

Result<bool> SyncPluginCopy(const fs::path& src, const fs::path& dst, const fs::path& stamp_file, std::string_view name,
                            std::string_view token) {
  // Taken before copying: if a source file changes during the copy, the next call computes another
  // key and rebuilds.
  VELK_ASSIGN_OR_RETURN(std::string key, SourceKey(src, name, token));
  auto stamp = utils::FileStamp::Load(stamp_file);
  struct stat st {};
  // lstat makes a link in place of the folder fail the test, and the 07777 mask also compares the
  // set-id and sticky bits. The stamp is asked about the copied files last, after the cheaper
  // checks.
  if (stamp.Key() == key && ::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & 07777) == kPrivateDir && stamp.AllCurrent(dst))
    return false;

  // The stamp goes first: a copy cut short must not pass for a whole one.
  std::error_code ec;
  fs::remove(stamp_file, ec);
  fs::remove_all(dst, ec);
  if (ec) return Fail(Errorf("failed to clean plugin directory %s: %w", dst.string(), utils::Error(ec.message())));
  if (auto r = CopyPluginDir(src, dst); !r) {
    // A partial copy is removed so that it can't be loaded as an extension.
    fs::remove_all(dst, ec);
    return Fail(Errorf("failed to copy plugin to %s: %w", dst.string(), r.error()));
  }
  // Has to run before the files are recorded below, since it rewrites some of them and their
  // stamps would be out of date at once.
  VELK_TRY(ReplacePluginConfig(dst, name, token));
  stamp.Clear();
  stamp.SetKey(key);
  VELK_ASSIGN_OR_RETURN(auto copied, ListFiles(dst));
  for (const auto& f : copied) VELK_TRY(stamp.Record(f, dst / f, 0));
  // Saved as the last step: a failure before this leaves no stamp file, and the next call starts
  // over.
  VELK_TRY(stamp.Save());
  return true;
}

}  // namespace browser
