// Opens the pages of the work folder that the local server shows at "/"
// (the Markdown viewer and whatever the AI agents write there).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "host/http/file_server.h"
#include "utils/error.h"

namespace host {

class TestPageService {
 public:
  // Pages above this size are refused: the route is token-free.
  static constexpr std::uint64_t kDefaultMaxPageBytes = 256u << 20;

  explicit TestPageService(std::filesystem::path pages_dir, std::uint64_t max_page_bytes = kDefaultMaxPageBytes)
      : pages_dir_(std::move(pages_dir)), max_page_bytes_(max_page_bytes) {}

  enum class Refusal {
    kNotFound,     // missing, unreadable, outside the folder or a bad name
    kNotServable,  // a folder, a FIFO, a device: not a regular file
    kTooLarge,
    kLinked,  // a file with more than one name: it may be any file's
  };
  struct PageError {
    Refusal why;
    utils::Error error;
  };
  // `path` is relative to the work folder; "" and "/" mean index.html. A
  // path with "..", or one that leads outside the folder through a link,
  // is refused, and so is a file with more than one hard link, which may be
  // an agent's settings file under a harmless name. The page comes back
  // open, to be streamed.
  std::expected<ServableFile, PageError> OpenTestPage(std::string_view path) const;

 private:
  std::filesystem::path pages_dir_;
  std::uint64_t max_page_bytes_;
};

}  // namespace host
