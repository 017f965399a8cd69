// Who holds a local TCP port the program needs, for the message of a start
// that failed on it: the user learns which program to end, or what else
// keeps the port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utils/error.h"

namespace host {

// "port 6868 is held by another user (uid 65534)", or "(uid unknown)": the
// one sentence for a port of the program's that another account holds,
// wherever it is said.
std::string PortHeldByAnotherUser(std::uint16_t port, std::optional<uid_t> uid);

// "port 6868 is held by python3 (pid 4242)", or by another user (with the
// uid) when the listening socket is another account's; empty when nothing
// listens on the port.
std::string DescribePortHolder(std::uint16_t port);

// What keeps a port from being bound.
struct PortBlocker {
  enum class Kind {
    kNone,      // nothing the kernel lists
    kListener,  // a socket listens there
    kSocket,    // a connection bound to the port, not listening
    kTimeWait,  // only connections another program closed: the kernel
                // keeps them for a minute (TIME-WAIT), and a socket that
                // had no address reuse blocks every bind meanwhile
  };
  Kind kind = Kind::kNone;
  int time_wait = 0;     // kTimeWait: how many
  std::string sentence;  // names the holder or the cause; empty for kNone
};
PortBlocker FindPortBlocker(std::uint16_t port);

// A failed start's error with the sentence naming what holds the port of
// its failed listen (utils::Error::ListenPort); any other error unchanged.
utils::Error WithPortHolders(const utils::Error& err);

}  // namespace host
