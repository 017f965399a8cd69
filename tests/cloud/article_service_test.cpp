/*
 * Checks that ArticleService copies the cloud's article list into the local database and reads it
 * back. SyncArticles fetches /articles through the APIClient and swaps the table's contents;
 * GetArticle and GetArticleList then read only what was stored. A failed or empty answer has to
 * leave the old rows in place. The fixture joins a test database with a FakeCloud whose reply a
 * test sets before it syncs.
 */
#include "cloud/article_service.h"

#include <gtest/gtest.h>

#include "cloud/cloud_test_support.h"
#include "core/db/db_test_env.h"
#include "support/fake_cloud.h"

namespace {

using cloud::ArticleService;
using testsupport::CloudReply;
using utils::Json;

// One article as the cloud sends it. The same text serves as created_at and updated_at, so a
// malformed value reaches both.
Json Remote(int id, const std::string& title, int sort, const std::string& created) {
  return {{"id", id},
          {"title", title},
          {"summary", "s" + std::to_string(id)},
          {"content", "c"},
          {"sort_order", sort},
          {"created_at", created},
          {"updated_at", created}};
}

// The members build on one another: the service uses the client, and the client uses the provider
// and the fake cloud. Declared in this order, they are destroyed in reverse, so none outlives what
// it points to.
class ArticleServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    cloud::APIClientOptions o;
    o.base_url = [url = cloud_.BaseURL()] { return url; };
    o.timeout = std::chrono::milliseconds(3000);
    client_ = std::make_unique<cloud::APIClient>(&provider_, o);
    articles_ = std::make_unique<ArticleService>(client_.get());
  }
  void ServeArticles(const Json& list) {
    cloud_.Handle("GET", "/articles", [list](const testsupport::CloudRequest&) {
      return CloudReply::Ok({{"articles", list}, {"total", list.size()}});
    });
  }
  // A failed read is recorded as a test failure and yields an empty list, so the caller goes on
  // without touching a missing value.
  std::vector<std::string> Titles() {
    auto list = articles_->GetArticleList();
    EXPECT_TRUE(list) << list.error().What();
    std::vector<std::string> out;
    for (const auto& a : list.value_or(std::vector<db::Article>{})) out.push_back(a.title);
    return out;
  }

  testsupport::FakeCloud cloud_;
  cloudtest::FakeProvider provider_{"tok"};
  std::unique_ptr<cloud::APIClient> client_;
  std::unique_ptr<ArticleService> articles_;
};

TEST_F(ArticleServiceTest, SyncReplacesTheTableAndKeepsCloudIdsAndTimes) {
  Exec(
      "INSERT INTO articles (id, title, sort_order, created_at, updated_at, deleted_at) "
      "VALUES (99, 'old deleted', 0, '2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00', "
      "'2020-01-02 00:00:00+00:00')");
  // Only the form "2024-05-01 08:30:00" counts as a time. "bad" and the variant with T and Z do
  // not, so articles 4 and 6 get the time of the insert.
  ServeArticles(
      Json::array({Remote(3, "B older", 2, "2024-05-01 08:30:00"), Remote(4, "A", 1, "bad"),
                   Remote(5, "B newer", 2, "2024-06-01 00:00:00"), Remote(6, "Z", 2, "2024-05-01T08:30:00Z")}));
  // Set one second back (the argument is in nanoseconds), which leaves room for a stored time that
  // lost its fraction of a second.
  const auto before = utils::Time::Now().AddNanos(-1'000'000'000);
  ASSERT_TRUE(articles_->SyncArticles());

  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM articles WHERE id = 99"), "0") << "rows marked deleted go too";
  auto b = articles_->GetArticle(3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->created_at.Utc().Format(), "2024-05-01T08:30:00Z");
  EXPECT_EQ(b->summary, "s3");
  // Another time form is no time: the insert's own moment.
  for (uint64_t id : {4u, 6u}) {
    auto a = articles_->GetArticle(id);
    ASSERT_TRUE(a);
    EXPECT_GE(a->created_at, before) << id;
  }
  // Sort order rising, the newest first within one.
  auto titles = Titles();
  // The full order is A, Z, B newer, B older: Z shares sort order 2, but its time became the
  // moment of the insert, which makes it the newest there.
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_EQ(titles[0], "A");
  EXPECT_EQ(titles[3], "B older");

  // The key must be present with a null value rather than left out.
  Json j = cloud::ArticleJson(*b);
  EXPECT_TRUE(j.contains("deleted_at") && j["deleted_at"].is_null());

  auto missing = articles_->GetArticle(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "record not found");
}

TEST_F(ArticleServiceTest, FailedOrEmptySyncKeepsTheOldRows) {
  ServeArticles(Json::array({Remote(1, "kept", 1, "2024-05-01 08:30:00")}));
  ASSERT_TRUE(articles_->SyncArticles());

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_prefix;  // empty: success
  };
  // The first two rows succeed and still change nothing. With duplicate ids the first row 7 goes
  // in before the second fails, so both that insert and the removal of the old rows must be
  // undone.
  const std::vector<Case> cases = {
      {"empty list", [&] { ServeArticles(Json::array()); }, ""},
      {"no articles key",
       [&] { cloud_.Handle("GET", "/articles", [](const auto&) {
               return CloudReply::Ok({{"total", 0}});
             }); }, ""},
      {"cloud fails", [&] { cloud_.FailPath("/articles", 502, "bad gateway"); },
       "fetch remote articles failed: request failed (status: 502)"},
      {"cloud refuses",
       [&] { cloud_.Handle("GET", "/articles", [](const auto&) { return CloudReply::Refuse("nope"); }); },
       "fetch remote articles failed: nope"},
      {"duplicate ids",
       [&] {
         ServeArticles(Json::array({Remote(7, "x", 1, ""), Remote(7, "y", 1, "")}));
       },
       "failed to insert article: UNIQUE constraint failed"},
  };
  for (const auto& c : cases) {
    // Drops the 502 set by an earlier row, so that it cannot answer for a later one.
    cloud_.ClearFaults();
    c.arrange();
    auto r = articles_->SyncArticles();
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().What().starts_with(c.error_prefix)) << c.name << ": " << r.error().What();
    }
    EXPECT_EQ(Titles(), std::vector<std::string>{"kept"}) << c.name;
  }
}

}  // namespace
