// Reading an id's events file (debug_events.jsonl) back for the agents
// that poll it: the task and the workflow debug tools page through it with
// one reader, so a line is an event, a blank or a malformed line alike for
// both. A line still being appended (no line feed yet) waits for its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/debug_signal.h"
#include "utils/error.h"

namespace mcp {

// How lines are numbered: the task tools count every line, the workflow
// tools only lines with text; a blank line is never an event.
enum class BlankLines { kCounted, kSkipped };

struct EventsQuery {
  int64_t since = 0;  // the first line to decode, 0-based
  int64_t limit = 0;  // at most this many events; 0 for all
  BlankLines blank_lines = BlankLines::kCounted;
};

struct EventsRead {
  std::vector<model::DebugSignal> events;
  int64_t next_line = 0;   // where the next poll starts to get only newer events
  int64_t line_count = 0;  // the file's complete lines
  int64_t dropped = 0;     // lines from `since` on that hold no signal
  bool has_more = false;   // lines left past the limit
};

// Where a read ended (just past its last complete line) and what
// identified the file then, so that the next poll of the same numbering
// reads only what was appended since.
struct EventsFileCursor {
  uint64_t dev = 0, ino = 0;
  int64_t offset = 0;
  int64_t lines = 0;  // lines before `offset`
  std::string tail;   // the last bytes before `offset`, to tell a replaced file
};

// A missing file reads as empty. A line that holds no signal (malformed,
// past model::kMaxEventLineBytes, or standing for a signal left out for
// its length) is counted as dropped and the read goes on.
// With a cursor that still fits the file and lies at or before `since`,
// reading starts there; the cursor is moved to where this read ended.
utils::Result<EventsRead> ReadEventsFile(const std::string& path, const EventsQuery& query,
                                         EventsFileCursor* cursor = nullptr);

}  // namespace mcp
