// A WebSocket client for tests: connects to the local server's "/ws" the
// way a browser extension or the UI does, sends text messages and collects
// what the server sends, in order. It can stop reading so that the
// server's send queue backs up, as a stalled peer's would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace testsupport {

// The origin the browser gives the UI's page; a connection named as the UI
// from anywhere else is an extension's.
inline constexpr const char* kUIOrigin = "http://127.0.0.1:9345";

struct WSDialOptions {
  std::string token;          // query parameter "token" when not empty
  std::string name;           // query parameter "name" when not empty
  std::string client_id;      // query parameter "clientId" when not empty
  std::string authorization;  // "Authorization" header when not empty
  std::string origin;         // "Origin" header when not empty, as a browser page sends
  int receive_buffer = 0;     // SO_RCVBUF before connecting; 0 keeps the system's
  // Reads the socket only while fewer messages than this wait to be taken,
  // so that a slow taker leaves the rest with the server, as a slow page
  // does; 0 reads all that comes.
  size_t max_pending = 0;
};

class WSTestClient {
 public:
  WSTestClient();
  // Drops the connection without a close frame.
  ~WSTestClient();
  WSTestClient(const WSTestClient&) = delete;
  WSTestClient& operator=(const WSTestClient&) = delete;

  // Connects to ws://127.0.0.1:<port><path>. A refused handshake fails;
  // HandshakeStatus and HandshakeBody then tell the server's answer.
  utils::Result<void> Connect(uint16_t port, const WSDialOptions& options, std::string_view path = "/ws");
  int HandshakeStatus() const;
  std::string HandshakeBody() const;

  utils::Result<void> Send(std::string text);
  // The next message from the server, waiting up to `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Skips messages until one whose "type" is `type`.
  std::optional<utils::Json> ReceiveType(std::string_view type,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Messages received and not yet taken.
  size_t Pending() const;
  // Messages given to Send and not yet written to the socket.
  size_t Unsent() const;

  // Stops reading from the socket once the read already waiting has got
  // its message; from then on pings go unanswered and the server's
  // queue backs up.
  void PauseReading();
  void ResumeReading();

  // True once the connection has ended (the server dropped it or a close
  // handshake finished), waiting up to `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ping frames seen from the server.
  int PingsReceived() const;
  // The close code the server sent, 0 when none.
  int CloseCode() const;

  // Sends a close frame and waits briefly for the server's answer.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
