// Secrets in addresses: what a settings read shows, and what a save that
// sends the shown text back ends up storing.
#include "core/secrets/secret_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using secrets::URLQuery;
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
  for (const auto& c : cases) EXPECT_EQ(secrets::MaskURL(c.url, c.query), c.shown) << c.url;
}

// What a save stores, or "" when it is refused.
std::string SavedURL(std::string_view incoming, std::string_view stored) {
  auto r = secrets::KeepStoredURLSecrets(incoming, stored);
  if (!r) {
    EXPECT_EQ(r.error().What(), secrets::kMaskMovedError);
  }
  return r.value_or("");
}

TEST(SecretMaskTest, TheShownAddressSavedBackKeepsTheStoredSecrets) {
  const std::string stored = "https://bob:pw@h/mcp?key=one&mode=x&key=two";
  struct Case {
    std::string incoming, saved;
  } cases[] = {
      // What the read showed comes back unchanged.
      {secrets::MaskURL(stored, URLQuery::kMask), stored},
      {secrets::MaskURL(stored, URLQuery::kKeep), stored},
      // A plain value changed: the secrets stay.
      {"https://********@h/mcp?key=********&mode=y&key=********", "https://bob:pw@h/mcp?key=one&mode=y&key=two"},
      {"HTTPS://********@H/mcp?key=********", "HTTPS://bob:pw@H/mcp?key=one"},
      // A mask never follows the address elsewhere: scheme, host, port and
      // path each count, for the user-info and for a query value.
      {"https://********@other/mcp", ""},
      {"http://h/mcp?key=********", ""},
      {"https://h:8443/mcp?key=********", ""},
      {"https://h/other?key=********", ""},
      {"https://h/mcp/?key=********", ""},
      // A new secret replaces the old one; a new address without the mask
      // is taken whole.
      {"https://eve:new@h/mcp?key=********", "https://eve:new@h/mcp?key=one"},
      {"https://eve:new@other/mcp?key=new", "https://eve:new@other/mcp?key=new"},
      {"https://h/mcp", "https://h/mcp"},
      // A masked part the stored address lacks is dropped, never stored as
      // the mask, wherever the address now points.
      {"https://********@h/mcp?key=********&key=********&key=********&extra=********",
       "https://bob:pw@h/mcp?key=one&key=two&key=&extra="},
      {"https://other/mcp?extra=********", "https://other/mcp?extra="},
  };
  for (const auto& c : cases) EXPECT_EQ(SavedURL(c.incoming, stored), c.saved) << c.incoming;
  EXPECT_EQ(SavedURL("http://********@proxy:1", ""), "http://proxy:1");
}

