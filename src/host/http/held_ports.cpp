/*
 * Words the warning about a port held by another account, naming the account through the system's
 * user database.
 */
#include "host/http/held_ports.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "utils/format.h"

namespace host {

std::string AccountName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A uid without an entry also returns 0 but leaves `found` null, so both are tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  return utils::Format("uid %d", uid);
}

std::string HeldPortWarning(const HeldPort& held) {
  const std::string name = AccountName(held.uid);
  // The fallback name already holds the number; this avoids "uid 70, uid 70".
  const std::string who =
      name.starts_with("uid ") ? name : utils::Format("%s, uid %d", name, static_cast<long>(held.uid));
  return utils::Format(
      "Warning: [::1]:%d is held by another account (%s): addresses that name localhost:%d may reach it instead of "
      "VELK Agent, which serves on 127.0.0.1:%d",
      held.port, who, held.port, held.port);
}

}  // namespace host
