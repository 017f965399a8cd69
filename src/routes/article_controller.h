// The routes under /api/v1/article/: the local copy of the help articles,
// the cloud's current list, and a sync on the UI's request.
#pragma once

#include "host/http/controller.h"

namespace service {
class ArticleService;
}

namespace controller {

class ArticleController : public service::Controller {
 public:
  explicit ArticleController(service::ArticleService* article_service) : articleService(article_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::ArticleService* const articleService;
};

}  // namespace controller
