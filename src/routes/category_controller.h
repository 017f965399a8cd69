// The routes under /api/v1/category/: the local categories that tasks and
// workflows are filed under.
#pragma once

#include "host/http/controller.h"

namespace service {
class CategoryService;
}

namespace controller {

class CategoryController : public service::Controller {
 public:
  explicit CategoryController(service::CategoryService* category_service) : categoryService(category_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::CategoryService* const categoryService;
};

}  // namespace controller
