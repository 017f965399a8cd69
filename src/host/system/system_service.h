// Settings rows and the desktop's default handler, for the system routes.
#pragma once

#include <string>

#include "core/service/db_service.h"
#include "utils/error.h"

namespace service {

class SystemService {
 public:
  explicit SystemService(DBService* db_service) : dbService(db_service) {}

  utils::Result<void> SetConfig(const std::string& key, const std::string& value,
                                const std::string& description);
  utils::Result<std::string> GetConfig(const std::string& key);
  // Opens a file, folder or web address as a double click would, without
  // waiting for the program that opens it.
  utils::Result<void> OpenPath(const std::string& path);

 private:
  DBService* dbService;
};

}  // namespace service
