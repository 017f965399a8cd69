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

  void handleCreate(service::ResponseWriter& w, const service::Request& r);
  void handleList(service::ResponseWriter& w, const service::Request& r);
  void handleDelete(service::ResponseWriter& w, const service::Request& r);
  void handleUpdate(service::ResponseWriter& w, const service::Request& r);
  void handleUpdateOrder(service::ResponseWriter& w, const service::Request& r);

 private:
  service::CategoryService* const categoryService;
};

}  // namespace controller
