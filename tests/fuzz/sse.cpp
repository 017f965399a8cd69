// A server-sent event stream from an MCP server: the events must be the
// same however the network split the bytes. The first byte picks the chunk
// sizes; a small size limit lets the overflow path run too.
#include <vector>

#include "fuzz_util.h"
#include "mcpclient/sse_parser.h"

namespace {

struct Run {
  std::vector<mcpclient::SSEEvent> events;
  bool ok = true;
};

Run Feed(std::string_view stream, size_t limit, size_t chunk) {
  Run run;
  mcpclient::SSEParser parser(limit);
  auto on_event = [&](const mcpclient::SSEEvent& e) { run.events.push_back(e); };
  for (size_t at = 0; at < stream.size() && run.ok; at += chunk)
    run.ok = parser.Feed(stream.substr(at, chunk), on_event);
  if (run.ok) run.ok = parser.Feed({}, on_event);
  return run;
}

bool Same(const Run& a, const Run& b) {
  if (a.ok != b.ok || a.events.size() != b.events.size()) return false;
  for (size_t i = 0; i < a.events.size(); ++i)
    if (a.events[i].event != b.events[i].event || a.events[i].data != b.events[i].data ||
        a.events[i].id != b.events[i].id)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  const std::string_view stream = fuzz::Text(data + 1, size - 1);
  for (size_t limit : {size_t{64}, mcpclient::kMaxMessageBytes}) {
    const Run whole = Feed(stream, limit, stream.size() + 1);
    FUZZ_CHECK(Same(whole, Feed(stream, limit, chunk)), "events do not depend on how the bytes were split");
    FUZZ_CHECK(Same(whole, Feed(stream, limit, 1)), "events do not depend on how the bytes were split");
  }
  return 0;
}
