/*
 * Checks the terminal protocol's packets: a frame is a version byte, an opcode byte, a four-byte
 * big-endian length and then the payload. Decoding is tried on frames built by hand, so that
 * malformed ones can be made; resize payloads are parsed from packets directly, and the encoder is
 * checked both byte by byte and through the decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/protocol/packet.h"

namespace {

using protocol::Decoder;
using protocol::Encoder;

// The length is written as given and not taken from the payload, so a case can announce more or
// less than it carries. The top byte goes first: 300 is 0x12C and becomes 00 00 01 2C.
std::string Frame(unsigned char version, unsigned char op, uint32_t length, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(version));
  f.push_back(static_cast<char>(op));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xFF));
  f.append(payload);
  return f;
}

TEST(PacketTest, DecodeCases) {
  struct Case {
    const char* name;
    std::string data;
    // Points to the error kind that the decoder's error must belong to, apart from its exact text.
    const utils::Error* kind;  // null: decodes
    std::string error;
    int op = 0;
    std::string payload;
  };
  // The largest payload allowed, 10485760 bytes; the case with one byte more must fail.
  const std::string big(protocol::kMaxPayloadSize, 'x');
  // Opcodes 1 to 4 and 255 are the known ones, so 0 and 5 test the edges. The frame with version 2
  // and opcode 9 is wrong twice and must report the version. The truncated frame announces 6 + 100
  // = 106 bytes but has 6 + 50 = 56.
  const Case cases[] = {
      {"empty data frame", Frame(1, 1, 0, ""), nullptr, "", 1, ""},
      {"extra bytes ignored", Frame(1, 1, 2, "hiTRAILING"), nullptr, "", 1, "hi"},
      {"pong and error codes decode", Frame(1, 4, 0, ""), nullptr, "", 4, ""},
      {"error opcode", Frame(1, 255, 3, "bad"), nullptr, "", 255, "bad"},
      {"largest payload", Frame(1, 1, protocol::kMaxPayloadSize, big), nullptr, "", 1, big},
      {"short header", std::string("\x01\x01\x00", 3), &protocol::ErrPacketTooShort(),
       "invalid packet: data too short: expected at least 6 bytes, got 3", 0, ""},
      {"version before opcode", Frame(2, 9, 0, ""), &protocol::ErrInvalidVersion(),
       "invalid protocol version: expected 1, got 2", 0, ""},
      {"opcode zero", Frame(1, 0, 0, ""), &protocol::ErrInvalidOpCode(), "invalid opcode: 0x00", 0, ""},
      {"opcode five", Frame(1, 5, 0, ""), &protocol::ErrInvalidOpCode(), "invalid opcode: 0x05", 0, ""},
      {"one over the limit", Frame(1, 1, protocol::kMaxPayloadSize + 1, big + "x"), &protocol::ErrPayloadTooLarge(),
       "payload too large: 10485761 bytes exceeds maximum 10485760", 0, ""},
      {"truncated payload", Frame(1, 1, 100, std::string(50, 'a')), &protocol::ErrPacketTooShort(),
       "invalid packet: data too short: expected 106 bytes, got 56", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Decoder{}.Decode(c.data);
    if (!c.kind) {
      ASSERT_TRUE(p.has_value()) << p.error().What();
      EXPECT_EQ(p->version, 1);
      EXPECT_EQ(p->op_code, c.op);
      EXPECT_EQ(p->payload, c.payload);
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().What(), c.error);
    EXPECT_TRUE(protocol::IsKind(p.error(), *c.kind));
  }
}

// Keys match in any letter case and unknown ones are ignored. A zero or missing size gives
// "invalid resize data", while a value that is no whole number from 0 to 65535 gives an error
// naming what was found.
TEST(PacketTest, ResizeCases) {
  struct Case {
    const char* name;
    std::string json;
    int cols, rows;     // when `error` is empty
    std::string error;  // a prefix of the error text
  };
  const std::string wrong = "failed to parse resize payload: cols: expected a whole number from 0 to 65535, found ";
  const Case cases[] = {
      {"plain", R"({"cols":120,"rows":40})", 120, 40, ""},
      {"capital keys", R"({"COLS":120,"Rows":40,"extra":"x"})", 120, 40, ""},
      {"zero cols", R"({"cols":0,"rows":40})", 0, 0, "invalid resize data"},
      {"missing rows", R"({"cols":10})", 0, 0, "invalid resize data"},
      {"too wide", R"({"cols":70000,"rows":40})", 0, 0, wrong + "number 70000"},
      {"negative", R"({"cols":-1,"rows":40})", 0, 0, wrong + "number -1"},
      {"fraction", R"({"cols":1.5,"rows":40})", 0, 0, wrong + "number 1.5"},
      {"string value", R"({"cols":"120","rows":40})", 0, 0, wrong + "string"},
      {"a list", "[120,40]", 0, 0, "failed to parse resize payload: expected an object, found array"},
      {"not json", "cols=120", 0, 0, "failed to parse resize payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Packet p{1, protocol::kOpResize, c.json};
    auto size = p.ParseResizePayload();
    if (c.error.empty()) {
      ASSERT_TRUE(size.has_value()) << size.error().What();
      EXPECT_EQ(size->cols, c.cols);
      EXPECT_EQ(size->rows, c.rows);
    } else {
      ASSERT_FALSE(size.has_value());
      // Only the start is compared, because for text that isn't JSON the rest of the message is
      // left open by the table.
      EXPECT_TRUE(size.error().What().starts_with(c.error)) << size.error().What();
    }
  }
  // The table compares prefixes; this pins the whole message, with nothing after it.
  auto bare = protocol::Packet{1, protocol::kOpResize, R"({"cols":0,"rows":1})"}.ParseResizePayload();
  EXPECT_EQ(bare.error().What(), "invalid resize data");

  // The payload is valid, so only the opcode can be the reason for the refusal.
  auto wrong_op = protocol::Packet{1, protocol::kOpData, R"({"cols":1,"rows":1})"}.ParseResizePayload();
  EXPECT_EQ(wrong_op.error().What(), "expected OpResize, got 0x01");
}

TEST(PacketTest, EncodeRoundTrips) {
  // The explicit size keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(Encoder{}.EncodePong(), std::string("\x01\x04\x00\x00\x00\x00", 6));
  const std::string payload(300, 'z');
  const std::string frame = Encoder{}.EncodeData(payload);
  // 300 bytes of payload give the length bytes 01 2c, so a swapped byte order would show here.
  EXPECT_EQ(frame.substr(0, 6), std::string("\x01\x01\x00\x00\x01\x2c", 6));
  auto back = Decoder{}.Decode(frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payload, payload);
  auto err = Decoder{}.Decode(Encoder{}.EncodeError("boom"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->op_code, protocol::kOpError);
  EXPECT_EQ(err->payload, "boom");
}

}  // namespace
