// The door check every local port runs on a request's head: the Host must
// name this machine and the listener's port, and by the port's rule a
// present Origin must be one of the program's own, and a tag's cross-site
// fetch reaches no token-free route.
#include "host/http/local_door.h"

#include <gtest/gtest.h>

namespace {

using host::OriginRule;

// A manifest key and the id the browser derives from it (SHA-256 of the
// decoded key, first 16 bytes in hex written with a..p).
const std::string kKey = "AAAA";
// Sixteen digest bytes at two letters each make the 32 letters here. The letter a stands for 0 and
// p for 15, so the opening "ha" is the byte 0x70.
const std::string kID = "hajoiamiieihkcebbobooenpljpcckig";

// An id is derived only from a key that decodes. Text that is not base64 yields the empty string,
// never an id made from whatever part could be read.
TEST(LocalDoor, ExtensionIDFollowsTheManifestKey) {
  EXPECT_EQ(host::ExtensionIDFromKey(kKey), kID);
  EXPECT_EQ(host::ExtensionIDFromKey("not base64!"), "");
}

// The listener's port is 6868 in every row. A bare name passes without a port, but a port that is
// given must match digit for digit: "localhost:06868" fails although it is the same number, and so
// does an empty port after the colon. Names ignore case, yet take no trailing dot, no user part
// and no shortened form such as "127.1".
TEST(LocalDoor, HostNamesThisMachineAndThisPortOnly) {
  struct Case {
    std::string host;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"[::1]", true},
      {"LocalHost:6868", true},
      {"127.0.0.1:6868", true},
      {"[::1]:6868", true},
      {"localhost:1", false},
      {"localhost:06868", false},
      {"localhost:", false},
      {"localhost:6868 ", false},
      {"localhost.", false},
      {"localhost:9@evil.example", false},
      {"user@localhost", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"[::1]:68680", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::IsLocalHostHeader(c.host, 6868), c.local) << c.host;
  // A listener whose port is unknown takes no port part.
  EXPECT_TRUE(host::IsLocalHostHeader("localhost", 0));
  // Port 0 means unknown here, not a number to compare with, so a Host that spells out ":0" is
  // refused although the digits agree.
  EXPECT_FALSE(host::IsLocalHostHeader("localhost:0", 0));
}

// Builds a request straight from its parts, with no socket or parser, so a test can hand the door
// heads of any shape. The port given here is the listener's, which the Host header is then checked
// against.
host::Request Head(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                   std::uint16_t port = 6868) {
  host::Request r;
  r.method = "POST";
  r.path = path;
  r.local_port = port;
  // Add keeps a repeated name as a second entry, which the tests of doubled Host and Origin
  // headers depend on.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(LocalDoor, HostOriginAndFetchSiteByRule) {
  // The key and the window origins are set through free functions and outlast this test, so both
  // must be in place before the first row and are put back after the last.
  host::SetOwnExtensionKey(kKey);
  host::SetWindowOrigins({"http://window.local"});
  struct Case {
    OriginRule rule;
    std::string host, origin, fetch_site, path;
    bool admitted;
  };
  // An extension's origin is its id behind this scheme, so this row passes only if the door
  // derives the same id from the key set above. A well-formed id of another extension is refused
  // further down.
  const std::string ext = "chrome-extension://" + kID;
  const Case cases[] = {
      {OriginRule::kAssets, "127.0.0.1:6868", "https://evil.example", "", "/", false},
      {OriginRule::kAssets, "127.0.0.1:6868", "http://127.0.0.1:6868", "", "/", false},
      {OriginRule::kAssets, "127.0.0.1:6868", "http://127.0.0.1:9345", "", "/", true},
      // No address the program writes: a page there may be another
      // account's, on [::1].
      {OriginRule::kAssets, "127.0.0.1:6868", "http://localhost:9345", "", "/", false},
      {OriginRule::kAssets, "127.0.0.1:6868", "", "cross-site", "/assets/logo.png", true},
      {OriginRule::kAssets, "localhost", "", "", "/", true},
      {OriginRule::kAssets, "evil.example:6868", "", "", "/", false},
      {OriginRule::kAssets, "", "", "", "/", false},
      // Every loopback page but the program's own is foreign.
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "http://127.0.0.1:3000", "", "/mcp", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "http://127.0.0.1:6868", "", "/mcp", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "https://localhost:9345", "", "/mcp", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "null", "", "/mcp", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "http://localhost:9345", "", "/mcp", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "http://127.0.0.1:9345", "", "/mcp", true},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "", "", "/mcp", true},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "", "cross-site", "/sse", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "", "same-site", "/mcp", false},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "", "same-origin", "/mcp", true},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "", "none", "/mcp", true},
      {OriginRule::kOwnOnly, "127.0.0.1:6868", "http://127.0.0.1:9345", "same-site", "/mcp", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "", "/api/v1/task/GetAllTasks", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://127.0.0.1:9345", "", "/ws", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://localhost:9345", "", "/ws", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://localhost:9345", "", "/api/v1/i18n/SetLanguage", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://window.local", "", "/ws", true},
      {OriginRule::kOwn, "127.0.0.1:6868", ext, "", "/api/file", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", "", "/ws", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://localhost:9346", "", "/", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://127.0.0.1:3000", "", "/api/v1/auth/Login", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "null", "", "/api/v1/auth/LogFrontend", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "null", "", "/api/ping", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "https://evil.example", "", "/API/Activate", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "https://evil.example", "", "/api/deeplink", true},
      {OriginRule::kOwn, "evil.example:6868", "", "", "/api/ping", false},
      {OriginRule::kOwn, "localhost:9345", "", "", "/api/ping", false},
      // A tag reaches no token-free route; token routes, pages and the
      // hand-off keep serving tags (the UI shows work files in <img>).
      {OriginRule::kOwn, "127.0.0.1:6868", "", "cross-site", "/api/v1/auth/GetCaptcha", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "same-site", "/API/V1/I18N/SetLanguage", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "http://127.0.0.1:9345", "same-site", "/api/v1/auth/GetCaptcha", true},
      // The local API's own pages are the work folder's: a page's too.
      {OriginRule::kOwn, "127.0.0.1:6868", "", "same-origin", "/api/v1/auth/GetCaptcha", false},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "none", "/api/v1/auth/GetCaptcha", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "cross-site", "/api/v1/task/GetAllTasks", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "same-site", "/data/t1/shot.png", true},
      {OriginRule::kOwn, "127.0.0.1:6868", "", "cross-site", "/api/ping", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty field in the table means the header is left out, not sent with an empty value. The
    // door tells the two apart: a missing Origin can pass, while an empty one is refused in the
    // next test.
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.fetch_site.empty()) headers.emplace_back("Sec-Fetch-Site", c.fetch_site);
    host::ResponseWriter w;
    EXPECT_EQ(host::AdmitLocal(w, Head(c.path, headers), c.rule), c.admitted)
        << c.host << " " << c.origin << " " << c.fetch_site << " " << c.path;
    // A refusal must also have written its whole answer, since the caller only learns false and
    // has nothing else to send.
    if (!c.admitted) {
      EXPECT_EQ(w.Status(), 403);
      EXPECT_EQ(w.Body(), "Forbidden\n");
    }
  }
  // A failed EXPECT does not leave the test, so this cleanup runs even when rows above failed.
  host::SetWindowOrigins({});
  host::SetOwnExtensionKey("");
}

