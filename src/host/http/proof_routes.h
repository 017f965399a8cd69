// The two routes a client asks before it trusts whoever listens on the
// port, open to callers without a token (their answers are worth nothing
// without the key they are made with):
//   POST /api/prove   {"challenge"} -> {"proof", "nonce"}: the program's
//       answer under the page key, and a nonce for the page to answer;
//       with "key": "local", the answer under the local token alone, for a
//       second launch of the program.
//   POST /api/session {"nonce", "answer"} -> {"session"}: a page session
//       key for the right answer (401 for a wrong one, 410 for a nonce the
//       program no longer holds).
#pragma once

#include "host/http/auth_middleware.h"
#include "host/http/controller.h"
#include "host/http/page_sessions.h"

namespace host {

class ProofRoutes : public Controller {
 public:
  // `sessions` outlives the routes; `local_token` unset reads the
  // configuration's.
  explicit ProofRoutes(PageSessions& sessions, TokenSource local_token = nullptr);
  void RegisterRoutes(ServeMux& mux) override;

 private:
  void HandleProve(ResponseWriter& w, const Request& r);
  void HandleSession(ResponseWriter& w, const Request& r);

  PageSessions& sessions_;
  TokenSource local_token_;
};

}  // namespace host
