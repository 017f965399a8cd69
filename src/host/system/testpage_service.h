// Reads the pages of the work folder that the local server shows at "/"
// (the Markdown viewer and whatever the AI agents write there).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace service {

class TestPageService {
 public:
  explicit TestPageService(std::filesystem::path pages_dir) : pagesDir(std::move(pages_dir)) {}

  const std::filesystem::path& GetPagesDir() const { return pagesDir; }
  // `path` is relative to the work folder; "" and "/" mean index.html. A
  // path with "..", or one that leads outside the folder through a link,
  // is refused.
  utils::Result<std::string> GetTestPage(std::string_view path) const;

 private:
  std::filesystem::path pagesDir;
};

}  // namespace service