// A repeated header is refused rather than resolved by taking the first or last value. A doubled
// Host is a malformed request and gets 400; an empty or doubled Origin is a refused caller and
// gets 403.
TEST(LocalDoor, RepeatedOrEmptyHeadersDecideNothing) {
  host::ResponseWriter twice;
  EXPECT_FALSE(
      host::AdmitLocal(twice, Head("/", {{"Host", "localhost"}, {"Host", "evil.example"}}), OriginRule::kAssets));
  EXPECT_EQ(twice.Status(), 400);
  host::ResponseWriter same;
  // Equal values do not help, and header names match in any case, so "hOST" counts as a second
  // Host.
  EXPECT_FALSE(host::AdmitLocal(same, Head("/", {{"Host", "localhost"}, {"hOST", "localhost"}}), OriginRule::kAssets));
  EXPECT_EQ(same.Status(), 400);

  for (const auto& origins : std::vector<std::vector<std::string>>{
           {""}, {"http://localhost:9345", "null"}, {"http://localhost:9345", "http://localhost:9345"}}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}};
    // Here an empty Origin really is added to the head, unlike in the table test, where empty
    // means absent.
    for (const auto& o : origins) headers.emplace_back("Origin", o);
    host::ResponseWriter w;
    EXPECT_FALSE(host::AdmitLocal(w, Head("/", headers), OriginRule::kOwnOnly)) << origins.size();
    EXPECT_EQ(w.Status(), 403);
  }
}

TEST(LocalDoor, AServersOwnListReplacesTheProgramsOrigins) {
  // Passed as the last argument of AdmitLocal, this decides which present origins are the server's
  // own. It returns false for an empty string, yet the row without an Origin is admitted, so a
  // missing header is not put to it.
  auto own = [](std::string_view o) { return o == "http://term.local"; };
  const std::pair<std::string, bool> cases[] = {
      {"http://term.local", true}, {"http://localhost:9345", false}, {"", true}};
  for (const auto& [origin, admitted] : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:41000"}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    host::ResponseWriter w;
    // Head gets 41000 as well, because the port in the Host must equal the listener's. The nullptr
    // stands where a log function could go.
    EXPECT_EQ(host::AdmitLocal(w, Head("/ws", headers, 41000), OriginRule::kOwnOnly, nullptr, own), admitted) << origin;
  }
}

// A page picks the path, Host and Origin of its refusals: each is cut short
// and its control characters escaped, so refusals can't fill the log or
// forge lines in it.
TEST(LocalDoor, RefusalLinesAreShortAndOneLine) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  // The control characters come first so that they fall within the part that is kept; behind the
  // 60000 letters they would be cut off and the escaping would go untested.
  const std::string long_text = "\n\x1b[31m" + std::string(60000, 'a');
  host::Request r = Head("/" + long_text, {{"Host", "evil.example" + long_text}, {"Origin", "http://x" + long_text}});
  // The method is the caller's text too, and must be cut like the path, Host and Origin.
  r.method = std::string(5000, 'M');
  host::ResponseWriter w;
  EXPECT_FALSE(host::AdmitLocal(w, r, OriginRule::kOwnOnly, log));
  // One refusal logs one line. This has to be an ASSERT, since the checks below read lines[0].
  ASSERT_EQ(lines.size(), 1u);
  // Allows about 300 bytes for each of the four long fields, 1200 in all, against more than 180000
  // sent.
  EXPECT_LT(lines[0].size(), 4 * 300u) << lines[0].size();
  EXPECT_EQ(lines[0].find_first_of("\n\r\x1b"), std::string::npos) << lines[0].substr(0, 200);
  // Looks for the escapes as visible text, which shows that the control characters were rewritten
  // and not just dropped.
  EXPECT_NE(lines[0].find("\\n\\x1b[31m"), std::string::npos) << lines[0].substr(0, 200);
}

}  // namespace
