#include "routes/article_controller.h"

#include "cloud/article_service.h"
#include "routes/base/frame.h"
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
  base::Mount(mux, "/api/v1/article/", {
      base::Route("GetArticleList", base::kGetOrPost).Need(articleService, "articleService").Call([this](auto& s) {
        auto list = s.GetArticleList();
        if (!list) return base::Error(list.error().What());
        Json out = Json::array();
        for (const auto& a : *list) out.push_back(service::ArticleJson(a));
        return base::Ok(out);
      }),
      base::Route<GetArticleRequest>("GetArticle").Need(articleService, "articleService").Call([this](GetArticleRequest& req, auto& s) {
        auto article = s.GetArticle(req.ID);
        if (!article) return base::Error(article.error().What());
        return base::Ok(service::ArticleJson(*article));
      }),
      base::Route("FetchRemoteArticles", base::kGetOrPost).Need(articleService, "articleService").Call([this](auto& s) {
        auto list = s.FetchRemoteArticles();
        if (!list) return base::Error(list.error().What());
        return base::Ok(utils::EncodeJson(*list));
      }),
      base::Route("SyncArticles").Need(articleService, "articleService").Call([this](auto& s) {
        return base::Reply(s.SyncArticles());
      }),
  });
}

}  // namespace controller
