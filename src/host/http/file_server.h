// Serving a file as the answer, the way media players need it: byte ranges
// (206 with Content-Range), Last-Modified with conditional requests, and
// the content type by extension or by the first bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/http/handler_func.h"
#include "utils/error.h"

namespace host {

// A file opened for serving and its status, both from one descriptor, so
// what is measured is what is sent. Opening never blocks, so a FIFO can't
// hold the caller.
struct ServableFile {
  std::shared_ptr<OpenFile> file;
  struct stat st {};
  std::uint64_t Size() const { return static_cast<std::uint64_t>(st.st_size); }
  // The content type detected from the first bytes.
  std::string SniffType() const;
};
// The open error as it is (NotExist for a missing file); Invalid with
// "Path is a directory, not a file" or "Path is not a regular file".
utils::Result<ServableFile> OpenRegularFile(const std::filesystem::path& path);

// Answers `r` with the file at `path`: 404 when it is missing or a
// folder, 403 when it cannot be read. The caller decides which paths may
// be served.
void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path);

// Applies the request's Range (and If-Range against `mtime`, seconds; 0
// for none) to a body of `size` bytes: one range narrows `offset`/`length`
// and writes 206; several leave the whole body. Returns false when it has
// answered 416 itself.
bool ApplyByteRange(ResponseWriter& w, const Request& r, std::uint64_t size, long long mtime, std::uint64_t& offset,
                    std::uint64_t& length);

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the epoch;
// parsing gives -1 for text that is not in that form.
std::string HTTPDate(long long unix_seconds);
long long ParseHTTPDate(std::string_view text);

}  // namespace host
