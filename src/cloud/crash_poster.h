// The host's crash reports go to the cloud through a REST client whose
// provider is the account service, so a signed-in user's token rides along.
#pragma once

#include "cloud/api_client.h"
#include "host/process/cloud_poster.h"

namespace cloud {

class CloudCrashPoster : public host::CloudPoster {
 public:
  explicit CloudCrashPoster(AuthProvider* provider, APIClientOptions options = {})
      : client_(provider, std::move(options)) {}
  utils::Result<void> Post(const std::string& path, const utils::Json& payload) override {
    auto r = client_.Post(path, payload);
    if (!r) return utils::Fail(r.error().error);
    return {};
  }

 private:
  APIClient client_;
};

}  // namespace cloud
