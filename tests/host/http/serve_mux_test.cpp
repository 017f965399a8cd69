/*
 * Checks how the mux cleans a request's path and picks its handler. A path that is not in clean
 * form is answered with a redirect to the clean one; otherwise the handler with exactly that path
 * runs, then the one at "/" if registered, else a 404. Handlers write into a ResponseWriter, which
 * the tests read directly without a server.
 */
#include "host/http/serve_mux.h"

#include <gtest/gtest.h>

namespace {

using host::Request;
using host::ResponseWriter;

// A ".." at the root stays there, and a trailing slash survives: "/a/b/" is unchanged, while
// "/a/b/.." becomes "/a" without one.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/api/v1/task/RunTask", "/api/v1/task/RunTask"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::CleanPath(c.in), c.want) << c.in;
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.HandleFunc("/api/v1/task/RunTask", [](ResponseWriter& w, const Request&) { w.Write("run"); });
    mux_.HandleFunc("/ws", [](ResponseWriter& w, const Request&) { w.Write("ws"); });
  }
  ResponseWriter Serve(const std::string& path, const std::string& query = "") {
    Request r;
    r.method = "GET";
    r.path = path;
    r.raw_query = query;
    ResponseWriter w;
    mux_.ServeHTTP(w, r);
    return w;
  }
  host::ServeMux mux_;
};

TEST_F(MuxTest, ExactCaseSensitiveMatchElseNotFound) {
  EXPECT_EQ(Serve("/api/v1/task/RunTask").Body(), "run");
  for (const char* p : {"/api/v1/task/runtask", "/api/v1/task/RunTask/", "/api/v1/task", "/wss", "/"}) {
    auto w = Serve(p);
    EXPECT_EQ(w.Status(), 404) << p;
    EXPECT_EQ(w.Body(), "404 page not found\n") << p;
  }
}

// An exact match still wins over the root.
TEST_F(MuxTest, RootTakesUnclaimedPaths) {
  mux_.HandleFunc("/", [](ResponseWriter& w, const Request& r) { w.Write("page " + r.path); });
  EXPECT_EQ(Serve("/index.html").Body(), "page /index.html");
  EXPECT_EQ(Serve("/api/unknown").Body(), "page /api/unknown");
  EXPECT_EQ(Serve("/ws").Body(), "ws");
}

TEST_F(MuxTest, UncleanPathRedirectsKeepingQuery) {
  auto w = Serve("/api/v1//task/./RunTask", "a=1&b=2");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "/api/v1/task/RunTask?a=1&b=2");
  // Without a query the location gets no question mark.
  EXPECT_EQ(Serve("/x/../ws").Header().Get("Location"), "/ws");
}

TEST_F(MuxTest, DuplicateRegistrationIsRecorded) {
  EXPECT_EQ(mux_.Duplicate(), "");
  mux_.HandleFunc("/ws", [](ResponseWriter&, const Request&) {});
  // Names the repeated path so that a caller can report it; empty means none.
  EXPECT_EQ(mux_.Duplicate(), "/ws");
  EXPECT_EQ(Serve("/ws").Body(), "ws");  // the first registration stays
}

}  // namespace
