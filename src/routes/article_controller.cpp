#include "routes/article_controller.h"

#include "cloud/article_service.h"
#include "routes/base/response.h"

namespace controller {

using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

struct GetArticleRequest {
  static constexpr const char* kName = "GetArticleRequest";
  uint64_t ID = 0;
  void Read(utils::JsonReader& r) { r.Field("id", ID); }
};

}  // namespace

void ArticleController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/article/", this, {
      {"GetArticleList", &ArticleController::handleGetArticleList},
      {"GetArticle", &ArticleController::handleGetArticle},
      {"FetchRemoteArticles", &ArticleController::handleFetchRemoteArticles},
      {"SyncArticles", &ArticleController::handleSyncArticles},
  });
}

void ArticleController::handleGetArticleList(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, articleService, "articleService")) return;
  auto list = articleService->GetArticleList();
  if (!list) return SendError(w, list.error().What());
  Json out = Json::array();
  for (const auto& a : *list) out.push_back(service::ArticleJson(a));
  SendResponse(w, out);
}

void ArticleController::handleGetArticle(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetArticleRequest req;
  if (!base::DecodeBody(w, r, req, base::DecodeFailure::kFixedText)) return;
  if (!base::RequireService(w, articleService, "articleService")) return;
  auto article = articleService->GetArticle(req.ID);
  if (!article) return SendError(w, article.error().What());
  SendResponse(w, service::ArticleJson(*article));
}

void ArticleController::handleFetchRemoteArticles(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, articleService, "articleService")) return;
  auto list = articleService->FetchRemoteArticles();
  if (!list) return SendError(w, list.error().What());
  SendResponse(w, utils::EncodeJson(*list));
}

void ArticleController::handleSyncArticles(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, articleService, "articleService")) return;
  base::Answer(w, articleService->SyncArticles());
}

}  // namespace controller
