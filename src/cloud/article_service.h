// The local copy of the cloud's help articles. The UI reads the "articles"
// table; a sync replaces the whole table from the cloud in one transaction,
// or leaves it as it was. The article routes, the hourly scheduler job and
// the start-up sequence call it, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/api_client.h"
#include "core/db/records.h"
#include "scheduler/article_syncer.h"
#include "utils/error.h"
#include "utils/json.h"

namespace cloud {

// One article as the cloud sends it; times are "YYYY-MM-DD hh:mm:ss".
struct RemoteArticle {
  uint64_t id = 0;
  std::string title;
  std::string summary;
  std::string content;
  int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};
utils::Json ToJson(const RemoteArticle& a);
utils::Result<void> ReadJson(const utils::Json& v, RemoteArticle& out);

// A local article for the UI: every key written, "deleted_at" null.
utils::Json ArticleJson(const db::Article& a);

class ArticleService : public scheduler::ArticleSyncer {
 public:
  // `client` must outlive the service.
  explicit ArticleService(const APIClient* client) : api_client_(client) {}

  // Live rows by sort order, newest first within one.
  utils::Result<std::vector<db::Article>> GetArticleList();
  utils::Result<db::Article> GetArticle(uint64_t id);
  utils::Result<std::vector<RemoteArticle>> FetchRemoteArticles();
  utils::Result<void> SyncArticles() override;

 private:
  const APIClient* const api_client_;
};

}  // namespace cloud
