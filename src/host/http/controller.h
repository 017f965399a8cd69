// A route controller mounts its paths on the local HTTP server's route
// table once, when the server starts.
#pragma once

#include "host/http/serve_mux.h"

namespace host {

class Controller {
 public:
  virtual ~Controller() = default;
  virtual void RegisterRoutes(ServeMux& mux) = 0;
};

}  // namespace host
