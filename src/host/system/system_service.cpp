/*
 * Passes settings reads and writes to the database service, answering with an error when that
 * pointer is null, and hands paths to the desktop's opener, which needs no database.
 */
#include "host/system/system_service.h"

#include "host/system/default_opener.h"
#include "utils/format.h"
#include "utils/log.h"

namespace service {

utils::Result<void> SystemService::SetConfig(const std::string& key, const std::string& value,
                                             const std::string& description) {
  if (!dbService) return utils::Fail("dbService not initialized");
  return dbService->SetConfig(key, value, description);
}

utils::Result<std::string> SystemService::GetConfig(const std::string& key) {
  if (!dbService) return utils::Fail("dbService not initialized");
  return dbService->GetConfig(key);
}

utils::Result<void> SystemService::OpenPath(const std::string& path) {
  utils::Logf("[SystemService] Opening path: %s", path);
  // The path and the opener's own error both go into the failure returned.
  if (auto r = OpenWithDefaultApp(path); !r)
    return utils::Fail(utils::Errorf("failed to open path '%s': %w", path, r.error()));
  return {};
}

}  // namespace service
