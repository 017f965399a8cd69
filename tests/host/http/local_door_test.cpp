// The door check every local port runs before its handlers: the Host must
// name this machine, and by the port's rule a present Origin must be a
// loopback page or one of the program's own.
#include "host/http/local_door.h"

#include <gtest/gtest.h>

namespace {

using service::OriginRule;

// A manifest key and the id the browser derives from it (SHA-256 of the
// decoded key, first 16 bytes in hex written with a..p).
const std::string kKey = "AAAA";
const std::string kID = "hajoiamiieihkcebbobooenpljpcckig";

TEST(LocalDoor, ExtensionIDFollowsTheManifestKey) {
  EXPECT_EQ(service::ExtensionIDFromKey(kKey), kID);
  EXPECT_EQ(service::ExtensionIDFromKey("not base64!"), "");
}

TEST(LocalDoor, HostAndOriginByRule) {
  service::SetOwnExtensionKey(kKey);
  service::SetWindowOrigins({"http://window.local"});
  struct Case {
    OriginRule rule;
    std::string host, origin, path;
    bool admitted;
  };
  const std::string ext = "chrome-extension://" + kID;
  const Case cases[] = {
      {OriginRule::kAny, "127.0.0.1:9345", "https://evil.example", "/", true},
      {OriginRule::kAny, "localhost", "", "/", true},
      {OriginRule::kAny, "[::1]:9345", "", "/", true},
      {OriginRule::kAny, "evil.example:9345", "", "/", false},
      {OriginRule::kAny, "localhost.evil.example", "", "/", false},
      {OriginRule::kAny, "127.0.0.1.nip.io", "", "/", false},
      {OriginRule::kAny, "", "", "/", false},
      {OriginRule::kLoopback, "127.0.0.1:6869", "http://127.0.0.1:3000", "/mcp", true},
      {OriginRule::kLoopback, "127.0.0.1:6869", "http://localhost.evil.example", "/mcp", false},
      {OriginRule::kLoopback, "127.0.0.1:6869", "http://user@127.0.0.1", "/mcp", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "/api/v1/task/GetAllTasks", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://127.0.0.1:9345", "/ws", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://localhost:9345", "/ws", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://window.local", "/ws", true},
      {OriginRule::kOwn, "127.0.0.1:6868", ext, "/api/file", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", "/ws", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://localhost:9346", "/", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://127.0.0.1:3000", "/api/v1/auth/Login", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "null", "/api/v1/auth/LogFrontend", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "null", "/api/ping", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "https://evil.example", "/API/Activate", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "https://evil.example", "/api/deeplink", true},
      {OriginRule::kOwn, "evil.example:6868", "", "/api/ping", false},
  };
  for (const auto& c : cases) {
    service::Request r;
    r.method = "GET";
    r.path = c.path;
    if (!c.host.empty()) r.headers.Set("Host", c.host);
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    service::ResponseWriter w;
    EXPECT_EQ(service::AdmitLocal(w, r, c.rule), c.admitted) << c.host << " " << c.origin << " " << c.path;
    if (!c.admitted) {
      EXPECT_EQ(w.Status(), 403);
      EXPECT_EQ(w.Body(), "Forbidden\n");
    }
  }
  // An Origin header present but empty is not "no Origin".
  service::Request empty;
  empty.path = "/";
  empty.headers.Set("Host", "127.0.0.1");
  empty.headers.Set("Origin", "");
  service::ResponseWriter w;
  EXPECT_FALSE(service::AdmitLocal(w, empty, OriginRule::kOwn));
  service::SetWindowOrigins({});
  service::SetOwnExtensionKey("");
}

}  // namespace