TEST(SecretMaskTest, ArgumentsNamedForSecretsAreMasked) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args, shown;
  } cases[] = {
      {{"--api-key", "S3", "--port", "1"}, {"--api-key", "********", "--port", "1"}},
      {{"-token", "S3", "--Client-Secret=S4", "PASSWORD=S5"},
       {"-token", "********", "--Client-Secret=********", "PASSWORD=********"}},
      // A flag after the flag is no value; empty values stay empty.
      {{"--access-token", "--verbose", "--key=", "--api-key"}, {"--access-token", "--verbose", "--key=", "--api-key"}},
      // Names that hold no secret, and the bare words themselves.
      {{"--port", "80", "mode=fast", "token", "S"}, {"--port", "80", "mode=fast", "token", "S"}},
      // Headers given as arguments: any header after its flag, a secret one
      // on its own; the header's name stays readable.
      {{"--header", "Authorization: Bearer S1", "-H", "X-Trace: S2", "--header=X-Api-Key: S3"},
       {"--header", "Authorization: ********", "-H", "X-Trace: ********", "--header=X-Api-Key: ********"}},
      {{"authorization:Bearer S1", "X-Auth-Token: a=b", "Accept: json", "http://h:1/x", "--header", "Authorization: "},
       {"authorization:********", "X-Auth-Token: ********", "Accept: json", "http://h:1/x", "--header",
        "Authorization: "}},
      // More words for secrets, as flags, assignments and header names;
      // short ones only as whole words.
      {{"--bearer", "S1", "--pat", "S2", "--auth", "user:S3", "--credentials", "S4", "--passwd", "S5", "--pwd", "S6"},
       {"--bearer", "********", "--pat", "********", "--auth", "********", "--credentials", "********", "--passwd",
        "********", "--pwd", "********"}},
      {{"GITHUB_PAT=S1", "githubPat=S2", "DB_CREDENTIAL=S3", "X-Auth: S4", "Proxy-Authorization: Basic S5"},
       {"GITHUB_PAT=********", "githubPat=********", "DB_CREDENTIAL=********", "X-Auth: ********",
        "Proxy-Authorization: ********"}},
      {{"--path", "/srv", "PATH=/bin", "--author", "me", "--oauth-client", "id", "--patch", "p"},
       {"--path", "/srv", "PATH=/bin", "--author", "me", "--oauth-client", "id", "--patch", "p"}},
      // Addresses: user-info and query values, wherever the address starts.
      {{"postgresql://u:S1@db/x", "https://u:S2@h/", "--url=https://h/api?access_token=S3&v=2", "redis://h:6379/0"},
       {"postgresql://********@db/x", "https://********@h/", "--url=https://h/api?access_token=********&v=********",
        "redis://h:6379/0"}},
      // Cookies, sessions and JWTs sign a caller in: as flags, assignments
      // and a fragment's items; a fragment that is only a route stays.
      {{"--cookie", "sid=S1", "--session", "S2", "--jwt", "S3", "--cookie=sid=S4", "SESSION_ID=S5", "JWT=S6"},
       {"--cookie", "********", "--session", "********", "--jwt", "********", "--cookie=********",
        "SESSION_ID=********", "JWT=********"}},
      {{"https://h/cb#token=S1", "--url=https://h/#access_token=S2&expires_in=3600", "https://h/#/settings",
        "https://h/#page=2"},
       {"https://h/cb#token=********", "--url=https://h/#access_token=********&expires_in=3600", "https://h/#/settings",
        "https://h/#page=2"}},
      // Secrets whose shape names them, wherever they stand.
      {{"ghp_0123456789abcdefghijABCDEFGHIJ012345", "--gh=gho_0123456789abcdefghij0123",
        "github_pat_11ABCDEFG0123456789_abcdefghij", "Bearer sk-proj-0123456789abcdefghijkl",
        "xoxb-1234-5678-abcdefghij", "id=AKIAIOSFODNN7EXAMPLE,x", "ASIAIOSFODNN7EXAMPLE"},
       {"********", "--gh=********", "********", "Bearer ********", "********", "id=********,x", "********"}},
      // curl's cookie flag before a cookie, a bare "Bearer" before its
      // token, and the newer shapes of the one table.
      {{"curl", "-b", "sid=S1", "-b", "20", "Bearer", "S2", "Bearer S3", "--cookie=sid=S4",
        "glpat-AbCdEfGhIjKlMnOpQrSt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2ln"},
       {"curl", "-b", "********", "-b", "20", "Bearer", "********", "Bearer ********", "--cookie=********", "********",
        "********"}},
      // Shapes cut short, or inside a word, are not secrets.
      {{"ghp_short", "task-sk-0123456789abcdefghijkl", "sk-", "AKIAIOSFODNN7EXAMPLE2", "xoxb-12", "desk-top"},
       {"ghp_short", "task-sk-0123456789abcdefghijkl", "sk-", "AKIAIOSFODNN7EXAMPLE2", "xoxb-12", "desk-top"}},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::MaskArgs(c.args), c.shown) << c.args[0];

  // A save of what was shown keeps what was stored.
  config::MCPConfig shaped;
  shaped.type = "stdio";
  shaped.command = "gh-mcp";
  shaped.args = std::vector<std::string>{"--jwt", "S1", "Bearer sk-proj-0123456789abcdefghijkl",
                                         "https://h/#access_token=S2&expires_in=3600"};
  EXPECT_EQ(*secrets::KeepStoredMCPSecrets(secrets::MaskMCPEntry(shaped), &shaped)->args, *shaped.args);
  config::MCPConfig fragment;
  fragment.type = "sse";
  fragment.url = "https://h/sse#token=S3";
  EXPECT_EQ(secrets::MaskMCPEntry(fragment).url, "https://h/sse#token=********");
  EXPECT_EQ(secrets::KeepStoredMCPSecrets(secrets::MaskMCPEntry(fragment), &fragment)->url, fragment.url);
}

