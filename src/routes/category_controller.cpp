#include "routes/category_controller.h"

#include "core/service/category_service.h"
#include "core/validator/names.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;

struct CategoryCreateRequest {
  static constexpr const char* kName = "CategoryCreateRequest";
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("name", name); }
};

struct CategoryDeleteRequest {
  static constexpr const char* kName = "CategoryDeleteRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

struct CategoryUpdateRequest {
  static constexpr const char* kName = "CategoryUpdateRequest";
  uint64_t id = 0;
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("id", id).Field("name", name); }
};

struct CategoryUpdateOrderRequest {
  static constexpr const char* kName = "CategoryUpdateOrderRequest";
  std::vector<uint64_t> categoryIds;
  void Read(utils::JsonReader& r) { r.Field("categoryIds", categoryIds); }
};

}  // namespace

void CategoryController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/category/", this, {
      {"Create", &CategoryController::handleCreate},
      {"List", &CategoryController::handleList},
      {"Delete", &CategoryController::handleDelete},
      {"Update", &CategoryController::handleUpdate},
      {"UpdateOrder", &CategoryController::handleUpdateOrder},
  });
}

void CategoryController::handleCreate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CategoryCreateRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  auto name = validator::CheckName("category", req.name);
  if (!name) return SendError(w, name.error().What());
  if (!base::RequireService(w, categoryService, "categoryService")) return;
  auto created = categoryService->Create(*name);
  if (!created) return SendError(w, created.error().What());
  SendResponse(w, service::ToJson(*created));
}

void CategoryController::handleList(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, categoryService, "categoryService")) return;
  auto list = categoryService->List();
  if (!list) return SendError(w, list.error().What());
  Json out = Json::array();
  for (const auto& c : *list) out.push_back(service::ToJson(c));
  SendResponse(w, out);
}

void CategoryController::handleDelete(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CategoryDeleteRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, categoryService, "categoryService")) return;
  Answer(w, categoryService->Delete(static_cast<int64_t>(req.id)));
}

void CategoryController::handleUpdate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CategoryUpdateRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  auto name = validator::CheckName("category", req.name);
  if (!name) return SendError(w, name.error().What());
  if (!base::RequireService(w, categoryService, "categoryService")) return;
  Answer(w, categoryService->Update(static_cast<int64_t>(req.id), *name));
}

void CategoryController::handleUpdateOrder(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CategoryUpdateOrderRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, categoryService, "categoryService")) return;
  std::vector<int64_t> ids(req.categoryIds.begin(), req.categoryIds.end());
  Answer(w, categoryService->UpdateOrder(ids));
}

}  // namespace controller
