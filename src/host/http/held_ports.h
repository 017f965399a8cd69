// A fixed loopback port whose IPv6 side ([::1]) another account already
// held when the program's listener was set up. Clients that name
// "localhost" reach that account there instead of the program, so the
// terminal and the UI tell the user which port and whose it is. Each
// listener says its own (Listener::HeldTwin); the start gathers them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace host {

struct HeldPort {
  std::uint16_t port = 0;
  uid_t uid = 0;
};

// The account's login name, else "uid <n>".
std::string AccountName(uid_t uid);
// "Warning: [::1]:6868 is held by another account (nobody, uid 65534): ..."
std::string HeldPortWarning(const HeldPort& held);

}  // namespace host
