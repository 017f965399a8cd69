/*
 * Pins the translation tables and the lookup built on them. The table tests build each language's
 * table directly and compare it with English, key by key and placeholder by placeholder, so they
 * don't depend on the current language. The lookup tests go through SetLanguage and T or TArgs,
 * which share one process-wide language and one registry; the fixture registers the built-in
 * tables before each test and returns to English after it.
 */
#include "core/i18n/i18n.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "core/i18n/locales/locales.h"

namespace {

using i18n::Table;

// T reads process-wide state; put the language back after each test.
class I18nTest : public ::testing::Test {
 protected:
  // Runs before each test, so registering the built-in tables has to stand being repeated within
  // one process.
  void SetUp() override { i18n::RegisterBuiltinTranslations(); }
  void TearDown() override { i18n::SetLanguage("en"); }
};

// Returns the placeholders in the order they appear, because the arguments are matched to them by
// position: "(%d): %s" gives {"%d", "%s"}, and a translation that swaps the two must not compare
// equal. The pattern takes a percent sign plus one letter or a second percent sign, so a form with
// a width such as "%5d" is not picked up.
std::vector<std::string> Placeholders(const std::string& text) {
  static const std::regex verb("%[a-zA-Z%]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), verb); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

std::set<std::string> Keys(const Table& t) {
  std::set<std::string> k;
  for (const auto& [key, _] : t) k.insert(key);
  return k;
}

// English is left out because it is the reference the others are measured against. The entries
// hold functions, so a table is built only when a test calls one; a new language needs a row here
// to be covered.
const std::vector<std::pair<std::string, Table (*)()>>& OtherTables() {
  static const std::vector<std::pair<std::string, Table (*)()>> tables = {
      {"ar", i18n::locales::Arabic},     {"de", i18n::locales::German},   {"es", i18n::locales::Spanish},
      {"fr", i18n::locales::French},     {"hi", i18n::locales::Hindi},    {"id", i18n::locales::Indonesian},
      {"it", i18n::locales::Italian},    {"ja", i18n::locales::Japanese}, {"ko", i18n::locales::Korean},
      {"nl", i18n::locales::Dutch},      {"pl", i18n::locales::Polish},   {"pt", i18n::locales::Portuguese},
      {"ru", i18n::locales::Russian},    {"th", i18n::locales::Thai},     {"tr", i18n::locales::Turkish},
      {"vi", i18n::locales::Vietnamese}, {"zh", i18n::locales::Chinese},
  };
  return tables;
}

TEST_F(I18nTest, EveryTableHasTheExpectedKeysAndPlaceholders) {
  const Table en = i18n::locales::English();
  // The exact count catches a key added to or dropped from English itself, which the comparisons
  // below can't notice when the other tables change in step. By the rules below, Chinese then has
  // 183 keys and each other language 180.
  ASSERT_EQ(en.size(), 182u);
  for (const auto& [code, make] : OtherTables()) {
    SCOPED_TRACE(code);
    const Table t = make();
    // Built afresh from English for each language, so the adjustments below don't carry over to
    // the next one.
    std::set<std::string> want = Keys(en);
    if (code == "zh") {
      want.insert("GetCategoriesFailed");
    } else {
      // These two keys may be missing outside Chinese because lookup falls back to the English
      // text; LookupAndFallback checks that with German.
      want.erase("CannotDeletePublishedTask");
      want.erase("ws.clientNameRequired");
    }
    EXPECT_EQ(Keys(t), want);
    for (const auto& [key, text] : t) {
      // English has no GetCategoriesFailed, and at() would throw for it, so its expected
      // placeholders are written out here.
      auto ref = key == "GetCategoriesFailed" ? std::vector<std::string>{"%d", "%s"} : Placeholders(en.at(key));
      EXPECT_EQ(Placeholders(text), ref) << key << ": " << text;
      EXPECT_FALSE(text.empty()) << key;
    }
  }
}

// Both multi-paragraph texts keep their shape in every language: the
// agreement is four "N. heading\nsentence" blocks framed by line breaks.
TEST_F(I18nTest, MultiParagraphTextsKeepTheirShape) {
  // This is a copy, so adding English leaves the shared list as it was for the other tests.
  auto all = OtherTables();
  all.emplace_back("en", i18n::locales::English);
  for (const auto& [code, make] : all) {
    SCOPED_TRACE(code);
    const Table t = make();
    const std::string& restart = t.at("chrome.restartMessage");
    auto gap = restart.find("\n\n");
    ASSERT_NE(gap, std::string::npos);
    // The search starts behind the two line breaks just found: the message is two parts with one
    // blank line between them, and the second part stays on one line.
    EXPECT_EQ(restart.find('\n', gap + 2), std::string::npos);

    const std::string& agreement = t.at("app.userAgreementContent");
    // Must hold before the lines below: front() and back() need a character, and size() - 2 would
    // wrap around for a shorter text.
    ASSERT_GE(agreement.size(), 2u);
    EXPECT_EQ(agreement.front(), '\n');
    EXPECT_EQ(agreement.back(), '\n');
    std::string body = agreement.substr(1, agreement.size() - 2);
    std::vector<std::string> blocks;
    for (size_t pos = 0;;) {
      size_t next = body.find("\n\n", pos);
      // For the last block next is npos, so the length is a huge number and substr simply takes
      // the rest of the text.
      blocks.push_back(body.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 2;
    }
    ASSERT_EQ(blocks.size(), 4u);
    for (size_t i = 0; i < blocks.size(); ++i) {
      // With start position 0, rfind can only match at the very beginning, so this is a prefix
      // test: the first block has to start with "1. ", the second with "2. ".
      EXPECT_EQ(blocks[i].rfind(std::to_string(i + 1) + ". ", 0), 0u) << blocks[i];
      EXPECT_EQ(std::count(blocks[i].begin(), blocks[i].end(), '\n'), 1) << blocks[i];
    }
  }
}

TEST_F(I18nTest, FixedTextsOfTheChineseTableAndChannelNames) {
  const Table zh = i18n::locales::Chinese();
  const Table en = i18n::locales::English();
  EXPECT_EQ(zh.at("WeChat"), "微信");
  EXPECT_EQ(zh.at("Feishu"), "飞书");
  EXPECT_EQ(zh.at("DingTalk"), "钉钉");
  EXPECT_EQ(zh.at("ws.noClientsConnected"), "没有已连接的客户端,如果浏览器已打开,请重试。");
  EXPECT_EQ(zh.at("GetCategoriesFailed"), "获取分类列表失败 (状态码: %d): %s");
  // These messages are the same in the Chinese table as in the English one, so translating one of
  // them means changing this list too.
  for (const char* key : {"GetAIConfigFailed", "ProviderNotConfigured", "InvalidConfigFormat", "APIKeyNotConfigured",
                          "InvalidProxyURL", "InvalidHistoryFormat", "ModelNotConfigured", "AIAPIcallFailed",
                          "NoResponseFromAIProvider", "AppContextNotSet"})
    EXPECT_EQ(zh.at(key), en.at(key)) << key;
  for (const auto& [code, make] : OtherTables()) {
    if (code == "zh") continue;
    const Table t = make();
    // Outside Chinese the channel names keep their Latin spelling, in which key and text are the
    // same.
    for (const char* name : {"WeChat", "Feishu", "DingTalk"}) EXPECT_EQ(t.at(name), name) << code;
  }
}

// The rows walk down the fallback chain: the current language, then English, then the key itself.
// Arguments for an unknown key are not lost but appended in brackets, so NoSuchKey with 1 and 2
// gives "NoSuchKey [1 2]". GetCategoriesFailed exists only in Chinese, so English and German give
// back the bare key.
TEST_F(I18nTest, LookupAndFallback) {
  struct Case {
    std::string lang, key;
    std::vector<utils::FmtArg> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"en", "http.pageNotFound", {}, "Page not found"},
      {"en", "ws.clientNotFound", {"abc"}, "client abc not found"},
      {"en", "ws.clientNotFound", {}, "client %s not found"},  // no args: unchanged
      {"en", "NoSuchKey", {}, "NoSuchKey"},
      {"en", "NoSuchKey", {1, 2}, "NoSuchKey [1 2]"},
      {"en", "stopGeneration", {"x"}, "stopGeneration [x]"},
      {"en", "GetCategoriesFailed", {}, "GetCategoriesFailed"},
      {"de", "CannotDeletePublishedTask", {}, "Cannot delete task because it has been published"},
      {"de", "ws.clientNameRequired", {}, "client name is required"},
      {"de", "GetCategoriesFailed", {}, "GetCategoriesFailed"},
      {"de", "http.pageNotFound", {}, "Seite nicht gefunden"},
      {"zh", "GetCategoriesFailed", {500, "boom"}, "获取分类列表失败 (状态码: 500): boom"},
      {"zh", "ws.clientNotFound", {"abc"}, "未找到客户端 abc"},
  };
  for (const auto& c : cases) {
    // Each row sets its own language, so the order of the rows doesn't matter here. The assert
    // stops the test if a language is refused, since the rows after it would then be checked
    // against the wrong one.
    ASSERT_TRUE(i18n::SetLanguage(c.lang));
    EXPECT_EQ(i18n::TArgs(c.key, c.args), c.want) << c.lang << " " << c.key;
  }
}

// A tag is cut down to its lower-case primary part, so "ZH-TW" and "zh-CN" both become "zh". Tags
// that are empty, contain line breaks, start with a hyphen or name a language without texts are
// refused.
TEST_F(I18nTest, SetLanguageNormalisesTagsAndTakesOnlyLanguagesWithTexts) {
  // Each row follows the one before: a refused tag leaves the language as it was.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"ZH-TW", true, "zh"}, {"zh-CN", true, "zh"}, {"pt-BR", true, "pt"},      {"xx", false, "pt"},
      {"De", true, "de"},    {"", false, "de"},     {"y\nFORGED", false, "de"}, {"de\r\nX: y", false, "de"},
      {"-en", false, "de"},  {"en", true, "en"},    {"../zh", false, "en"},
  };
  for (const auto& [tag, taken, want] : cases) {
    EXPECT_EQ(i18n::SetLanguage(tag), taken) << tag;
    EXPECT_EQ(i18n::GetLanguage(), want) << tag;
  }
  // The rows above end on English, so this shows that a regional tag switches the texts as well,
  // not just the value GetLanguage reports.
  i18n::SetLanguage("ZH-TW");
  EXPECT_EQ(i18n::T("http.pageNotFound"), "页面未找到");
}

TEST_F(I18nTest, TemplateFormsPassTypedArguments) {
  EXPECT_EQ(i18n::T("SendMessageFailedWithStatus", "WeChat", 404, "nope"),
            "Failed to send WeChat message: status=404, body=nope");
  // An Error can be passed directly as an argument; its message fills the placeholder.
  EXPECT_EQ(i18n::T("update.replaceFileFailed", utils::Error("disk full")), "Failed to replace file: disk full");
  EXPECT_EQ(i18n::T("common.cronInvalid"), "Cron expression format error");
}

TEST_F(I18nTest, ExplicitRegistrationReplacesATable) {
  // Registration has to come before SetLanguage, which refuses a language without texts, as "xx"
  // shows in the tag test.
  i18n::RegisterTranslations("qq", {{"http.pageNotFound", "QQ page"}});
  i18n::SetLanguage("qq");
  EXPECT_EQ(i18n::T("http.pageNotFound"), "QQ page");
  EXPECT_EQ(i18n::T("NotLoggedIn"), "Not logged in");  // falls back to English
  // Registering again replaces the whole table and does not merge into it: after a merge "QQ page"
  // would still be found. The language stays "qq", and its lookups now fall through to English.
  i18n::RegisterTranslations("qq", {});
  EXPECT_EQ(i18n::T("http.pageNotFound"), "Page not found");
}

// One thread keeps switching between English and Chinese while this one looks up the same key 2000
// times. Each lookup must return one complete text or the other, never a mixture, a bare key or an
// empty string.
TEST_F(I18nTest, ConcurrentLookupsWhileTheLanguageChanges) {
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) i18n::SetLanguage(i % 2 ? "zh" : "en");
  });
  for (int i = 0; i < 2000; ++i) {
    // Looked up once and kept, because two separate calls could fall on either side of a switch
    // and match neither comparison.
    auto s = i18n::T("http.pageNotFound");
    ASSERT_TRUE(s == "Page not found" || s == "页面未找到") << s;
  }
  // Must be set before join, as the flipper loops until it sees it. Joining here also means no
  // late SetLanguage can undo the reset to English in TearDown.
  stop = true;
  flipper.join();
}

}  // namespace
