// The listening sockets of the fixed ports, which the supervisor opens once
// and hands to every child it starts: a crash, a kill or a restart of the
// child never frees a port another account could take in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "host/http/loopback_sockets.h"
#include "utils/error.h"

namespace host {

struct FixedPortOptions {
  // How long a port blocked only by connections another program closed
  // (TIME-WAIT) is waited for: the kernel keeps them for a minute.
  std::chrono::milliseconds closed_wait{65'000};
  std::chrono::milliseconds poll{250};
  // Said once for a port that is waited for.
  std::function<void(const std::string& line)> say;
  // Called at each poll while waiting.
  std::function<void()> waiting;
};

// 127.0.0.1 and, where the machine has IPv6, [::1] on `port`. A port that
// only closed connections block is waited for, as said above; anything
// else that holds it fails the start at once. The error names what holds
// the port (WithPortHolders) and carries the port as data.
utils::Result<LoopbackSockets> OpenFixedPort(std::uint16_t port, const FixedPortOptions& opts = {});

}  // namespace host
