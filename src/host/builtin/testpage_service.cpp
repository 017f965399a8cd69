/*
 * Turns a requested page path into an open file or a refusal with its reason. The name is checked
 * first, then where it leads; link count and size are judged on the opened result, not on the
 * earlier stat.
 */
#include "host/builtin/testpage_service.h"

#include <sys/stat.h>

#include "core/i18n/i18n.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace host {
namespace fs = std::filesystem;

std::expected<ServableFile, TestPageService::PageError> TestPageService::OpenTestPage(std::string_view path) const {
  auto refuse = [](Refusal why, utils::Error e) { return std::unexpected(PageError{why, std::move(e)}); };
  if (path.empty() || path == "/") path = "index.html";
  // Two dots anywhere refuse the name, so "a..b.html" is refused as well.
  if (path.find("..") != std::string_view::npos)
    return refuse(Refusal::kNotFound, utils::Error(i18n::T("testpage.invalidFilename"), utils::ErrorKind::kInvalid));
  // Outer slashes must go, since joining an absolute path would replace pages_dir_ altogether:
  // "/docs//a.html/" becomes "docs/a.html".
  std::string clean = fs::path(path).lexically_normal().generic_string();
  while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean.empty() || clean == ".") clean = "index.html";

  fs::path full = pages_dir_ / clean;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0)
    return refuse(Refusal::kNotFound,
                  utils::Error(i18n::T("testpage.pageNotFound", clean), utils::ErrorKind::kNotExist));
  // The folder is shared with the AI agents; a link they leave there must
  // not expose files elsewhere.
  if (!utils::IsWithin(pages_dir_, full))
    return refuse(Refusal::kNotFound, utils::Error(i18n::T("testpage.invalidFilename"), utils::ErrorKind::kInvalid));
  auto opened = OpenRegularFile(full);
  // This case must come before the general failure below, which would report it as kNotFound.
  if (!opened && opened.error().Is(utils::ErrorKind::kInvalid)) return refuse(Refusal::kNotServable, opened.error());
  if (!opened)
    return refuse(Refusal::kNotFound,
                  utils::Error::WithCause(i18n::T("testpage.readFailed", opened.error()), opened.error()));
  // A hard link has no target path to resolve, so the folder check above can't notice it; only the
  // count shows it.
  if (opened->st.st_nlink > 1)
    return refuse(Refusal::kLinked, utils::Error(i18n::T("testpage.invalidFilename"), utils::ErrorKind::kInvalid));
  if (opened->Size() > max_page_bytes_)
    return refuse(Refusal::kTooLarge, utils::Error(utils::Format("File too large: %d bytes, the limit is %d",
                                                                 opened->Size(), max_page_bytes_)));
  return std::move(*opened);
}

}  // namespace host
