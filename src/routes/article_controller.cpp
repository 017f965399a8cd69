/*
 * Serves the help articles over HTTP. RegisterRoutes ties each path to a handler, which calls
 * ArticleService and answers with JSON or with the service's error text. The handlers keep nothing
 * between calls.
 */
#include "routes/article_controller.h"

#include "cloud/article_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

struct GetArticleRequest {
  static constexpr const char* kName = "GetArticleRequest";
  // Stays 0 unless Read sets it, and GetArticle passes it on unchecked, so the service decides
  // what an unknown id means.
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

base::Response GetArticleList(cloud::ArticleService& articles) {
  auto list = articles.GetArticleList();
  if (!list) return base::Error(list.error().What());
  // Starting from an array makes an empty list answer [] and not null. The articles keep the
  // service's order.
  Json out = Json::array();
  for (const auto& a : *list) out.push_back(cloud::ArticleJson(a));
  return base::Ok(out);
}

base::Response GetArticle(const GetArticleRequest& req, cloud::ArticleService& articles) {
  auto article = articles.GetArticle(req.id);
  if (!article) return base::Error(article.error().What());
  return base::Ok(cloud::ArticleJson(*article));
}

// Encodes the list as a whole with EncodeJson, while the two handlers above go through
// ArticleJson; a change to ArticleJson's fields doesn't by itself reach this answer.
base::Response FetchRemoteArticles(cloud::ArticleService& articles) {
  auto list = articles.FetchRemoteArticles();
  if (!list) return base::Error(list.error().What());
  return base::Ok(utils::EncodeJson(*list));
}

// Answers only whether the sync worked; a caller that wants the articles asks for the list
// afterwards.
base::Response SyncArticles(cloud::ArticleService& articles) { return base::Reply(articles.SyncArticles()); }

}  // namespace

void ArticleController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table articles(article_service_, "articleService");
  base::Mount(mux, "/api/v1/article/",
              {
                  articles.Route("GetArticleList", base::kGetOrPost).Call(GetArticleList),
                  articles.Route<GetArticleRequest>("GetArticle").Call(GetArticle),
                  articles.Route("FetchRemoteArticles", base::kGetOrPost).Call(FetchRemoteArticles),
                  articles.Route("SyncArticles").Call(SyncArticles),
              });
}

}  // namespace routes
