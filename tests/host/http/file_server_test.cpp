#include "host/http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

using host::Request;
using host::ResponseWriter;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    path_ = dir_ / "clip.MP4";
    ASSERT_TRUE(utils::WriteFile(path_, data));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    mtime_ = st.st_mtim.tv_sec;
  }
  ResponseWriter Serve(std::vector<std::pair<std::string, std::string>> headers, const std::string& method = "GET") {
    Request r;
    r.method = method;
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    ResponseWriter w;
    host::ServeFile(w, r, path_);
    return w;
  }

  testsupport::TempDir dir_;
  std::filesystem::path path_;
  long long mtime_ = 0;
};

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::uint64_t offset, length;
    std::string content_range;
  } cases[] = {
      {"", 200, 0, 1000, ""},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=0-0,5-9", 200, 0, 1000, ""},  // several ranges: the whole file
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=5-1", 416, 0, 0, ""},
      {"items=0-1", 416, 0, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto w = Serve(h);
    EXPECT_EQ(w.Status(), c.status) << c.range;
    EXPECT_EQ(w.Header().Get("Content-Range"), c.content_range) << c.range;
    if (c.status == 416) {
      EXPECT_FALSE(w.File()) << c.range;
      continue;
    }
    ASSERT_TRUE(w.File()) << c.range;
    EXPECT_EQ(w.File()->offset, c.offset) << c.range;
    EXPECT_EQ(w.File()->length, c.length) << c.range;
    EXPECT_EQ(w.Header().Get("Content-Type"), "video/mp4");
    EXPECT_EQ(w.Header().Get("Accept-Ranges"), "bytes");
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string now = host::HTTPDate(mtime_);
  const std::string before = host::HTTPDate(mtime_ - 3600);
  EXPECT_EQ(Serve({}).Header().Get("Last-Modified"), now);
  EXPECT_EQ(Serve({{"If-Modified-Since", now}}).Status(), 304);
  EXPECT_FALSE(Serve({{"If-Modified-Since", now}}).File());
  EXPECT_EQ(Serve({{"If-Modified-Since", before}}).Status(), 200);
  EXPECT_EQ(Serve({{"If-Unmodified-Since", before}}).Status(), 412);
  EXPECT_EQ(Serve({{"If-Match", "\"abc\""}}).Status(), 412);
  // A stale If-Range turns the range request into a whole answer.
  EXPECT_EQ(Serve({{"Range", "bytes=0-9"}, {"If-Range", before}}).Status(), 200);
  EXPECT_EQ(Serve({{"Range", "bytes=0-9"}, {"If-Range", now}}).Status(), 206);
}

TEST_F(FileServerTest, MissingOrFolder) {
  ResponseWriter w;
  host::ServeFile(w, Request{}, dir_ / "nope.mp4");
  EXPECT_EQ(w.Status(), 404);
  ResponseWriter d;
  host::ServeFile(d, Request{}, dir_.path());
  EXPECT_EQ(d.Status(), 404);
}

TEST(HTTPDate, RoundTrip) {
  EXPECT_EQ(host::HTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(host::ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(host::ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), -1);
  EXPECT_EQ(host::ParseHTTPDate(""), -1);
}

}  // namespace
