// The routes under /api/v1/category/: the local categories that tasks and
// workflows are filed under.
#pragma once

#include "host/http/controller.h"

namespace store {
class CategoryService;
}  // namespace store

namespace routes {

class CategoryController : public host::Controller {
 public:
  explicit CategoryController(store::CategoryService* category_service) : category_service_(category_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  store::CategoryService* const category_service_;
};

}  // namespace routes
