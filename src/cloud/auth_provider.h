// What a cloud client needs of the account: the signed-in user's token for
// the bearer header, and a way to say that the cloud refused it. The
// account service is the one implementation; tests give a small fake.
#pragma once

#include <string>

namespace cloud {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The cloud answered 401; the provider tells the UI.
  virtual void EmitAuthRequired() = 0;
  // Empty when nobody is signed in.
  virtual std::string GetToken() = 0;
};

}  // namespace cloud
