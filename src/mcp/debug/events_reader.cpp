#include "mcp/debug/events_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "mcp/debug/signal_json.h"
#include "utils/json.h"
#include "utils/text.h"

namespace mcp {
namespace {

constexpr size_t kMaxLine = 10u << 20;

}  // namespace

utils::Result<EventsRead> ReadEventsFile(const std::string& path, const EventsQuery& query, EventsFileCursor* cursor) {
  EventsRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return utils::Fail(utils::Error::FromErrno("open " + path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return utils::Fail(utils::Error::FromErrno("stat " + path, errno));

  auto fits = [&](const EventsFileCursor& c) {
    if (c.dev != st.st_dev || c.ino != st.st_ino || c.offset > st.st_size || c.lines > query.since) return false;
    // The file may have been deleted and made anew under the same inode.
    std::string seen(c.tail.size(), '\0');
    const off_t at = static_cast<off_t>(c.offset - static_cast<int64_t>(c.tail.size()));
    return ::pread(fd, seen.data(), seen.size(), at) == static_cast<ssize_t>(seen.size()) && seen == c.tail;
  };
  int64_t offset = 0, line_no = 0;
  if (cursor && fits(*cursor)) {
    offset = cursor->offset;
    line_no = cursor->lines;
  }

  bool collecting = true;
  int64_t resume = query.since;
  auto take = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const bool blank = utils::Trim(text).empty();
    if (blank && query.blank_lines == BlankLines::kSkipped) return;
    if (line_no >= query.since) {
      if (!collecting) {
        out.has_more = true;
      } else {
        resume = line_no + 1;
        if (!blank) {
          auto v = utils::ParseJson(text);
          auto signal = v ? DebugSignalFromJson(*v) : utils::Result<model::DebugSignal>(std::unexpected(v.error()));
          if (signal)
            out.events.push_back(std::move(*signal));
          else
            ++out.dropped;
          if (query.limit > 0 && static_cast<int64_t>(out.events.size()) >= query.limit) collecting = false;
        }
      }
    }
    ++line_no;
  };

  std::string pending;   // the start of a line not yet ended
  int64_t end = offset;  // just past the last line feed read
  char buf[64 * 1024];
  for (int64_t at = offset;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(utils::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t begin = 0;
    for (size_t nl; (nl = chunk.find('\n', begin)) != std::string_view::npos; begin = nl + 1) {
      pending.append(chunk.substr(begin, nl - begin));
      if (pending.size() > kMaxLine) return utils::Fail("line too long");
      end = at + static_cast<int64_t>(nl) + 1;
      take(pending);
      pending.clear();
    }
    pending.append(chunk.substr(begin));
    if (pending.size() > kMaxLine) return utils::Fail("line too long");
    at += n;
  }
  out.line_count = line_no;
  out.next_line = collecting ? line_no : resume;
  if (cursor && (end > offset || offset == 0)) {
    // The bytes before `end` no longer change: lines are only appended.
    constexpr int64_t kTail = 64;
    std::string tail(static_cast<size_t>(std::min(end, kTail)), '\0');
    if (::pread(fd, tail.data(), tail.size(), static_cast<off_t>(end - static_cast<int64_t>(tail.size()))) ==
        static_cast<ssize_t>(tail.size()))
      *cursor = EventsFileCursor{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), end, line_no,
                                 std::move(tail)};
  }
  return out;
}

}  // namespace mcp
