// The category operations behind the category routes: those of the
// database facade, except that a category still in use is not deleted.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/store/db_service.h"
#include "utils/error.h"

namespace store {

class CategoryService {
 public:
  explicit CategoryService(DBService& db) : db_(db) {}

  // A name another category has is refused in words, not the store's.
  utils::Result<TaskCategory> Create(std::string_view name);
  utils::Result<std::vector<TaskCategory>> List() { return db_.GetCategories(); }
  utils::Result<void> Update(int64_t id, std::string_view name);
  utils::Result<void> UpdateOrder(const std::vector<int64_t>& ids) { return db_.UpdateCategoryOrder(ids); }
  // Refuses while live tasks or workflows use the category.
  utils::Result<void> Delete(int64_t id);

 private:
  DBService& db_;
};

}  // namespace store
