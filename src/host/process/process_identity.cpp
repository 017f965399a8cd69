/*
 * Decides whether a process runs a given program by comparing its image path from /proc with the
 * expected one. SameExecutablePath brings both paths into one form first. A link that can't be
 * read comes back as an error, not as "no match", so RecoverUnhealthyPrimary can tell a process
 * that is gone from one that runs something else.
 */
#include "host/process/process_identity.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "utils/format.h"

namespace host {

namespace fs = std::filesystem;

utils::Result<std::string> ProcessExecutablePath(pid_t pid) {
  if (pid <= 0) return utils::Fail(utils::Format("invalid process id %d", pid), utils::ErrorKind::kInvalid);
  std::string link = utils::Format("/proc/%d/exe", pid);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    int err = errno;
    // ENOENT: gone or a zombie; ESRCH: ended while we looked.
    if (err == ESRCH) err = ENOENT;
    return utils::Fail(utils::Error::FromErrno("readlink " + link, err));
  }
  // readlink adds no terminating zero; its result is the only length.
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an image that was replaced (an update) this way.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app/host (deleted)" becomes "/opt/app/host", so an instance started before an update
  // still matches.
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

namespace {

std::string CanonicalPath(const std::string& path) {
  if (path.empty()) return path;
  fs::path p = path;
  std::error_code ec;
  // Fails for a file that no longer exists. The path is then only made absolute and cleaned,
  // without resolving links.
  if (fs::path resolved = fs::canonical(p, ec); !ec && !resolved.empty()) p = resolved;
  if (fs::path abs = fs::absolute(p, ec); !ec && !abs.empty()) p = abs;
  return p.lexically_normal().string();
}

}  // namespace

bool SameExecutablePath(const std::string& a, const std::string& b) { return CanonicalPath(a) == CanonicalPath(b); }

utils::Result<bool> ProcessMatchesExecutable(pid_t pid, const std::string& executable_path) {
  VELK_ASSIGN_OR_RETURN(std::string image, ProcessExecutablePath(pid));
  return SameExecutablePath(image, executable_path);
}

}  // namespace host
