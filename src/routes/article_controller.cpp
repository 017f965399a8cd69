#include "routes/article_controller.h"

#include "cloud/article_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
using utils::Json;

namespace {

struct GetArticleRequest {
  static constexpr const char* kName = "GetArticleRequest";
  uint64_t ID = 0;
  void Read(utils::JsonReader& r) { r.Field("id", ID); }
};

}  // namespace

void ArticleController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/article/", {
      base::Route("GetArticleList", base::kGetOrPost).Need(articleService, "articleService").Call([this](auto& s) {
        auto list = s.GetArticleList();
        if (!list) return base::Error(list.error().What());
        Json out = Json::array();
        for (const auto& a : *list) out.push_back(cloud::ArticleJson(a));
        return base::Ok(out);
      }),
      base::Route<GetArticleRequest>("GetArticle").Need(articleService, "articleService").Call([this](GetArticleRequest& req, auto& s) {
        auto article = s.GetArticle(req.ID);
        if (!article) return base::Error(article.error().What());
        return base::Ok(cloud::ArticleJson(*article));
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

}  // namespace routes
