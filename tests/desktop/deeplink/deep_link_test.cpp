#include "desktop/deeplink/deep_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace app {
namespace {

TEST(DeepLink, TokenIsTakenOnlyWhenTheCloudConfirmsIt) {
  struct Case {
    std::string url;
    bool verifier_accepts;
    std::string expected_token;  // what reaches the verifier, "" for nothing
    bool taken;
  };
  const Case cases[] = {
      {"velkhub://token/abc", true, "abc", true},
      {"velkhub://token/abc", false, "abc", false},
      {"velkhub://token/a%2Fb", true, "a/b", true},
      {"velkhub://token/", true, "", false},
      {"velkhub://token", true, "", false},
      {"velkhub://market/t/42", true, "", false},
      {"velkhub://other/abc", true, "", false},
      {"velkhub://token/%zz", true, "", false},  // does not parse
      {"not a url", true, "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    TokenVerifier verify = [&](const std::string& token) -> utils::Result<void> {
      seen.push_back(token);
      if (c.verifier_accepts) return {};
      return utils::Fail("invalid token");
    };
    auto [url, taken] = HandleDeepLinkToken(c.url, verify);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(taken, c.taken) << c.url;
    EXPECT_EQ(seen, c.expected_token.empty() ? std::vector<std::string>{} : std::vector{c.expected_token})
        << c.url;
  }
  // Without a verifier nothing is accepted.
  EXPECT_FALSE(HandleDeepLinkToken("velkhub://token/abc", nullptr).second);
}

TEST(DeepLink, MaskHidesTheToken) {
  struct Case {
    std::string url, masked;
  } cases[] = {
      {"velkhub://token/secret-value", "velkhub://token/***"},
      {"velkhub://market/t/42", "velkhub://market/t/42"},
      {"VELKHUB://Token/secret", "VELKHUB://Token/***"},
      // The handler decodes the host, so an escaped "token" carries a token too.
      {"velkhub://%74oken/secret", "velkhub://%74oken/***"},
      {"velkhub://%74oken/secret?next=velkhub://token/x", "velkhub://%74oken/***"},
      {"https://example.com/?to=velkhub://token/secret", "https://example.com/?to=velkhub://token/***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDeepLink(c.url), c.masked) << c.url;
  // Whatever link reaches the verifier, its log form keeps the token out.
  for (std::string url : {"velkhub://%74oken/secret", "velkhub://token/secret"}) {
    std::string token;
    HandleDeepLinkToken(url, [&](const std::string& t) -> utils::Result<void> {
      token = t;
      return {};
    });
    EXPECT_EQ(token, "secret");
    EXPECT_EQ(MaskDeepLink(url).find(token), std::string::npos) << url;
  }
}

TEST(DeepLink, DesktopEntryPointsAtTheLastExecutable) {
  testsupport::TempDir dir;
  SchemeRegistration reg;
  reg.data_home = dir.path();
  reg.executable = "/opt/velk agent/bin/velk-agent";
  reg.set_default_handler = false;
  reg.icon_png = "png";
  ASSERT_TRUE(RegisterDeepLink(reg));
  auto entry = dir.path() / "applications" / "velk-agent.desktop";
  auto text = utils::ReadFile(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/velk agent/bin/velk-agent\" %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("MimeType=x-scheme-handler/velkhub;\n"), std::string::npos);
  EXPECT_NE(text->find("Icon=" + (dir.path() / "icons" / "velk-agent.png").string()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Another folder rewrites the entry; characters the format reserves are
  // escaped so the path stays one argument.
  reg.executable = "/tmp/a$b\"c`d\\e%f/velk-agent";
  ASSERT_TRUE(RegisterDeepLink(reg));
  text = utils::ReadFile(entry);
  EXPECT_NE(text->find(R"(Exec="/tmp/a\\$b\\"c\\`d\\\\e%%f/velk-agent" %u)"), std::string::npos) << *text;

  reg.executable = "/tmp/x\ny";
  EXPECT_FALSE(RegisterDeepLink(reg));
}

}  // namespace
}  // namespace app
