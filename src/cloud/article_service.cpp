/*
 * Serves help articles from the local database and refreshes them from the cloud. Reads go
 * straight to the live rows; a sync first fetches the whole remote list, then clears the table and
 * inserts the rows inside one transaction. JSON field tables turn the cloud's answer into
 * RemoteArticle values, and CloudTime turns their text times into database times while rows are
 * built. A local variable records which step the transaction had reached, so one failure result
 * can be logged and wrapped with the right words.
 */
#include "cloud/article_service.h"

#include <cctype>

#include "core/db/article_repository.h"
#include "utils/format.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace cloud {

namespace {

struct ArticleListResponse {
  std::vector<RemoteArticle> articles;
  int64_t total = 0;
};
utils::Result<void> ReadJson(const utils::Json& v, ArticleListResponse& out) {
  using namespace utils::field;
  static constexpr utils::JsonFields kFields{"ArticleListResponse", Put("articles", &ArticleListResponse::articles),
                                             Put("total", &ArticleListResponse::total)};
  return kFields.Read(v, out);
}

// "2024-05-01 08:30:00" read as UTC; any other form is no time, and the
// insert then stamps its own.
std::optional<utils::Time> CloudTime(const std::string& text) {
  // Each 'd' stands for a digit and the rest must match as written. The shape checks places, not
  // values: month 13 passes here and is left to Parse.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  std::string rfc = text;
  // Index 10 is the blank between date and time, so "2024-05-01 08:30:00" becomes
  // "2024-05-01T08:30:00Z" for Parse.
  rfc[10] = 'T';
  auto t = utils::Time::Parse(rfc + "Z");
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

namespace {

using namespace utils::field;

// One table drives both ReadJson and ToJson, so a key changed here changes in both directions.
constexpr utils::JsonFields kRemoteArticleFields{
    "RemoteArticle",
    Put("id", &RemoteArticle::id),
    Put("title", &RemoteArticle::title),
    Put("summary", &RemoteArticle::summary),
    Put("content", &RemoteArticle::content),
    Put("sort_order", &RemoteArticle::sort_order),
    Put("created_at", &RemoteArticle::created_at),
    Put("updated_at", &RemoteArticle::updated_at),
};

}  // namespace

utils::Result<void> ReadJson(const utils::Json& v, RemoteArticle& o) { return kRemoteArticleFields.Read(v, o); }

utils::Json ToJson(const RemoteArticle& x) { return kRemoteArticleFields.Write(x); }

utils::Json ArticleJson(const db::Article& a) {
  utils::Json j = db::ToJson(a);
  // A deletion time already written by db::ToJson is kept; null goes in only where the key is
  // absent.
  if (!j.contains("deleted_at")) j["deleted_at"] = nullptr;
  return j;
}

utils::Result<std::vector<db::Article>> ArticleService::GetArticleList() {
  return db::Run([](db::Conn& c) { return db::ListLiveArticles(c); });
}

utils::Result<db::Article> ArticleService::GetArticle(uint64_t id) {
  return db::Run([id](db::Conn& c) { return db::FindLiveArticle(c, static_cast<int64_t>(id)); });
}

utils::Result<std::vector<RemoteArticle>> ArticleService::FetchRemoteArticles() {
  ArticleListResponse list;
  if (auto r = api_client_->Get("/articles", Into(list)); !r)
    return utils::Fail(utils::Errorf("fetch remote articles failed: %w", r.error().error));
  // The move is needed because a member of a local is not moved by itself; without it the whole
  // list would be copied.
  return std::move(list.articles);
}

utils::Result<void> ArticleService::SyncArticles() {
  // Fetched before the transaction opens, so no database work waits on the network.
  auto remote = FetchRemoteArticles();
  if (!remote) {
    utils::Logf("[ArticleSync] \xE2\x9D\x8C Failed to fetch remote articles: %v", remote.error());
    return utils::Fail(remote.error());
  }
  // An empty answer never empties the local copy.
  if (remote->empty()) {
    utils::Logf("[ArticleSync] No remote articles, skipping sync");
    return {};
  }

  // Which step failed, for the log line and the wrapper; the transaction
  // rolls back on any failure.
  enum class Step { kBegin, kClear, kInsert, kCommit } step = Step::kBegin;
  uint64_t failed_id = 0;
  auto h = db::Handle();
  // Worded like a failed begin, so a caller sees the same prefix for both.
  if (!h) return utils::Fail(utils::Errorf("failed to begin transaction: %w", db::ErrNotInitialized()));
  auto done = h->Transaction([&](db::Conn& c) -> utils::Result<void> {
    step = Step::kClear;
    db::ClearArticles(c);
    step = Step::kInsert;
    for (const auto& a : *remote) {
      // Set before the insert, so the log names the row that stopped the loop: with ids 4, 7 and 9
      // and a failure on 7, it prints ID=7 and 9 is not tried.
      failed_id = a.id;
      auto ins = db::Catching([&]() -> utils::Result<void> {
        db::Article row;
        row.id = static_cast<int64_t>(a.id);
        row.title = a.title;
        row.summary = a.summary;
        row.content = a.content;
        row.sort_order = a.sort_order;
        // An unreadable time is replaced for its own field only; the article is still stored.
        row.created_at = CloudTime(a.created_at).value_or(utils::Time::Now());
        row.updated_at = CloudTime(a.updated_at).value_or(utils::Time::Now());
        db::InsertArticle(c, row);
        return {};
      });
      if (!ins) return ins;
    }
    // Set last in the callback, so a failure after this point is reported as the commit's.
    step = Step::kCommit;
    return {};
  });
  if (done) return {};
  switch (step) {
    // Still kBegin means the callback never ran. This case returns the error without a log line.
    case Step::kBegin:
      return utils::Fail(utils::Errorf("failed to begin transaction: %w", done.error()));
    case Step::kClear:
      utils::Logf("[ArticleSync] \xE2\x9D\x8C Failed to clear article table: %v", done.error());
      return utils::Fail(utils::Errorf("failed to clear article table: %w", done.error()));
    case Step::kInsert:
      utils::Logf("[ArticleSync] \xE2\x9D\x8C Failed to insert article (ID=%d): %v", failed_id, done.error());
      return utils::Fail(utils::Errorf("failed to insert article: %w", done.error()));
    case Step::kCommit:
      utils::Logf("[ArticleSync] \xE2\x9D\x8C Failed to commit transaction: %v", done.error());
      return utils::Fail(utils::Errorf("failed to commit transaction: %w", done.error()));
  }
  return {};
}

}  // namespace cloud
