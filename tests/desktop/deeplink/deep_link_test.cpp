#include "desktop/deeplink/deep_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace desktop {
namespace {

TEST(DeepLink, TokenIsTakenOnlyWhenTheCloudConfirmsIt) {
  struct Case {
    std::string url;
    bool verifier_accepts;
    std::string expected_token;  // what reaches the verifier, "" for nothing
    bool taken;
    std::string published;  // the link handed on to the UI
  };
  const Case cases[] = {
      {"velkhub://token/abc", true, "abc", true, "velkhub://token/abc"},
      {"velkhub://token/abc?r=/task/1", false, "abc", false, "velkhub://token/***"},
      {"velkhub://token/a%2Fb", true, "a/b", true, "velkhub://token/a%2Fb"},
      {"VELKHUB://token/abc", true, "abc", true, "VELKHUB://token/abc"},
      {"velkhub://token/", true, "", false, "velkhub://token/***"},
      {"velkhub://token", true, "", false, "velkhub://token"},
      {"velkhub://market/t/42/key", true, "", false, "velkhub://market/t/42/key"},
      {"velkhub://other/abc", true, "", false, "velkhub://other/abc"},
      {"evil://token/abc?velkhub://", true, "", false, "evil://token/***"},
      {"https://token/abc#velkhub://x", true, "", false, "https://token/***"},
      {"velkhub://token/%zz", true, "", false, "velkhub://token/***"},  // does not parse
      // Every spelling of a refused token link is masked the one way.
      {"velkhub://%74oken/ATTACKER123", false, "ATTACKER123", false, "velkhub://token/***"},
      {"velkhub://%2574oken/ATTACKER123", true, "", false, "velkhub://token/***"},
      {"velkhub://token%2FATTACKER123", true, "", false, "velkhub://token/***"},
      {"velkhub:///token/ATTACKER123", true, "", false, "velkhub://token/***"},
      {"velkhub://%2Ftoken/ATTACKER123", true, "", false, "velkhub://token/***"},
      {"not a url", true, "", false, "not a url"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    TokenVerifier verify = [&](const std::string& token) -> utils::Result<void> {
      seen.push_back(token);
      if (c.verifier_accepts) return {};
      return utils::Fail("invalid token");
    };
    auto [url, taken] = HandleDeepLinkToken(c.url, verify);
    EXPECT_EQ(url, c.published) << c.url;
    EXPECT_EQ(taken, c.taken) << c.url;
    EXPECT_EQ(seen, c.expected_token.empty() ? std::vector<std::string>{} : std::vector{c.expected_token}) << c.url;
  }
  // Without a verifier nothing is accepted, and the token stays hidden.
  EXPECT_EQ(HandleDeepLinkToken("velkhub://token/abc", nullptr),
            std::make_pair(std::string("velkhub://token/***"), false));
}

TEST(DeepLink, MaskHidesTokensAndShareKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"velkhub://token/secret-value", "velkhub://token/***"},
      {"VELKHUB://TOKEN/secret?r=/task/1", "VELKHUB://token/***"},
      // The handler decodes the host, so an escaped "token" carries a token
      // too; it is written as the handler reads it.
      {"velkhub://%74oken/secret", "velkhub://token/***"},
      {"velkhub://%74oken/secret?next=velkhub://token/x", "velkhub://token/***"},
      {"https://example.com/?to=velkhub://token/secret", "https://example.com/?to=velkhub://token/***"},
      {"velkhub://market/t/42", "velkhub://market/t/42"},
      {"velkhub://market/t/42/", "velkhub://market/t/42/"},
      {"velkhub://market/w/42/s3cret", "velkhub://market/w/42/***"},
      {"velkhub://%6Darket/w/42/s3cret", "velkhub://%6Darket/w/42/***"},
      {"velkhub://market/t/42/s3cret/more?x=1", "velkhub://market/t/42/***?x=1"},
      {"velkhub://market/t/42?shareKey=s3cret&x=1", "velkhub://market/t/42?shareKey=***&x=1"},
      {"velkhub://settings?tab=mcp", "velkhub://settings?tab=mcp"},
      // Eight decodings at most, as the UI does; a link still encoded after
      // them could be anything, a token link included.
      {"velkhub://%2525252525252574oken/secret", "velkhub://token/***"},
      {"velkhub://%252525252525252574oken/secret", "velkhub://***"},
  };
  for (const auto& [link, masked] : cases) EXPECT_EQ(MaskDeepLink(link), masked) << link;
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

// Decoding "until stable" once took time in the square of the nesting:
// a link of any size is masked and handled in a bounded number of passes,
// and one past the length cap is refused unread.
TEST(DeepLink, NestedEscapesTakeLinearTime) {
  std::string nested = "velkhub://%";
  for (int i = 0; i < 100000; ++i) nested += "25";
  nested += "74oken/ATTACKER123";  // about 200 KB, "token" under 100,001 encodings
  // This thread's processor time: a loaded machine stretches the wall clock,
  // not the work (the square-time decoding took seconds of it).
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto started = cpu_now();
  EXPECT_EQ(MaskDeepLink(nested), "velkhub://***");
  EXPECT_TRUE(utils::IsTokenDeepLink(nested));
  bool verified = false;
  auto [url, taken] = HandleDeepLinkToken(nested, [&](const std::string&) -> utils::Result<void> {
    verified = true;
    return {};
  });
  EXPECT_EQ(url, "velkhub://***");
  EXPECT_FALSE(taken);
  EXPECT_FALSE(verified);
  EXPECT_EQ(utils::LoggedDeepLink(nested), "\"velkhub://***\"");
  EXPECT_EQ(utils::LoggedDeepLink("velkhub://market/t/" + std::string(5000, 'y')),
            "\"velkhub://market/t/" + std::string(256 - 19, 'y') + "\"...");
  EXPECT_LT(cpu_now() - started, std::chrono::milliseconds(100));

  // Just under the cap, the link is read as usual.
  std::string plain = "velkhub://market/t/42?x=" + std::string(utils::kMaxDeepLinkBytes - 24, 'a');
  ASSERT_EQ(plain.size(), utils::kMaxDeepLinkBytes);
  EXPECT_EQ(HandleDeepLinkToken(plain, nullptr), std::make_pair(plain, false));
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

// The desktop's helpers run only when something is not yet in place: the
// entry, the icon, or the default handler in mimeapps.list.
TEST(DeepLink, AStartThatFindsItAllInPlaceRunsNoHelper) {
  testsupport::TempDir dir;
  const auto bin = dir / "bin", calls = dir / "calls", config = dir / "config";
  ASSERT_TRUE(utils::MakeDirs(bin));
  // Records its call and leaves mimeapps.list as the real one does: a new
  // file moved into place.
  const std::string stub =
      "#!/bin/sh\necho \"$0 $*\" >> '" + calls.string() +
      "'\n[ \"$1\" = default ] && mkdir -p \"$XDG_CONFIG_HOME\" && "
      "printf '[Default Applications]\\n%s=%s;\\n' \"$3\" \"$2\" > \"$XDG_CONFIG_HOME/mimeapps.list.new\" && "
      "mv -f \"$XDG_CONFIG_HOME/mimeapps.list.new\" \"$XDG_CONFIG_HOME/mimeapps.list\"\n"
      "exit 0\n";
  ASSERT_TRUE(utils::WriteFileAtomic(bin / "xdg-mime", stub, 0755));
  ASSERT_TRUE(utils::WriteFileAtomic(bin / "update-desktop-database", stub, 0755));
  const std::string search = bin.string() + ":/usr/bin:/bin";
  testsupport::ScopedEnv path("PATH", search.c_str());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  SchemeRegistration reg;
  reg.data_home = dir / "data";
  reg.executable = "/opt/velk/velk-agent";
  reg.icon_png = "png";
  auto runs = [&] {
    auto text = utils::ReadFile(calls).value_or("");
    std::filesystem::remove(calls);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  struct Step {
    const char* what;
    std::function<void()> before;
    int helpers;
  } steps[] = {
      {"first start", [] {}, 2},
      {"nothing changed", [] {}, 0},
      {"another default handler",
       [&] {
         (void)utils::WriteFileAtomic(config / "mimeapps.list",
                                      "[Default Applications]\nx-scheme-handler/velkhub=other.desktop;\n");
       },
       2},
      {"moved program", [&] { reg.executable = "/opt/velk2/velk-agent"; }, 2},
      {"new icon", [&] { reg.icon_png = "png2"; }, 2},
      {"in place again", [] {}, 0},
  };
  // It says who gets sign-in links: the user's alone, whatever the umask.
  const mode_t old_umask = ::umask(0);
  for (auto& step : steps) {
    step.before();
    ASSERT_TRUE(RegisterDeepLink(reg)) << step.what;
    EXPECT_EQ(runs(), step.helpers) << step.what;
    if (step.helpers == 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat((config / "mimeapps.list").c_str(), &st), 0) << step.what;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << step.what;
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace desktop
