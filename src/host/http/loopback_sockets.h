// The listening sockets of the program's loopback ports, opened without
// the HTTP engine so the supervisor can hold them: it opens the fixed ports
// once and hands them to every child it starts (their descriptors named in
// VELK_LISTEN_FDS), so a child's crash or restart never frees a port. A
// child started without them opens its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace host {

inline constexpr const char* kListenFdsEnvVar = "VELK_LISTEN_FDS";

// A descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.Release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The caller closes it from now on.
  int Release();

 private:
  int fd_ = -1;
};

// What became of a port's [::1] side.
enum class TwinState {
  kBound,
  kNoIPv6,   // the machine has no IPv6 loopback
  kTaken,    // something else listens there
  kFailed,   // any other error, in twin_error
  kUnknown,  // handed over without it: why is not known here
};

struct LoopbackSockets {
  std::uint16_t port = 0;
  OwnedFd v4;  // 127.0.0.1
  OwnedFd v6;  // [::1]
  TwinState twin = TwinState::kUnknown;
  std::string twin_error;
};

// Binds and listens on 127.0.0.1:`port` (0 picks a free one) and, where
// the machine has IPv6, on [::1] at the same port. Only 127.0.0.1 can fail
// it: "listen on :<port>: <step>: <cause>", with the port as data
// (utils::Error::ListenPort).
utils::Result<LoopbackSockets> OpenLoopbackSockets(std::uint16_t port);

// The supervisor's side: the value of VELK_LISTEN_FDS for descriptors that
// the child finds at `fds`.
std::string ListenFdsValue(const std::vector<int>& fds);

// The child's side, once, before it starts threads: takes over the sockets
// VELK_LISTEN_FDS names (each must be a listening TCP socket of this user
// on the loopback; others are left alone), marks them close-on-exec and
// removes the variable, so nothing the child starts sees either.
void AdoptHandedSockets();
// The handed sockets of `port`, once; none when the process got none.
std::optional<LoopbackSockets> TakeHandedSockets(std::uint16_t port);

}  // namespace host