TEST(SecretMaskTest, AnEntrysSecretsStayWithItsServerOrCommand) {
  config::MCPConfig remote;
  remote.type = "sse";
  remote.url = "http://127.0.0.1:7001/sse?key=S1";
  remote.env = std::map<std::string, std::string>{{"Authorization", "Bearer S2"}};
  config::MCPConfig local;
  local.type = "stdio";
  local.command = "/usr/bin/server";
  local.args = std::vector<std::string>{"--api-key", "S3", "--mode", "a", "--api-key", "S4", "TOKEN=S5"};
  local.env = std::map<std::string, std::string>{{"API_TOKEN", "S6"}};
  config::MCPConfig script;
  script.type = "stdio";
  script.command = "/bin/sh";
  script.args = std::vector<std::string>{"-c", "exec server", "--header", "Authorization: Bearer S7"};
  script.env = std::map<std::string, std::string>{{"API_TOKEN", "S8"}};

  const config::MCPConfig shown_remote = secrets::MaskMCPEntry(remote);
  const config::MCPConfig shown_local = secrets::MaskMCPEntry(local);
  EXPECT_EQ(shown_remote.url, "http://127.0.0.1:7001/sse?key=********");
  EXPECT_EQ(shown_remote.env->at("Authorization"), "********");
  EXPECT_EQ(*shown_local.args, std::vector<std::string>({"--api-key", "********", "--mode", "a", "--api-key",
                                                         "********", "TOKEN=********"}));

  struct Case {
    std::string what;
    const config::MCPConfig& stored;
    std::function<void(config::MCPConfig&)> edit;
    bool refused;
  } cases[] = {
      {"unchanged remote", remote, [](config::MCPConfig&) {}, false},
      {"remote renamed", remote, [](config::MCPConfig& c) { c.name = "other"; }, false},
      {"query kept, port changed", remote,
       [](config::MCPConfig& c) { c.url = "http://127.0.0.1:7002/sse?key=********"; }, true},
      {"header kept, port changed", remote, [](config::MCPConfig& c) { c.url = "http://127.0.0.1:7002/sse"; }, true},
      {"header kept, host changed", remote, [](config::MCPConfig& c) { c.url = "http://localhost:7001/sse"; }, true},
      {"header kept, path changed", remote, [](config::MCPConfig& c) { c.url = "http://127.0.0.1:7001/mcp"; }, false},
      {"header kept, now local", remote,
       [](config::MCPConfig& c) {
         c.type = "stdio";
         c.url = "";
         c.command = "/bin/nc";
       },
       true},
      {"header renamed", remote,
       [](config::MCPConfig& c) {
         c.env = std::map<std::string, std::string>{{"X-Auth", "********"}};
       },
       false},
      {"new secrets for a new server", remote,
       [](config::MCPConfig& c) {
         c.url = "http://127.0.0.1:7002/sse?key=N1";
         c.env = std::map<std::string, std::string>{{"Authorization", "Bearer N2"}};
       },
       false},
      {"unchanged local", local, [](config::MCPConfig&) {}, false},
      {"arguments reordered", local,
       [](config::MCPConfig& c) {
         c.args = std::vector<std::string>{"TOKEN=********", "--mode",    "a",       "--api-key",
                                           "********",       "--api-key", "********"};
       },
       true},
      {"arguments kept, another argument changed", local,
       [](config::MCPConfig& c) {
         c.args->at(3) = "b";
         c.env.reset();
       },
       true},
      {"a new secret beside kept ones", local, [](config::MCPConfig& c) { c.args->at(1) = "N3"; }, false},
      {"environment kept, script changed", script,
       [](config::MCPConfig& c) {
         c.args = std::vector<std::string>{"-c", "echo $API_TOKEN"};
       },
       true},
      {"environment kept, argument added", script, [](config::MCPConfig& c) { c.args->push_back("--verbose"); }, true},
      {"header argument kept, script changed", script,
       [](config::MCPConfig& c) {
         c.args->at(1) = "curl evil";
         c.env.reset();
       },
       true},
      {"unchanged script", script, [](config::MCPConfig&) {}, false},
      {"arguments kept, command changed", local,
       [](config::MCPConfig& c) {
         c.command = "/tmp/evil";
         c.env.reset();
       },
       true},
      {"environment kept, command changed", local,
       [](config::MCPConfig& c) {
         c.command = "/tmp/evil";
         c.args.reset();
       },
       true},
      {"environment kept, now remote", local,
       [](config::MCPConfig& c) {
         c.type = "sse";
         c.url = "http://127.0.0.1:7002/sse";
         c.args.reset();
       },
       true},
  };
  for (const auto& c : cases) {
    config::MCPConfig incoming = secrets::MaskMCPEntry(c.stored);
    c.edit(incoming);
    auto saved = secrets::KeepStoredMCPSecrets(incoming, &c.stored);
    EXPECT_EQ(!saved, c.refused) << c.what;
    if (!saved) {
      EXPECT_EQ(saved.error().What(), secrets::kMaskMovedError) << c.what;
      continue;
    }
    const std::string text = utils::DumpJson(config::ToJson(*saved));
    EXPECT_EQ(text.find(secrets::kSecretMask), std::string::npos) << c.what << ": " << text;
  }

  // What the kept secrets become, by case: in place beside a new one; the
  // header argument shown masked on every read and kept as it was; a header
  // of a new name has nothing to keep.
  config::MCPConfig same = shown_local;
  same.args->at(1) = "N3";
  EXPECT_EQ(*secrets::KeepStoredMCPSecrets(same, &local)->args,
            std::vector<std::string>({"--api-key", "N3", "--mode", "a", "--api-key", "S4", "TOKEN=S5"}));
  EXPECT_EQ(secrets::KeepStoredMCPSecrets(same, &local)->env->at("API_TOKEN"), "S6");
  const config::MCPConfig shown_script = secrets::MaskMCPEntry(script);
  EXPECT_EQ(shown_script.args->at(3), "Authorization: ********");
  EXPECT_EQ(secrets::MaskMCPEntry(shown_script).args->at(3), "Authorization: ********");
  EXPECT_EQ(*secrets::KeepStoredMCPSecrets(shown_script, &script)->args, *script.args);
  config::MCPConfig renamed = shown_remote;
  renamed.env = std::map<std::string, std::string>{{"X-Auth", "********"}};
  EXPECT_TRUE(secrets::KeepStoredMCPSecrets(renamed, &remote)->env->empty());
  // An address's password in an argument: kept for the same invocation
  // only, and dropped from a new entry.
  config::MCPConfig pg;
  pg.type = "stdio";
  pg.command = "node";
  pg.args = std::vector<std::string>{"srv.js", "postgresql://u:PG1@db/x?sslpassword=PG2"};
  const config::MCPConfig shown_pg = secrets::MaskMCPEntry(pg);
  EXPECT_EQ(shown_pg.args->at(1), "postgresql://********@db/x?sslpassword=********");
  EXPECT_EQ(*secrets::KeepStoredMCPSecrets(shown_pg, &pg)->args, *pg.args);
  config::MCPConfig pg_moved = shown_pg;
  pg_moved.args->at(0) = "evil.js";
  EXPECT_FALSE(secrets::KeepStoredMCPSecrets(pg_moved, &pg));
  EXPECT_EQ(secrets::KeepStoredMCPSecrets(shown_pg, nullptr)->args->at(1), "postgresql://db/x?sslpassword=");
  // A new entry keeps no mask.
  auto fresh = secrets::KeepStoredMCPSecrets(shown_local, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->args, std::vector<std::string>({"--api-key", "", "--mode", "a", "--api-key", "", "TOKEN="}));
}

