/*
 * Collects a handler's answer in memory for the server to send later. Each way of giving a body
 * first settles the status at 200 unless one is set, so an error status must be set before any
 * body.
 */
#include "host/http/response_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace host {

utils::Result<std::shared_ptr<OpenFile>> OpenFile::Open(const std::filesystem::path& path) {
  // Non-blocking, so opening a FIFO returns at once; callers fstat and
  // serve regular files only, where the flag changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return utils::Fail(utils::Error::FromErrno("open " + path.string(), errno));
  return std::make_shared<OpenFile>(fd);
}

OpenFile::~OpenFile() {
  // A negative descriptor owns nothing, so there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::WriteOwned(std::string data) {
  WriteHeader(200);
  if (body_.empty())
    body_ = std::move(data);
  else
    body_.append(data);
}

void ResponseWriter::SendFile(FileBody body) {
  WriteHeader(200);
  // Bytes written so far are dropped, but the status they settled stays.
  body_.clear();
  file_ = std::move(body);
}

void ResponseWriter::SendShared(SharedBytes body) {
  WriteHeader(200);
  body_.clear();
  shared_ = std::move(body);
}

UpgradeHandle ResponseWriter::TakeConnection() {
  // The connection can be taken once; an empty handle leaves taken_ false, so the answer can still
  // be sent.
  if (!taker_ || taken_) return {};
  UpgradeHandle h = taker_();
  if (h) taken_ = true;
  return h;
}

void HTTPError(ResponseWriter& w, std::string_view message, int status) {
  // A length set for another body would not fit this message.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace host
