// A connection that a handler took over from the server, for a WebSocket
// upgrade. Only code built on Beast includes upgrade_connection.h, where the
// type is complete; everyone else passes the handle along unopened.
#pragma once

#include <memory>

namespace host {

struct UpgradeConnection;

struct UpgradeConnectionDeleter {
  void operator()(UpgradeConnection* c) const;
};

using UpgradeHandle = std::unique_ptr<UpgradeConnection, UpgradeConnectionDeleter>;

// The connected socket, still owned by the connection: for code that only
// writes plain bytes to it (event streams) and needs no Beast.
int UpgradeSocket(const UpgradeConnection& c);

}  // namespace host
