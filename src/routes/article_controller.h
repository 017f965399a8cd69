// The routes under /api/v1/article/: the local copy of the help articles,
// the cloud's current list, and a sync on the UI's request.
#pragma once

#include "host/http/controller.h"

namespace cloud {
class ArticleService;
}  // namespace cloud

namespace routes {

class ArticleController : public host::Controller {
 public:
  explicit ArticleController(cloud::ArticleService* article_service) : article_service_(article_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  cloud::ArticleService* const article_service_;
};

}  // namespace routes
