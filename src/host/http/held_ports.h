// The fixed loopback ports whose IPv6 side ([::1]) another account already
// held when the program started. Clients that name "localhost" reach that
// account there instead of the program, so the terminal and the UI tell
// the user which port and whose it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct HeldPort {
  std::uint16_t port = 0;
  uid_t uid = 0;
};

void NoteHeldPort(HeldPort held);
// In the order noted, each port once.
std::vector<HeldPort> HeldPorts();

// The account's login name, else "uid <n>".
std::string AccountName(uid_t uid);
// "Warning: [::1]:6868 is held by another account (nobody, uid 65534): ..."
std::string HeldPortWarning(const HeldPort& held);

}  // namespace host
