/*
 * Turns JSON calls that create, list, update, reorder and delete categories into calls on
 * store::CategoryService. A request struct names the JSON fields, a check may run on the filled
 * struct, and the handler then calls the service and wraps its result as a base::Response. The
 * check has to come before the handler, because it works on the very name the handler passes on.
 * Nothing is cached here; the state lives in the service.
 */
#include "routes/category_controller.h"

#include "core/store/category_service.h"
#include "core/validator/names.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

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
  std::vector<uint64_t> category_ids;
  void Read(utils::JsonReader& r) { r.Field("categoryIds", category_ids); }
};

base::Response CreateCategory(const CategoryCreateRequest& req, store::CategoryService& categories) {
  auto created = categories.Create(req.name);
  if (!created) return base::Error(created.error().What());
  return base::Ok(ToJson(*created));
}

// Takes the request as a mutable reference, since base::Assign is given req.name to write the
// checked name into; CreateCategory then reads it from the same struct.
utils::Result<void> CheckCreateCategory(CategoryCreateRequest& req) {
  return base::Assign(req.name, validator::CheckName("category", req.name));
}

base::Response ListCategories(store::CategoryService& categories) {
  auto list = categories.List();
  if (!list) return base::Error(list.error().What());
  // Starting from an explicit array makes an empty list answer [] and not null.
  Json out = Json::array();
  for (const auto& c : *list) out.push_back(ToJson(c));
  return base::Ok(out);
}

base::Response DeleteCategory(const CategoryDeleteRequest& req, store::CategoryService& categories) {
  return base::Reply(categories.Delete(static_cast<int64_t>(req.id)));
}

base::Response UpdateCategory(const CategoryUpdateRequest& req, store::CategoryService& categories) {
  return base::Reply(categories.Update(static_cast<int64_t>(req.id), req.name));
}

utils::Result<void> CheckUpdateCategory(CategoryUpdateRequest& req) {
  return base::Assign(req.name, validator::CheckName("category", req.name));
}

base::Response UpdateCategoryOrder(const CategoryUpdateOrderRequest& req, store::CategoryService& categories) {
  // Ids arrive unsigned while the service takes int64_t, so the range copy converts each one.
  // Order and duplicates are kept: [3,1,2] reaches UpdateOrder as 3, 1, 2.
  std::vector<int64_t> ids(req.category_ids.begin(), req.category_ids.end());
  return base::Reply(categories.UpdateOrder(ids));
}

}  // namespace

void CategoryController::RegisterRoutes(host::ServeMux& mux) {
  // With a null service, the name given here goes into the answer: "categoryService not
  // initialized".
  const base::Table categories(category_service_, "categoryService");
  base::Mount(mux, "/api/v1/category/",
              {
                  categories.Route<CategoryCreateRequest>("Create").Check(CheckCreateCategory).Call(CreateCategory),
                  categories.Route("List", base::kGetOrPost).Call(ListCategories),
                  categories.Route<CategoryDeleteRequest>("Delete").Call(DeleteCategory),
                  categories.Route<CategoryUpdateRequest>("Update").Check(CheckUpdateCategory).Call(UpdateCategory),
                  categories.Route<CategoryUpdateOrderRequest>("UpdateOrder").Call(UpdateCategoryOrder),
              });
}

}  // namespace routes
