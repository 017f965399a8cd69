// The one thing the crash service needs of the cloud REST client: post a
// JSON payload to a path of the cloud service. The composition root hands
// in the real client; tests hand in a fake.
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/json.h"

namespace host {

class CloudPoster {
 public:
  virtual ~CloudPoster() = default;
  virtual utils::Result<void> Post(const std::string& path, const utils::Json& payload) = 0;
};

}  // namespace host
