// A terminal client for the tests: speaks the binary packet protocol over a
// real WebSocket, the way the UI's terminal panel does, and plain HTTP for
// the server's other routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/protocol/packet.h"
#include "utils/error.h"

namespace termtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  std::string body;
  HeaderList headers;
  std::string Header(std::string_view name) const;
};

HttpAnswer HttpDo(std::uint16_t port, const std::string& method, const std::string& target,
                  const HeaderList& headers = {});

class TermClient {
 public:
  TermClient();
  ~TermClient();
  TermClient(const TermClient&) = delete;
  TermClient& operator=(const TermClient&) = delete;

  // A refused handshake fails; HandshakeStatus then tells the answer.
  utils::Result<void> Connect(std::uint16_t port, const std::string& target, const HeaderList& headers = {});
  int HandshakeStatus() const;

  void SendRaw(std::string bytes);
  void SendData(std::string_view text) { SendRaw(protocol::Encoder{}.EncodeData(text)); }
  void SendResize(int cols, int rows);

  // The next frame from the server, decoded.
  std::optional<protocol::Packet> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Collects data frames until their text holds `needle` `count` times;
  // the text so far.
  std::optional<std::string> WaitOutput(std::string_view needle,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5), int count = 1);
  // The text of the next error frame, skipping data frames.
  std::optional<std::string> WaitError(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // While paused nothing is read, so server pings go unanswered.
  void PauseReading();
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int CloseCode() const;
  std::string CloseReason() const;
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace termtest
