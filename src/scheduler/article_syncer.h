// What the scheduler's hourly article job calls. The article service
// implements it.
#pragma once

#include "utils/error.h"

namespace scheduler {

class ArticleSyncer {
 public:
  virtual ~ArticleSyncer() = default;
  virtual utils::Result<void> SyncArticles() = 0;
};

}  // namespace scheduler
