/*
 * Passes category calls on to the database facade, turns its duplicate-name error into a sentence
 * the user can read, and counts a category's users before deleting it.
 */
#include "core/store/category_service.h"

#include "utils/format.h"

namespace store {

namespace {

// Rewords only a kExist error and keeps that kind, so callers can still branch on it; other errors
// pass through unchanged.
utils::Error Taken(std::string_view name, const utils::Error& e) {
  if (!e.Is(utils::ErrorKind::kExist)) return e;
  return utils::Error(utils::Format("a category named \"%s\" already exists", name), utils::ErrorKind::kExist);
}

}  // namespace

utils::Result<TaskCategory> CategoryService::Create(std::string_view name) {
  auto created = db_.CreateCategory(name);
  if (!created) return std::unexpected(Taken(name, created.error()));
  return created;
}

utils::Result<void> CategoryService::Update(int64_t id, std::string_view name) {
  auto updated = db_.UpdateCategory(id, name);
  if (!updated) return std::unexpected(Taken(name, updated.error()));
  return updated;
}

utils::Result<void> CategoryService::Delete(int64_t id) {
  auto usage = db_.GetCategoryUsageCount(id);
  // A failed count refuses the delete, since the facade's own delete doesn't look for users.
  if (!usage) return std::unexpected(utils::Errorf("failed to check category usage: %v", usage.error()));
  if (usage->tasks > 0 || usage->workflows > 0)
    return utils::Fail(
        utils::Format("cannot delete category with %d tasks and %d workflows", usage->tasks, usage->workflows));
  return db_.DeleteCategory(id);
}

}  // namespace store
