// Secrets in addresses: what a settings read shows, and what a save that
// sends the shown text back ends up storing.
#include "core/service/secret_mask.h"

#include <gtest/gtest.h>

namespace {

using service::URLQuery;
using utils::Json;

TEST(SecretMaskTest, AddressesShowNeitherUserInfoNorQueryValues) {
  struct Case {
    std::string url;
    URLQuery query;
    std::string shown;
  } cases[] = {
      {"", URLQuery::kMask, ""},
      {"http://proxy:3128", URLQuery::kKeep, "http://proxy:3128"},
      {"http://bob:pw@proxy:3128", URLQuery::kKeep, "http://********@proxy:3128"},
      {"socks5://bob@10.0.0.1:1080", URLQuery::kKeep, "socks5://********@10.0.0.1:1080"},
      {"bob:pw@proxy:3128", URLQuery::kKeep, "********@proxy:3128"},
      // A password holding "@" ends at the last one before the host.
      {"http://bob:p@ss@h/v1", URLQuery::kKeep, "http://********@h/v1"},
      // An "@" in the path or query is not user-info.
      {"https://h/users/@me?a=b@c", URLQuery::kKeep, "https://h/users/@me?a=b@c"},
      {"https://h/sse?token=abc&mode=&flag#top", URLQuery::kMask, "https://h/sse?token=********&mode=&flag#top"},
      {"https://u:p@h/mcp?key=1&key=2", URLQuery::kMask, "https://********@h/mcp?key=********&key=********"},
      {"https://h/sse?token=abc", URLQuery::kKeep, "https://h/sse?token=abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::MaskURL(c.url, c.query), c.shown) << c.url;
}

TEST(SecretMaskTest, TheShownAddressSavedBackKeepsTheStoredSecrets) {
  const std::string stored = "https://bob:pw@h/mcp?key=one&mode=x&key=two";
  struct Case {
    std::string incoming, saved;
  } cases[] = {
      // What the read showed comes back unchanged.
      {service::MaskURL(stored, URLQuery::kMask), stored},
      {service::MaskURL(stored, URLQuery::kKeep), stored},
      // The user changed the host or a plain value: the secrets stay.
      {"https://********@other/mcp?key=********&mode=y&key=********", "https://bob:pw@other/mcp?key=one&mode=y&key=two"},
      // A new secret replaces the old one; a new address without the mask
      // is taken whole.
      {"https://eve:new@h/mcp?key=********", "https://eve:new@h/mcp?key=one"},
      {"https://h/mcp", "https://h/mcp"},
      // A masked part the stored address lacks is dropped, never stored as
      // the mask.
      {"https://********@h/mcp?key=********&key=********&key=********&extra=********",
       "https://bob:pw@h/mcp?key=one&key=two&key=&extra="},
  };
  for (const auto& c : cases) EXPECT_EQ(service::KeepStoredURLSecrets(c.incoming, stored), c.saved) << c.incoming;
  EXPECT_EQ(service::KeepStoredURLSecrets("http://********@proxy:1", ""), "http://proxy:1");
}

TEST(SecretMaskTest, AISettingsRoundTrip) {
  const Json stored = {{"p", {{"apiKey", "sk-0123456789"},
                              {"baseUrl", "https://u:basepw@h/v1"},
                              {"proxyUrl", "http://bob:proxypw@proxy:3128"},
                              {"model", "m"}}},
                       {"odd", "not an object"}};
  Json shown = service::MaskAISecrets(stored);
  EXPECT_EQ(shown["p"]["apiKey"], "********6789");
  EXPECT_EQ(shown["p"]["baseUrl"], "https://********@h/v1");
  EXPECT_EQ(shown["p"]["proxyUrl"], "http://********@proxy:3128");
  EXPECT_EQ(shown["odd"], "not an object");
  EXPECT_EQ(service::KeepStoredAISecrets(shown, stored), stored);

  // A new proxy replaces the stored one; a provider the store lacks keeps
  // no mask.
  shown["p"]["proxyUrl"] = "http://eve:pw2@proxy2:3128";
  shown["q"] = {{"apiKey", "********"}, {"proxyUrl", "http://********@x:1"}};
  Json saved = service::KeepStoredAISecrets(shown, stored);
  EXPECT_EQ(saved["p"]["proxyUrl"], "http://eve:pw2@proxy2:3128");
  EXPECT_EQ(saved["p"]["apiKey"], "sk-0123456789");
  EXPECT_EQ(saved["q"], Json({{"apiKey", ""}, {"proxyUrl", "http://x:1"}}));
}

}  // namespace
