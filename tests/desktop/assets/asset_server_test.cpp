/*
 * Checks the server that hands the UI's built files to the window. Most of the behaviour is tested
 * by passing a request straight to ServeHTTP over a small in-memory tree, which needs no socket:
 * statuses, types, redirects, ranges and the content policy on pages. The last test starts the
 * server on a loopback port with the real embedded build and goes through its life: start,
 * repeated start, a clash over the port, and stop.
 */
#include "desktop/assets/asset_server.h"

#include <gtest/gtest.h>

#include "utils/http_client.h"
#include "velk_frontend_dist.h"

namespace desktop {
namespace {

// The tree is served from "frontend/dist", so "other/secret.txt" lies outside the root and must
// stay out of reach. The font entry gives its length of 16 because its bytes include NULs, at the
// first of which a plain string view would end.
embed::FileTree Fixture() {
  return embed::FileTree(std::vector<embed::File>{
      {"frontend/dist/index.html", "<!doctype html><title>UI</title>"},
      {"frontend/dist/style.css", "body{}"},
      {"frontend/dist/assets/chunk-1.js", "export const a = 1;"},
      {"frontend/dist/docs/a b.txt", "hello"},
      {"frontend/dist/fonts/f.bin", std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"other/secret.txt", "not served"},
  });
}

// An empty `range` sends no Range header, and an empty `body` leaves the body unchecked.
struct Case {
  std::string path;
  std::string range;
  int status;
  std::string type_prefix;  // Content-Type, or Location for redirects
  std::string body;
};

TEST(AssetServer, AnswersLikeAStaticFileServer) {
  auto server = NewAssetServer(Fixture());
  ASSERT_TRUE(server) << server.error().What();
  // Ranges are inclusive and count from zero: of the six bytes "body{}", 1-3 gives "ody" and -2
  // gives the last two, "{}". A range starting at 50 lies past the end, hence 416. Redirect
  // targets are relative to the path asked for, so "/style.css/" has to climb one level with
  // "../style.css".
  const Case cases[] = {
      {"/", "", 200, "text/html", "<!doctype html><title>UI</title>"},
      {"/style.css", "", 200, "text/css", "body{}"},
      {"/assets/chunk-1.js", "", 200, "text/javascript", "export const a = 1;"},
      {"/fonts/f.bin", "", 200, "image/png", ""},  // sniffed from the first bytes
      {"/no-such-file", "", 404, "text/plain", "404 page not found\n"},
      {"/index.html", "", 301, "./", ""},
      {"/assets", "", 301, "assets/", ""},
      {"/style.css/", "", 301, "../style.css", ""},
      {"/docs/", "", 200, "text/html", "<a href=\"a%20b.txt\">a b.txt</a>"},
      {"/../other/secret.txt", "", 404, "text/plain", ""},
      {"/style.css", "bytes=1-3", 206, "text/css", "ody"},
      {"/style.css", "bytes=-2", 206, "text/css", "{}"},
      {"/style.css", "bytes=50-", 416, "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    host::Request r;
    r.method = "GET";
    r.path = c.path;
    r.target = c.path;
    if (!c.range.empty()) r.headers.Set("Range", c.range);
    host::ResponseWriter w;
    (*server)->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    std::string got = c.status == 301 ? w.Header().Get("Location") : w.Header().Get("Content-Type");
    if (c.status == 301)
      EXPECT_EQ(got, c.type_prefix);
    else
      EXPECT_TRUE(got.starts_with(c.type_prefix)) << got;
    // A folder listing wraps its links in other markup, so the expected link is searched for
    // instead of compared with the whole body.
    if (c.status == 200 && c.path == "/docs/") {
      EXPECT_NE(w.Bytes().find(c.body), std::string::npos) << w.Bytes();
    } else if (!c.body.empty()) {
      EXPECT_EQ(w.Bytes(), c.body);
    }
  }
}

// The policy names the terminal server's port as it is when the page is
// served, and no other loopback port than the program's own.
TEST(AssetServer, PagesCarryAPolicyWithTheProgramsOwnPorts) {
  auto server = NewAssetServer(Fixture());
  ASSERT_TRUE(server);
  // The port source captures this variable by reference, so assigning to it later changes what the
  // server reads for its next page.
  std::uint16_t terminal = 0;
  (*server)->SetTerminalPortSource([&] { return terminal; });
  auto policyOf = [&](const std::string& path) {
    host::Request r;
    r.method = "GET";
    r.path = r.target = path;
    host::ResponseWriter w;
    (*server)->ServeHTTP(w, r);
    return w.Header().Get("Content-Security-Policy");
  };
  // Cuts one directive out of the policy, without its closing semicolon. The added space keeps
  // "script-src" from matching a longer name that starts the same way. For the last directive find
  // gives npos, and substr then stops at the end of the text.
  auto directive = [](const std::string& policy, const std::string& name) {
    auto at = policy.find(name + " ");
    if (at == std::string::npos) return std::string();
    return policy.substr(at, policy.find(';', at) - at);
  };

  terminal = 41234;
  const std::string policy = policyOf("/");
  const std::string connect = directive(policy, "connect-src");
  for (const char* allowed : {"http://127.0.0.1:6868", "ws://127.0.0.1:6868", "http://127.0.0.1:9345",
                              "http://127.0.0.1:41234", "ws://127.0.0.1:41234"})
    EXPECT_NE(connect.find(allowed), std::string::npos) << allowed << " in " << connect;
  // A name could reach another account's listener on ::1.
  EXPECT_EQ(policy.find("localhost"), std::string::npos) << policy;
  // A wildcard port would open every loopback port, and 6869 stands for a neighbour of the allowed
  // 6868 that must not slip in.
  EXPECT_EQ(connect.find(":*"), std::string::npos) << connect;
  EXPECT_EQ(connect.find("6869"), std::string::npos) << connect;
  EXPECT_NE(directive(policy, "img-src").find(" https:"), std::string::npos) << policy;
  EXPECT_EQ(directive(policy, "script-src"), "script-src 'self'");

  // The same server must now name the new port, which fails if the policy was built once and kept.
  terminal = 50001;
  EXPECT_NE(policyOf("/").find("ws://127.0.0.1:50001"), std::string::npos);
  EXPECT_EQ(policyOf("/style.css"), "");  // only pages carry it
}

// Without "frontend/dist" in the tree the server can't be made at all, so the error comes from
// NewAssetServer and not from the first request.
TEST(AssetServer, NeedsTheFrontendTree) {
  auto server = NewAssetServer(embed::FileTree(std::vector<embed::File>{{"embed/x.txt", "x"}}));
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().What().starts_with("create frontend asset sub-fs: ")) << server.error().What();
}

// The proxy settings of the environment are ignored, since a proxy could answer in place of the
// loopback server under test.
utils::Result<utils::HttpResponse> Get(std::uint16_t port, const std::string& path) {
  utils::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.use_env_proxy = false;
  req.timeout = std::chrono::seconds(5);
  return utils::HttpDo(req);
}

TEST(AssetServer, ServesTheEmbeddedBuildOnLoopback) {
  auto server = NewAssetServer(embed::FrontendFiles());
  ASSERT_TRUE(server) << server.error().What();
  // Port 0 lets the system pick a free port, so the real one has to be read back with Port().
  ASSERT_TRUE((*server)->Start(0));
  std::uint16_t port = (*server)->Port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE((*server)->Start(0));  // a second start changes nothing
  EXPECT_EQ((*server)->Port(), port);

  auto index = Get(port, "/");
  ASSERT_TRUE(index) << index.error().What();
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, *embed::FrontendFiles().ReadFile("frontend/dist/index.html"));
  // No caller has a body for this port: one is refused before it is read.
  utils::HttpRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  post.body = "x";
  post.use_env_proxy = false;
  auto refused = utils::HttpDo(post);
  ASSERT_TRUE(refused) << refused.error().What();
  EXPECT_EQ(refused->status, 413);

  // A taken port fails with the text the start-up failure message looks for.
  auto other = NewAssetServer(Fixture());
  // The first server must still be running here, as it is what holds the port.
  auto r = (*other)->Start(port);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("listen on :" + std::to_string(port)), std::string::npos) << r.error().What();

  // Stopping twice succeeds both times. Port() falls back to 0 afterwards, so the request below
  // uses the number saved earlier to show that nothing answers there any more.
  EXPECT_TRUE((*server)->Stop());
  EXPECT_TRUE((*server)->Stop());
  EXPECT_EQ((*server)->Port(), 0);
  EXPECT_FALSE(Get(port, "/"));
}

}  // namespace
}  // namespace desktop
