// File helpers with the error texts and modes the rest of the system relies
// on. Writes that must not be lost go through WriteFileAtomic.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

namespace fs = std::filesystem;

// Whole file; a missing file gives an error of kind NotExist.
Result<std::string> ReadFile(const fs::path& path);
// The step of WriteFileAtomic that failed, for callers whose texts differ.
enum class AtomicWriteStep { kWrite, kRename };
// Writes through a temporary "<path>.tmp-<pid>-<n>-<random>" (fsynced), a
// rename and a sync of the folder, so a crash leaves either the old or the
// new content, and writers racing on one path each publish a whole file;
// the file gets `mode`. The first write of a path in a process removes the
// temporary files of that path that a process killed mid-write left.
Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644,
                             AtomicWriteStep* failed_step = nullptr);
// Older than this, a temporary file of WriteFileAtomic is nobody's.
inline constexpr std::chrono::seconds kAtomicWriteLeftoverAge{30};
// Removes WriteFileAtomic's temporary files of `path` that are at least
// `min_age` old; returns how many went.
size_t RemoveAtomicWriteLeftovers(const fs::path& path, std::chrono::seconds min_age = kAtomicWriteLeftoverAge);
// Makes a rename or link done in `dir` survive a crash.
Result<void> SyncDir(const fs::path& dir);
// Plain truncate-and-write with `mode` for new files; `failed_step`, when
// given, tells whether a failure was opening the file or writing it.
enum class WriteStep { kOpen, kWrite };
Result<void> WriteFile(const fs::path& path, std::string_view data, unsigned mode = 0644,
                       WriteStep* failed_step = nullptr);
// Appends `data` whole (short writes continue) to a file made with `mode`
// when missing, links not followed. On failure the file is cut back to its
// earlier length, so a half record never joins the next one; the caller is
// the file's only appender.
Result<void> AppendFile(const fs::path& path, std::string_view data, unsigned mode = 0644);
// AppendFile's write on a file the caller keeps open for appending.
Result<void> AppendToFd(int fd, std::string_view data, const std::string& name);
// mkdir -p with `mode` for the folders it creates.
Result<void> MakeDirs(const fs::path& path, unsigned mode = 0755);

// True when `id` can be used as one plain path element: not empty, not "."
// or "..", no "/" or "\", no control characters.
bool IsPlainPathElement(std::string_view id);
// Error "invalid <what>: <id>" unless IsPlainPathElement(id).
Result<void> CheckPathElement(std::string_view what, std::string_view id);
// The last element of a path in which both "/" and "\" separate elements,
// trailing separators ignored; empty when nothing is left.
std::string LastPathElement(std::string_view path);
// True when `path` resolves (symlinks followed) to `root` or inside it.
bool IsWithin(const fs::path& root, const fs::path& path);

// $TMPDIR, else /tmp.
fs::path TempDir();
// $<var> when absolute, else $HOME/<under_home>; empty without either.
fs::path XdgHome(const char* var, const fs::path& under_home);
// XdgHome("XDG_CONFIG_HOME", ".config").
fs::path ConfigHome();

// Files and folders this process creates from now on are its user's alone
// (umask 077). Called first thing in main; programs it starts get back the
// umask it was started with (StartUmask), so a shell or an agent behaves
// as the user set it.
void KeepNewFilesPrivate();
// The umask the process was started with; -1 before KeepNewFilesPrivate.
int StartUmask();
// `mode` less what the process umask takes off, for code that sets a mode
// explicitly (fchmod) on a file it creates.
unsigned CreationMode(unsigned mode);
// Takes group and other permissions off `p` itself; whether it changed.
// A path that is gone is left so.
Result<bool> MakePathPrivate(const fs::path& p);
// Takes group and other permissions off `dir` and everything under it
// (links are left alone, and what they point to); the number of entries
// changed.
Result<size_t> MakePrivate(const fs::path& dir);

}  // namespace utils
