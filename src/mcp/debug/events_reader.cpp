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

struct ReadFd {
  int fd;
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Numbers the lines as the query counts them and keeps the events asked
// for; a line that holds no signal is counted as dropped.
class LineTaker {
 public:
  LineTaker(const EventsQuery& query, int64_t first_line, EventsRead& out)
      : query_(query), line_no_(first_line), resume_(query.since), out_(out) {}

  void Take(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const bool blank = utils::Trim(text).empty();
    if (blank && query_.blank_lines == BlankLines::kSkipped) return;
    if (Wanted() && !blank) Keep(Decode(text));
    ++line_no_;
  }
  // A line past the limit: a line, never an event.
  void TakeOversized() {
    if (Wanted()) Keep(std::nullopt);
    ++line_no_;
  }

  int64_t lines() const { return line_no_; }
  int64_t next_line() const { return collecting_ ? line_no_ : resume_; }

 private:
  // Whether the line is one to decode; one past the limit says there is more.
  bool Wanted() {
    if (line_no_ < query_.since) return false;
    if (collecting_) resume_ = line_no_ + 1;
    out_.has_more = out_.has_more || !collecting_;
    return collecting_;
  }
  static std::optional<model::DebugSignal> Decode(std::string_view text) {
    auto v = utils::ParseJson(text);
    if (!v || DroppedBytes(*v) > 0) return std::nullopt;
    auto signal = DebugSignalFromJson(*v);
    if (!signal) return std::nullopt;
    return std::move(*signal);
  }
  void Keep(std::optional<model::DebugSignal> signal) {
    if (!signal) {
      ++out_.dropped;
      return;
    }
    out_.events.push_back(std::move(*signal));
    if (query_.limit > 0 && static_cast<int64_t>(out_.events.size()) >= query_.limit) collecting_ = false;
  }

  const EventsQuery& query_;
  int64_t line_no_;
  int64_t resume_;
  bool collecting_ = true;
  EventsRead& out_;
};

// Hands each complete line from `offset` on to `taker`, holding at most
// one line of the limit's length; returns the offset just past the last
// line feed. The unended rest is still being appended: it waits.
utils::Result<int64_t> ScanLines(int fd, const std::string& path, int64_t offset, LineTaker& taker) {
  std::string pending;  // the start of a line not yet ended
  bool oversized = false;
  int64_t end = offset;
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
      oversized = oversized || pending.size() + (nl - begin) >= model::kMaxEventLineBytes;
      if (oversized)
        taker.TakeOversized();
      else
        taker.Take(pending.append(chunk.substr(begin, nl - begin)));
      pending.clear();
      oversized = false;
      end = at + static_cast<int64_t>(nl) + 1;
    }
    const std::string_view rest = chunk.substr(begin);
    oversized = oversized || pending.size() + rest.size() >= model::kMaxEventLineBytes;
    if (oversized)
      pending.clear();
    else
      pending.append(rest);
    at += n;
  }
  return end;
}

// Whether the cursor names this file as it still is and lies at or before
// the first line asked for.
bool CursorFits(int fd, const struct stat& st, const EventsFileCursor& c, int64_t since) {
  if (c.dev != st.st_dev || c.ino != st.st_ino || c.offset > st.st_size || c.lines > since) return false;
  // The file may have been deleted and made anew under the same inode.
  std::string seen(c.tail.size(), '\0');
  const off_t at = static_cast<off_t>(c.offset - static_cast<int64_t>(c.tail.size()));
  return ::pread(fd, seen.data(), seen.size(), at) == static_cast<ssize_t>(seen.size()) && seen == c.tail;
}

// The bytes before `end` no longer change: lines are only appended.
void MoveCursor(int fd, const struct stat& st, int64_t end, int64_t lines, EventsFileCursor& cursor) {
  constexpr int64_t kTail = 64;
  std::string tail(static_cast<size_t>(std::min(end, kTail)), '\0');
  if (::pread(fd, tail.data(), tail.size(), static_cast<off_t>(end - static_cast<int64_t>(tail.size()))) ==
      static_cast<ssize_t>(tail.size()))
    cursor = EventsFileCursor{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), end, lines,
                              std::move(tail)};
}

}  // namespace

utils::Result<EventsRead> ReadEventsFile(const std::string& path, const EventsQuery& query, EventsFileCursor* cursor) {
  EventsRead out;
  const ReadFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return out;
    return utils::Fail(utils::Error::FromErrno("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return utils::Fail(utils::Error::FromErrno("stat " + path, errno));

  int64_t offset = 0, first_line = 0;
  if (cursor && CursorFits(file.fd, st, *cursor, query.since)) {
    offset = cursor->offset;
    first_line = cursor->lines;
  }
  LineTaker taker(query, first_line, out);
  VELK_ASSIGN_OR_RETURN(const int64_t end, ScanLines(file.fd, path, offset, taker));
  out.line_count = taker.lines();
  out.next_line = taker.next_line();
  if (cursor && (end > offset || offset == 0)) MoveCursor(file.fd, st, end, taker.lines(), *cursor);
  return out;
}

}  // namespace mcp
