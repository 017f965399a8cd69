// The answer a handler builds: status, header fields and a body that is
// either bytes or a slice of an open file. The server sends it once the
// handler returns, so a handler may set fields in any order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/headers.h"
#include "host/http/upgrade_handle.h"
#include "utils/error.h"

namespace host {

// A file opened for reading; closed when the last holder lets go.
class OpenFile {
 public:
  static utils::Result<std::shared_ptr<OpenFile>> Open(const std::filesystem::path& path);
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes [offset, offset + length) of a file, sent as the body.
struct FileBody {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Bytes that outlive the answers sending them: an embedded file (no
// owner needed), or bytes that `owner` keeps alive. However many answers
// send them at once, they are never copied.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view data;
};

class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // The first status set wins, as does an implicit 200 from Write.
  void WriteHeader(int status);
  void Write(std::string_view data);
  // As Write, taking the text: the first write of a large body is not
  // copied.
  void WriteOwned(std::string data);
  // The body comes from the file instead of written bytes.
  void SendFile(FileBody body);
  // The body is these bytes, sent from where they are.
  void SendShared(SharedBytes body);

  // Hands the connection to the caller (a WebSocket upgrade); the server
  // then sends nothing. Empty when the connection cannot be taken.
  UpgradeHandle TakeConnection();

  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // The written body, leaving the writer's empty.
  std::string TakeBody() { return std::move(body_); }
  const std::optional<FileBody>& File() const { return file_; }
  const std::optional<SharedBytes>& Shared() const { return shared_; }
  // The body's bytes, written or shared (not a file's).
  std::string_view Bytes() const { return shared_ ? shared_->data : std::string_view(body_); }
  bool Taken() const { return taken_; }

  // Installed by the server for the connection the request came on.
  void SetConnectionTaker(std::function<UpgradeHandle()> taker) { taker_ = std::move(taker); }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::optional<FileBody> file_;
  std::optional<SharedBytes> shared_;
  std::function<UpgradeHandle()> taker_;
  bool taken_ = false;
};

// A plain-text failure: the message and a line break, with the status.
void HTTPError(ResponseWriter& w, std::string_view message, int status);

}  // namespace host
