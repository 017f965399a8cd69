#include "routes/category_controller.h"

#include "core/store/category_service.h"
#include "core/validator/names.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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

void CategoryController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/category/", {
      base::Route<CategoryCreateRequest>("Create")
          .Check([](CategoryCreateRequest& req) { return base::Assign(req.name, validator::CheckName("category", req.name)); })
          .Need(categoryService, "categoryService")
          .Call([](CategoryCreateRequest& req, auto& s) {
            auto created = s.Create(req.name);
            if (!created) return base::Error(created.error().What());
            return base::Ok(ToJson(*created));
          }),
      base::Route("List", base::kGetOrPost).Need(categoryService, "categoryService").Call([this](auto& s) {
        auto list = s.List();
        if (!list) return base::Error(list.error().What());
        Json out = Json::array();
        for (const auto& c : *list) out.push_back(ToJson(c));
        return base::Ok(out);
      }),
      base::Route<CategoryDeleteRequest>("Delete").Need(categoryService, "categoryService").Call([this](CategoryDeleteRequest& req, auto& s) {
        return base::Reply(s.Delete(static_cast<int64_t>(req.id)));
      }),
      base::Route<CategoryUpdateRequest>("Update")
          .Check([](CategoryUpdateRequest& req) { return base::Assign(req.name, validator::CheckName("category", req.name)); })
          .Need(categoryService, "categoryService")
          .Call([](CategoryUpdateRequest& req, auto& s) {
            return base::Reply(s.Update(static_cast<int64_t>(req.id), req.name));
          }),
      base::Route<CategoryUpdateOrderRequest>("UpdateOrder").Need(categoryService, "categoryService").Call([this](CategoryUpdateOrderRequest& req, auto& s) {
        std::vector<int64_t> ids(req.categoryIds.begin(), req.categoryIds.end());
        return base::Reply(s.UpdateOrder(ids));
      }),
  });
}

}  // namespace routes
