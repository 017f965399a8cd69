// Serves the embedded web UI (the frontend/dist tree) over plain HTTP on
// 127.0.0.1:9345, so that an ordinary browser tab, such as the pages the
// browser extension opens, can show the same UI as the window. The child
// process starts it before anything else and stops it last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <thread>

#include "host/embed/file_tree.h"
#include "host/http/handler_func.h"
#include "host/http/held_ports.h"
#include "utils/error.h"

namespace host {
class Listener;
class ServerEngine;
}  // namespace host

namespace desktop {

inline constexpr std::uint16_t kAssetServerPort = 9345;

// The port of the terminal server, 0 while it does not listen yet.
using TerminalPortSource = std::function<std::uint16_t()>;

// The content-security policy of the UI's pages: connections only to the
// program's own ports (the API's, the assets', and the terminal server's
// when `terminal_port` is not 0), images also from https.
std::string UIContentSecurityPolicy(std::uint16_t terminal_port);

class AssetServer {
 public:
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Listens on 127.0.0.1:<port> (0 picks a free port). A second call while
  // running does nothing. A taken port fails with "listen on :<port>: ...".
  utils::Result<void> Start(std::uint16_t port = kAssetServerPort);
  // Graceful, waiting up to `drain` for requests in progress; stopping a
  // server that is not running does nothing.
  utils::Result<void> Stop(std::chrono::milliseconds drain = std::chrono::seconds(3));
  // The port listened on; 0 when stopped.
  std::uint16_t Port() const;
  // The port's [::1] side, when another account held it at the start.
  std::optional<host::HeldPort> HeldTwin() const;

  // Where the pages' policy learns the terminal server's port, which is
  // picked at start-up. Set before Start; without it no terminal port is
  // allowed.
  void SetTerminalPortSource(TerminalPortSource source);

  // The file server itself, for tests that need no socket.
  void ServeHTTP(host::ResponseWriter& w, const host::Request& r) const;

 private:
  friend utils::Result<std::unique_ptr<AssetServer>> NewAssetServer(const embed::FileTree& embedded);
  explicit AssetServer(embed::FileTree files);

  std::string PagePolicy() const;

  const embed::FileTree files_;
  TerminalPortSource terminal_port_;
  mutable std::mutex mu_;  // over the fields below
  std::unique_ptr<host::ServerEngine> engine_;
  std::shared_ptr<host::Listener> listener_;
  std::thread serve_;
};

// Takes the frontend/dist sub-tree of the embedded files; fails with
// "create frontend asset sub-fs: ..." when it is missing.
utils::Result<std::unique_ptr<AssetServer>> NewAssetServer(const embed::FileTree& embedded);

}  // namespace desktop
