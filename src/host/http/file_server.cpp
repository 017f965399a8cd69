/*
 * Answers a request with one regular file, whole or in part. ServeFile opens the path, maps open
 * errors to statuses, tests the conditional headers, chooses a content type and then lets
 * ApplyByteRange narrow the body before it sends it. Steps that answer the request themselves
 * return early, so a request gets one answer. Modification times are compared in whole seconds,
 * the precision of an HTTP date, and ParseHTTPDate's -1 for a missing or malformed date makes the
 * callers treat that header as not met or not there.
 */
#include "host/http/file_server.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "utils/mime.h"
#include "utils/text.h"

namespace host {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

// kNone means no Range header, so the whole body is sent. kInvalid and kNoOverlap both end in 416,
// but only kNoOverlap also tells the client the file's size.
enum class RangeResult { kNone, kOk, kInvalid, kNoOverlap };

bool ParseUint(std::string_view s, std::uint64_t& out) {
  // The largest 19-digit number is below 2^64, so the loop can't overflow. Longer text is refused
  // even if it is only leading zeros.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

using utils::Trim;

// A Range header against a file of `size` bytes. Ranges that start past
// the end are dropped; when all are dropped nothing overlaps.
RangeResult ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  if (header.empty()) return RangeResult::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::kInvalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    auto comma = rest.find(',');
    const std::string item = Trim(rest.substr(0, comma));
    // Empty items are skipped: "bytes=0-1,,5-6" gives two ranges, while "bytes=," gives none and
    // ends as kInvalid.
    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      const std::string a = Trim(item.substr(0, dash)), b = Trim(item.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        // "-n": the last n bytes.
        std::uint64_t n;
        if (b.empty() || !ParseUint(b, n)) return RangeResult::kInvalid;
        // Asking for more than there is means the whole file: "-500" on 200 bytes gives start 0,
        // length 200.
        if (n > size) n = size;
        // Reached by "-0" and by a suffix range on an empty file. A zero-length range is never
        // stored, which ApplyByteRange relies on when it subtracts 1.
        if (n == 0) {
          no_overlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        std::uint64_t start, end;
        if (!ParseUint(a, start)) return RangeResult::kInvalid;
        // An empty file takes this branch for each start, so `size - 1` below can't wrap.
        if (start >= size) {
          no_overlap = true;
        } else if (b.empty()) {
          out.push_back({start, size - start});
        } else {
          if (!ParseUint(b, end) || start > end) return RangeResult::kInvalid;
          // Both ends are inclusive: "100-999" on 500 bytes is cut to 100-499, which is 400 bytes.
          if (end >= size) end = size - 1;
          out.push_back({start, end - start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // One range that overlaps is enough for kOk; the dropped ones matter only when nothing is left.
  if (out.empty() && no_overlap) return RangeResult::kNoOverlap;
  if (out.empty()) return RangeResult::kInvalid;
  return RangeResult::kOk;
}

// Whether If-Range lets the Range header count; only dates can match, as
// files here carry no entity tag.
bool IfRangeAllows(const Request& r, long long mtime) {
  std::string v = r.Header("If-Range");
  if (v.empty()) return true;
  // An entity tag doesn't parse as a date, gives -1 and so switches the Range header off. The date
  // must equal the file's time exactly; a later one doesn't match either.
  long long t = ParseHTTPDate(v);
  return t >= 0 && mtime == t;
}

}  // namespace

std::string HTTPDate(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The names come from the tables above and not from strftime, whose names follow the process
  // locale; HTTP dates are English.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads fields at fixed offsets. The length test comes first and guards each substr and index
// after it.
long long ParseHTTPDate(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return -1;
  // Called with at most four digits, so the cast to int can't overflow.
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    std::uint64_t v;
    if (!ParseUint(text.substr(at, n), v)) return false;
    out = static_cast<int>(v);
    return true;
  };
  std::tm tm{};
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (text.substr(8, 3) == kMonths[i]) month = i;
  int year;
  if (month < 0 || !num(5, 2, tm.tm_mday) || !num(12, 4, year) || !num(17, 2, tm.tm_hour) || !num(20, 2, tm.tm_min) ||
      !num(23, 2, tm.tm_sec) || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return -1;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<long long>(timegm(&tm));
}

// The caller presets `offset` and `length` to the whole body; they change only when exactly one
// range is left. Other headers of the answer have to be set before the call, as this may write the
// status.
bool ApplyByteRange(ResponseWriter& w, const Request& r, std::uint64_t size, long long mtime, std::uint64_t& offset,
                    std::uint64_t& length) {
  w.Header().Set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  // When If-Range fails, the empty string makes ParseRanges return kNone, so the client gets the
  // whole new file and not a piece that doesn't fit its old copy.
  std::string range_header = IfRangeAllows(r, mtime) ? r.Header("Range") : std::string();
  switch (ParseRanges(range_header, size, ranges)) {
    case RangeResult::kNoOverlap:
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      HTTPError(w, "invalid range: failed to overlap", 416);
      return false;
    case RangeResult::kInvalid:
      HTTPError(w, "invalid range", 416);
      return false;
    case RangeResult::kOk:
      // Several ranges would need a multipart answer; the whole body is an
      // equally valid answer to them.
      if (ranges.size() == 1) {
        offset = ranges[0].start;
        length = ranges[0].length;
        // The last position is inclusive: offset 0 and length 500 of 1200 bytes give "bytes
        // 0-499/1200".
        w.Header().Set("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                            "/" + std::to_string(size));
        w.WriteHeader(206);
      }
      break;
    case RangeResult::kNone:
      break;
  }
  return true;
}

utils::Result<ServableFile> OpenRegularFile(const std::filesystem::path& path) {
  VELK_ASSIGN_OR_RETURN(auto file, OpenFile::Open(path));
  ServableFile out{file};
  if (::fstat(file->fd(), &out.st) != 0) return utils::Fail(utils::Error::FromErrno("stat " + path.string(), errno));
  if (S_ISDIR(out.st.st_mode)) return utils::Fail("Path is a directory, not a file", utils::ErrorKind::kInvalid);
  if (!S_ISREG(out.st.st_mode)) return utils::Fail("Path is not a regular file", utils::ErrorKind::kInvalid);
  return out;
}

std::string ServableFile::SniffType() const {
  char head[512];
  // pread leaves the descriptor's file position alone. A read error counts as an empty head.
  ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
  return utils::DetectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path) {
  auto opened = OpenRegularFile(path);
  if (!opened) {
    int err = opened.error().Errno();
    // Folders and special files come back as kInvalid and get the same 404 as a missing path.
    if (err == EACCES || err == EPERM)
      HTTPError(w, "403 Forbidden", 403);
    else if (err == ENOENT || err == ENOTDIR || opened.error().Is(utils::ErrorKind::kInvalid))
      HTTPError(w, "404 page not found", 404);
    else
      HTTPError(w, "500 Internal Server Error", 500);
    return;
  }
  const auto& file = opened->file;
  const struct stat& st = opened->st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const long long mtime = static_cast<long long>(st.st_mtim.tv_sec);
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";

  // Preconditions; without an entity tag If-Match can only hold for "*".
  std::string if_match = r.Header("If-Match");
  if (!if_match.empty() && Trim(if_match) != "*") {
    w.WriteHeader(412);
    return;
  }
  // If-Unmodified-Since counts only when there is no If-Match, the stronger of the two tests.
  if (if_match.empty()) {
    long long t = ParseHTTPDate(r.Header("If-Unmodified-Since"));
    if (t >= 0 && mtime > t) {
      w.WriteHeader(412);
      return;
    }
  }
  // A request with If-None-Match skips the date test, since that header takes precedence over
  // If-Modified-Since.
  if (get_or_head && r.Header("If-None-Match").empty()) {
    long long t = ParseHTTPDate(r.Header("If-Modified-Since"));
    // A time of 0 or less counts as unknown: it gives no 304 here and no Last-Modified below.
    if (t >= 0 && mtime > 0 && mtime <= t) {
      w.Header().Set("Last-Modified", HTTPDate(mtime));
      w.WriteHeader(304);
      return;
    }
  }

  std::string type = utils::MimeTypeByExtension(path.extension().string());
  // The file's bytes are read only when the extension names no type.
  if (type.empty()) type = opened->SniffType();
  if (mtime > 0) w.Header().Set("Last-Modified", HTTPDate(mtime));
  w.Header().Set("Content-Type", type);

  FileBody body{file, 0, size};
  if (!ApplyByteRange(w, r, size, mtime, body.offset, body.length)) return;
  w.SendFile(std::move(body));
}

}  // namespace host
