/*
 * Deletes a category only after a usage count shows that no task and no workflow uses it; a failed
 * count stops the delete too.
 */
#include "core/service/category_service.h"

#include "utils/format.h"

namespace service {

utils::Result<void> CategoryService::Delete(int64_t id) {
  auto usage = db_.GetCategoryUsageCount(id);
  if (!usage) return std::unexpected(utils::Errorf("failed to check category usage: %v", usage.error()));
  if (usage->tasks > 0 || usage->workflows > 0)
    return utils::Fail(
        utils::Format("cannot delete category with %d tasks and %d workflows", usage->tasks, usage->workflows));
  return db_.DeleteCategory(id);
}

}  // namespace service
