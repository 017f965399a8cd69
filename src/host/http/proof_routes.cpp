/*
 * Serves two POST routes with JSON bodies: /api/prove answers a challenge, and /api/session trades
 * the answer to a nonce for a session key. Both handlers settle a preflight first, then the
 * method, then the body. PageSessions carries the state between the two calls, so a page has to
 * call /api/prove first and answer the nonce it got there.
 */
#include "host/http/proof_routes.h"

#include "core/config/config.h"
#include "host/http/local_door.h"
#include "host/http/program_proof.h"
#include "utils/json.h"
#include "utils/json_codec.h"

namespace host {

namespace {

using utils::Json;

void AnswerJson(ResponseWriter& w, int status, const Json& body) {
  w.Header().Set("Content-Type", "application/json");
  // Proofs, nonces and session keys pass through here, and no-store keeps them out of HTTP caches.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(utils::DumpJson(body) + "\n");
}

void Refuse(ResponseWriter& w, int status, const std::string& why) { AnswerJson(w, status, Json{{"error", why}}); }

// The UI calls from its own origin; the door has refused every other one.
// True when the request was a preflight, now answered.
bool Preflight(ResponseWriter& w, const Request& r) {
  const std::string origin = r.Header("Origin");
  if (IsOwnOrigin(origin)) {
    w.Header().Set("Access-Control-Allow-Origin", origin);
    // The allowed origin is echoed from the request, so caches must be told that the response
    // differs by Origin.
    w.Header().Set("Vary", "Origin");
    w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  }
  // The headers above are set before this test because the POST's own response needs them too, or
  // the browser would withhold it from the page. An OPTIONS request without an own Origin still
  // gets 204, but no permission headers.
  if (r.method != "OPTIONS") return false;
  w.WriteHeader(204);
  return true;
}

struct ProveRequest {
  std::string challenge, key;
  void Read(utils::JsonReader& r) { r.Field("challenge", challenge).Field("key", key); }
};

struct SessionRequest {
  std::string nonce, answer;
  void Read(utils::JsonReader& r) { r.Field("nonce", nonce).Field("answer", answer); }
};

// Fills `out` through T's own Read. A body that doesn't parse or isn't an object fails before
// that; after a later failure `out` may be partly filled, so the callers drop it.
template <class T>
bool ReadBody(const Request& r, const char* type, T& out) {
  auto body = utils::ParseFirstJson(r.body);
  if (!body || !body->is_object()) return false;
  utils::JsonReader reader(*body, type);
  out.Read(reader);
  return reader.Done().has_value();
}

}  // namespace

ProofRoutes::ProofRoutes(PageSessions& sessions, TokenSource local_token)
    : sessions_(sessions), local_token_(local_token ? std::move(local_token) : TokenSource(config::GetPluginToken)) {}

void ProofRoutes::RegisterRoutes(ServeMux& mux) {
  // The handlers capture `this`, so this object has to outlive their use by the mux.
  mux.HandleFunc("/api/prove", [this](ResponseWriter& w, const Request& r) { HandleProve(w, r); });
  mux.HandleFunc("/api/session", [this](ResponseWriter& w, const Request& r) { HandleSession(w, r); });
}

void ProofRoutes::HandleProve(ResponseWriter& w, const Request& r) {
  if (Preflight(w, r)) return;
  if (r.method != "POST") return HTTPError(w, "Method not allowed", 405);
  ProveRequest req;
  if (!ReadBody(r, "ProveRequest", req)) return Refuse(w, 400, "Invalid request body");
  if (!IsChallenge(req.challenge)) return Refuse(w, 400, "challenge must be 64 lower-case hex digits");
  // This proof is made under the token itself and comes without a nonce, so it can't lead to a
  // session.
  if (req.key == "local") {
    const std::string token = local_token_();
    if (token.empty()) return Refuse(w, 503, "no local token to prove the program with");
    return AnswerJson(w, 200, Json{{"proof", ProgramProof(token, req.challenge)}});
  }
  // An empty key counts as "page"; any other spelling, such as "Page", gets 400.
  if (!req.key.empty() && req.key != "page") return Refuse(w, 400, "key must be \"page\" or \"local\"");
  auto proof = sessions_.Prove(req.challenge);
  // The challenge has already passed its check, so what can still fail lies with the program, such
  // as an absent token: hence 503 and not 400.
  if (!proof) return Refuse(w, 503, proof.error().What());
  AnswerJson(w, 200, Json{{"proof", proof->proof}, {"nonce", proof->nonce}});
}

void ProofRoutes::HandleSession(ResponseWriter& w, const Request& r) {
  if (Preflight(w, r)) return;
  if (r.method != "POST") return HTTPError(w, "Method not allowed", 405);
  SessionRequest req;
  if (!ReadBody(r, "SessionRequest", req)) return Refuse(w, 400, "Invalid request body");
  auto session = sessions_.Open(req.nonce, req.answer);
  // 410 tells the page that its nonce is unknown or expired and that it must prove again; other
  // errors, a wrong answer among them, give 401.
  if (!session) return Refuse(w, session.error().Is(utils::ErrorKind::kNotExist) ? 410 : 401, session.error().What());
  AnswerJson(w, 200, Json{{"session", *session}});
}

}  // namespace host
