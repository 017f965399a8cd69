/*
 * Reads and writes the terminal's binary packets: a version byte, an opcode byte, a four-byte
 * big-endian payload length, then the payload. Decode checks these in that order and copies the
 * payload out, so a Packet does not depend on the input buffer. Its errors wrap the shared values
 * below, which IsKind finds again. The payload of a resize packet is JSON and is parsed only on
 * request.
 */
#include "terminal/protocol/packet.h"

#include <cctype>

#include "utils/format.h"
#include "utils/json.h"
#include "utils/text.h"

namespace protocol {

// Built on first use and shared from then on. IsKind goes by the message, so no two of these
// errors may have the same text.
const utils::Error& ErrPacketTooShort() {
  static const utils::Error e("invalid packet: data too short", utils::ErrorKind::kInvalid);
  return e;
}
const utils::Error& ErrInvalidVersion() {
  static const utils::Error e("invalid protocol version", utils::ErrorKind::kInvalid);
  return e;
}
const utils::Error& ErrInvalidOpCode() {
  static const utils::Error e("invalid opcode", utils::ErrorKind::kInvalid);
  return e;
}
const utils::Error& ErrPayloadTooLarge() {
  static const utils::Error e("payload too large", utils::ErrorKind::kInvalid);
  return e;
}
const utils::Error& ErrInvalidResize() {
  static const utils::Error e("invalid resize data", utils::ErrorKind::kInvalid);
  return e;
}

// Follows the chain of causes and compares texts, not addresses, so an error wrapped with %w and
// given extra detail still matches its kind.
bool IsKind(const utils::Error& err, const utils::Error& kind) {
  for (const utils::Error* e = &err; e; e = e->Cause())
    if (e->What() == kind.What()) return true;
  return false;
}

namespace {

bool ValidOpCode(std::uint8_t op) {
  return op == kOpData || op == kOpResize || op == kOpPing || op == kOpPong || op == kOpError;
}

// Json keeps signed and unsigned integers apart, hence two branches. The range is checked at 64
// bits before the cast, or 65616 would wrap to 80. Thus 80 passes, while -1, 65536 and 80.0 fail.
utils::Result<std::uint16_t> ReadUint16(const utils::Json& v, std::string_view key) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFF)
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFF)
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
  return utils::Fail(utils::TypeMismatch(key, v, "a whole number from 0 to 65535"));
}

utils::Result<ResizePayload> DecodeResize(std::string_view text) {
  VELK_ASSIGN_OR_RETURN(utils::Json doc, utils::ParseJson(text));
  ResizePayload out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return utils::Fail(utils::TypeMismatch(doc, "an object"));
  for (const auto& [key, value] : doc.items()) {
    std::uint16_t* field = nullptr;
    if (utils::EqualFold(key, "cols"))
      field = &out.cols;
    else if (utils::EqualFold(key, "rows"))
      field = &out.rows;
    // Unknown keys and null values are skipped, not refused. As case is ignored, "Cols" and "cols"
    // fill the same field and the one visited last wins.
    if (!field || value.is_null()) continue;
    VELK_ASSIGN_OR_RETURN(*field, ReadUint16(value, utils::EqualFold(key, "cols") ? "cols" : "rows"));
  }
  return out;
}

}  // namespace

utils::Result<Packet> Decoder::Decode(std::string_view data) const {
  // Has to come first, as the lines below index the header bytes without further checks.
  if (data.size() < kHeaderSize)
    return utils::Fail(
        utils::Errorf("%w: expected at least %d bytes, got %d", ErrPacketTooShort(), kHeaderSize, data.size()));
  const auto version = static_cast<std::uint8_t>(data[0]);
  if (version != kProtocolVersion)
    return utils::Fail(utils::Errorf("%w: expected %d, got %d", ErrInvalidVersion(), kProtocolVersion, version));
  const auto op = static_cast<std::uint8_t>(data[1]);
  if (!ValidOpCode(op)) return utils::Fail(utils::Errorf("%w: 0x%02x", ErrInvalidOpCode(), op));
  std::uint32_t length = 0;
  // Bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast matters where char is signed: a byte of
  // 0xFF would otherwise widen to -1 and set all the upper bits.
  for (int i = 2; i < 6; ++i) length = (length << 8) | static_cast<std::uint8_t>(data[i]);
  if (length > kMaxPayloadSize)
    return utils::Fail(utils::Errorf("%w: %d bytes exceeds maximum %d", ErrPayloadTooLarge(), length, kMaxPayloadSize));
  // Added at 64 bits, so the sum cannot wrap.
  const std::uint64_t want = std::uint64_t{length} + kHeaderSize;
  if (data.size() < want)
    return utils::Fail(utils::Errorf("%w: expected %d bytes, got %d", ErrPacketTooShort(), want, data.size()));
  Packet p;
  p.version = version;
  p.op_code = op;
  // Bytes after the payload are ignored: with a length of 2, a 10-byte input uses 6 + 2 bytes and
  // drops the last 2.
  p.payload.assign(data.substr(kHeaderSize, length));
  return p;
}

utils::Result<ResizePayload> Packet::ParseResizePayload() const {
  if (op_code != kOpResize) return utils::Fail(utils::Format("expected OpResize, got 0x%02x", op_code));
  auto size = DecodeResize(payload);
  if (!size) return utils::Fail(utils::Errorf("failed to parse resize payload: %w", size.error()));
  // A zero in either field is refused here, after parsing, since ReadUint16 accepts it.
  if (size->cols == 0 || size->rows == 0) return utils::Fail(ErrInvalidResize());
  return *size;
}

// The payload should not exceed kMaxPayloadSize, as Decode refuses a longer one. The header
// written here is 1 + 1 + 4 bytes, which kHeaderSize has to equal.
std::string Encoder::Encode(std::uint8_t op_code, std::string_view payload) const {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(static_cast<char>(kProtocolVersion));
  out.push_back(static_cast<char>(op_code));
  // Highest byte first, to mirror Decode: a size of 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(payload);
  return out;
}

}  // namespace protocol
