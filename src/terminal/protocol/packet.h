// The binary frame that every terminal WebSocket message carries, in both
// directions: a version byte, an opcode, a big-endian payload length and
// the payload. Stateless; any thread may encode and decode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace protocol {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxPayloadSize = 10 * 1024 * 1024;

enum OpCode : std::uint8_t {
  kOpData = 1,     // terminal bytes, both ways
  kOpResize = 2,   // {"cols", "rows"}, from the client
  kOpPing = 3,     // from the client
  kOpPong = 4,     // from the server, empty
  kOpError = 255,  // from the server, a message text
};

// The failure kinds; detailed errors wrap one of them so IsKind can tell
// which it is.
const utils::Error& ErrPacketTooShort();
const utils::Error& ErrInvalidVersion();
const utils::Error& ErrInvalidOpCode();
const utils::Error& ErrPayloadTooLarge();
const utils::Error& ErrInvalidResize();
bool IsKind(const utils::Error& err, const utils::Error& kind);

struct ResizePayload {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct Packet {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t op_code = 0;
  std::string payload;  // empty when the length is 0

  utils::Result<ResizePayload> ParseResizePayload() const;
};

struct Decoder {
  // One received message; bytes after the payload are ignored.
  utils::Result<Packet> Decode(std::string_view data) const;
};

struct Encoder {
  std::string Encode(std::uint8_t op_code, std::string_view payload) const;
  std::string EncodeData(std::string_view data) const { return Encode(kOpData, data); }
  std::string EncodePong() const { return Encode(kOpPong, {}); }
  std::string EncodeError(std::string_view message) const { return Encode(kOpError, message); }
};

}  // namespace protocol
