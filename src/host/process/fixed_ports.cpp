/*
 * Retries opening a port until it succeeds, meets an error that waiting won't cure, or runs out of
 * time.
 */
#include "host/process/fixed_ports.h"

#include <cerrno>
#include <thread>

#include "host/process/port_holder.h"
#include "utils/format.h"

namespace host {

utils::Result<LoopbackSockets> OpenFixedPort(std::uint16_t port, const FixedPortOptions& opts) {
  const auto deadline = std::chrono::steady_clock::now() + opts.closed_wait;
  bool said = false;
  for (;;) {
    auto sockets = OpenLoopbackSockets(port);
    if (sockets) return sockets;
    if (sockets.error().Errno() != EADDRINUSE) return utils::Fail(sockets.error());
    const PortBlocker blocker = FindPortBlocker(port);
    // Tested only after a failed attempt, so even a zero closed_wait gets one try; the defaults
    // allow roughly 260 polls (65,000 / 250 ms).
    if (blocker.kind != PortBlocker::Kind::kTimeWait || std::chrono::steady_clock::now() >= deadline)
      return utils::Fail(WithPortHolders(sockets.error()));
    if (!said && opts.say)
      opts.say(utils::Format(
          "Port %d is blocked by %d connection%s that another program closed without letting the port be reused; "
          "waiting up to a minute for the system to release %s",
          port, blocker.time_wait, blocker.time_wait == 1 ? "" : "s", blocker.time_wait == 1 ? "it" : "them"));
    said = true;
    // Runs on the calling thread before the sleep, so a slow callback stretches the poll interval.
    if (opts.waiting) opts.waiting();
    std::this_thread::sleep_for(opts.poll);
  }
}

}  // namespace host
