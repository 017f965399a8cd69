// The taken-over connection behind an UpgradeHandle. The socket is handed
// over as a bare descriptor so the hub can put it on its own I/O context;
// the server keeps no reference to it.
#pragma once

#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "host/http/upgrade_handle.h"

namespace host {

struct UpgradeConnection {
  UpgradeConnection() = default;
  UpgradeConnection(const UpgradeConnection&) = delete;
  UpgradeConnection& operator=(const UpgradeConnection&) = delete;
  ~UpgradeConnection() {
    if (fd >= 0) ::close(fd);
  }

  // Ownership of the descriptor passes to the caller. It may be in
  // non-blocking mode.
  int ReleaseSocket() {
    int f = fd;
    fd = -1;
    return f;
  }

  int fd = -1;  // connected TCP socket, closed with this object unless released
  boost::beast::http::request<boost::beast::http::string_body> request;  // the upgrade request
  boost::beast::flat_buffer buffer;                                      // bytes the client sent after the request
};

}  // namespace host