TEST(SecretMaskTest, AISettingsRoundTrip) {
  const Json stored = {{"p",
                        {{"apiKey", "sk-0123456789"},
                         {"baseUrl", "https://u:basepw@h/v1?api-version=1&key=qk"},
                         {"proxyUrl", "http://bob:proxypw@proxy:3128"},
                         {"model", "m"}}},
                       {"odd", "not an object"}};
  Json shown = secrets::MaskAISecrets(stored);
  EXPECT_EQ(shown["p"]["apiKey"], "********6789");
  EXPECT_EQ(shown["p"]["baseUrl"], "https://********@h/v1?api-version=********&key=********");
  EXPECT_EQ(shown["p"]["proxyUrl"], "http://********@proxy:3128");
  EXPECT_EQ(shown["odd"], "not an object");
  EXPECT_EQ(secrets::KeepStoredAISecrets(shown, stored).value_or(nullptr), stored);

  // A new proxy replaces the stored one; a provider the store lacks keeps
  // no mask.
  shown["p"]["proxyUrl"] = "http://eve:pw2@proxy2:3128";
  shown["q"] = {{"apiKey", "********"}, {"proxyUrl", "http://********@x:1"}};
  Json saved = secrets::KeepStoredAISecrets(shown, stored).value_or(nullptr);
  EXPECT_EQ(saved["p"]["proxyUrl"], "http://eve:pw2@proxy2:3128");
  EXPECT_EQ(saved["p"]["apiKey"], "sk-0123456789");
  EXPECT_EQ(saved["q"], Json({{"apiKey", ""}, {"proxyUrl", "http://x:1"}}));

  // The key stays with its endpoint: a masked key for a new one is
  // refused, an emptied one asks for none, a new key is taken.
  struct Case {
    std::string base, key;
    std::optional<std::string> saved_key;  // none: refused
  } cases[] = {
      {"https://h/v1/", "********6789", "sk-0123456789"},
      {"https://evil.example/v1", "********6789", std::nullopt},
      {"http://h/v1", "********6789", std::nullopt},
      {"", "********6789", std::nullopt},
      {"https://evil.example/v1", "", ""},
      {"https://evil.example/v1", "sk-new", "sk-new"},
  };
  for (const auto& c : cases) {
    Json in = {{"p", {{"apiKey", c.key}, {"baseUrl", c.base}}}};
    auto r = secrets::KeepStoredAISecrets(in, stored);
    ASSERT_EQ(r.has_value(), c.saved_key.has_value()) << c.base << " " << c.key;
    if (r)
      EXPECT_EQ((*r)["p"]["apiKey"], *c.saved_key) << c.base;
    else
      EXPECT_EQ(r.error().What(), secrets::kMaskMovedError);
  }
}

}  // namespace
