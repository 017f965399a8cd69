/*
 * Turns a request path into a file below the pages folder and returns its bytes, with Invalid for
 * a refused path and NotExist for a missing page.
 */
#include "host/system/testpage_service.h"

#include <sys/stat.h>

#include "core/i18n/i18n.h"
#include "utils/fs.h"

namespace service {
namespace fs = std::filesystem;

utils::Result<std::string> TestPageService::GetTestPage(std::string_view path) const {
  if (path.empty() || path == "/") path = "index.html";
  // Two dots in a row are refused anywhere, even in a name such as "a..b".
  if (path.find("..") != std::string_view::npos)
    return utils::Fail(i18n::T("testpage.invalidFilename"), utils::ErrorKind::Invalid);
  // "/docs//a.html/" becomes "docs/a.html". The leading slash must go, since joining an absolute
  // path to pagesDir would replace the folder.
  std::string clean = fs::path(path).lexically_normal().generic_string();
  while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean.empty() || clean == ".") clean = "index.html";

  fs::path full = pagesDir / clean;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0)
    return utils::Fail(i18n::T("testpage.pageNotFound", clean), utils::ErrorKind::NotExist);
  // The folder is shared with the AI agents; a link they leave there must
  // not expose files elsewhere.
  if (!utils::IsWithin(pagesDir, full))
    return utils::Fail(i18n::T("testpage.invalidFilename"), utils::ErrorKind::Invalid);
  auto data = utils::ReadFile(full);
  if (!data)
    return utils::Fail(utils::Error::WithCause(i18n::T("testpage.readFailed", data.error()), data.error()));
  return std::move(*data);
}

}  // namespace service
