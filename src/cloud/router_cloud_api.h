// The cloud as the extension message router reaches it (the blacklist):
// a GET through the REST client that hands back the envelope's data.
#pragma once

#include <string>
#include <utility>

#include "browser/router/extension_ports.h"
#include "cloud/api_client.h"

namespace cloud {

class RouterCloudAPI : public browser::CloudAPI {
 public:
  explicit RouterCloudAPI(AuthProvider* auth, APIClientOptions options = {}) : api_(auth, std::move(options)) {}
  utils::Result<utils::Json> Get(const std::string& path) override {
    utils::Json out;
    auto r = api_.Get(path, [&out](const utils::Json& data) -> utils::Result<void> {
      out = data;
      return {};
    });
    if (!r) return utils::Fail(r.error().error);
    return out;
  }

 private:
  APIClient api_;
};

}  // namespace cloud
