/*
 * Drops chunks of Chrome output that contain known noise and passes the rest on with a prefix, to
 * the sink if one is set.
 */
#include "browser/profile/chrome_log_writer.h"

#include "browser/ws/ws_log.h"
#include "utils/format.h"

namespace browser {

namespace {

constexpr std::string_view kNoise[] = {
    "Trying to load the allocator multiple times",
    "VERBOSE1:chrome/updater",
    "VERBOSE2:chrome/updater",
    "UPDATER_PROCESS START event",
};

}  // namespace

size_t ChromeLogWriter::Write(std::string_view chunk) const {
  for (std::string_view noise : kNoise)
    if (chunk.find(noise) != std::string_view::npos) return chunk.size();
  std::string_view text = chunk;
  // One newline goes at most: "a\n\n" keeps its first, and "\n" alone logs the prefix and a space.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = utils::Format("%s %s", prefix, text);
  if (sink)
    sink(line);
  else
    WSLogText(line);
  return chunk.size();
}

}  // namespace browser
