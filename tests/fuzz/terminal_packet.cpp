// Terminal frames as a WebSocket peer sends them: whatever decodes must
// encode back to the same frame, and resize payloads read as the session
// reads them.
#include "fuzz_util.h"
#include "terminal/protocol/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame = fuzz::Text(data, size);
  auto packet = protocol::Decoder{}.Decode(frame);
  if (!packet) return 0;
  (void)packet->ParseResizePayload();
  const std::string again = protocol::Encoder{}.Encode(packet->op_code, packet->payload);
  FUZZ_CHECK(frame.starts_with(again), "a decoded frame encodes back to its bytes");
  return 0;
}
