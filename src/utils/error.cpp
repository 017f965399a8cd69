/*
 * Builds errors that hold their full text and a shared, immutable copy of the error they wrap, and
 * answers questions by walking that chain inward. Wrapping leaves the wrapper's own kind, errno
 * and port at their defaults, so the readers fall through to the cause's values. Because the cause
 * is copied, it may go away before its wrapper does.
 */
#include "utils/error.h"

#include <cerrno>
#include <cstring>

namespace utils {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Three codes map to a kind; others stay kOther, with the number still kept for Errno().
Error Error::FromErrno(std::string_view context, int err) {
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotExist;
  if (err == EEXIST) kind = ErrorKind::kExist;
  if (err == ETIMEDOUT) kind = ErrorKind::kTimeout;
  std::string text = std::strerror(err);
  // Lower-case first letter, as the rest of our messages are.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  Error e(context.empty() ? text : std::string(context) + ": " + text, kind);
  e.errno_ = err;
  return e;
}

Error Error::ListenFailure(std::string message, std::uint16_t port, int err) {
  Error e(std::move(message));
  e.errno_ = err;
  e.listen_port_ = port;
  return e;
}

// The outermost kind other than kOther wins, so a wrapper with its own kind hides its cause's.
ErrorKind Error::Kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  return ErrorKind::kOther;
}

int Error::Errno() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->errno_ != 0) return e->errno_;
  return 0;
}

std::uint16_t Error::ListenPort() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->listen_port_ != 0) return e->listen_port_;
  return 0;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace utils
