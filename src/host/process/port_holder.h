// Who holds a local TCP port the program needs, for the message of a start
// that failed on it: the user learns which program to end.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace host {

// "port 6868 is held by python3 (pid 4242)", or by another user (with the
// uid) when the listening socket is another account's; empty when nothing
// listens on the port.
std::string DescribePortHolder(std::uint16_t port);

// A failed start's error with a sentence naming the holder of each fixed
// port its text says was taken; any other error unchanged.
utils::Error WithPortHolders(const utils::Error& err);

}  // namespace host
