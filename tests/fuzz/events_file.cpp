// An id's events file as the debug tools read it: the run folder lies in
// the agents' work folder, so its lines may be anyone's. Each numbering
// reads the same events and dropped lines, and a read that starts from a
// cursor agrees with one from the file's start.
#include <string>

#include "fuzz_util.h"
#include "mcp/debug/events_reader.h"
#include "utils/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::TempFolder folder("events");
  const std::string path = (folder.Path() / "debug_events.jsonl").string();
  const std::string_view text = fuzz::Text(data, size);
  // The first half is there at the first poll, the rest is appended after.
  const std::string_view first = text.substr(0, text.size() / 2);
  for (auto blanks : {mcp::BlankLines::kCounted, mcp::BlankLines::kSkipped}) {
    if (!utils::WriteFile(path, first)) return 0;
    mcp::EventsFileCursor cursor;
    auto before = mcp::ReadEventsFile(path, {0, 0, blanks}, &cursor);
    FUZZ_CHECK(before.has_value(), "a readable file reads");
    if (!utils::AppendFile(path, text.substr(first.size()))) return 0;
    auto fresh = mcp::ReadEventsFile(path, {before->line_count, 0, blanks});
    auto resumed = mcp::ReadEventsFile(path, {before->line_count, 0, blanks}, &cursor);
    FUZZ_CHECK(fresh && resumed, "a readable file reads");
    FUZZ_CHECK(fresh->events == resumed->events, "a cursor reads what a fresh read does");
    FUZZ_CHECK(fresh->dropped == resumed->dropped && fresh->line_count == resumed->line_count,
               "a cursor counts what a fresh read does");
    FUZZ_CHECK(static_cast<int64_t>(fresh->events.size()) + fresh->dropped <= fresh->line_count,
               "no more events and dropped lines than lines");
  }
  return 0;
}
