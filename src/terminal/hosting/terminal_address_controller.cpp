/*
 * Answers one route with the terminal server's address and token as JSON, and writes that route's
 * CORS headers itself. The constructor completes the list of UI origins, the route's lambda sets
 * the headers and ends preflights, and the handler asks the address source anew at each request.
 */
#include "terminal/hosting/terminal_address_controller.h"

#include <algorithm>

#include "host/http/response_writer.h"
#include "utils/json.h"

namespace controller {

TerminalAddressController::TerminalAddressController(AddressSource source, std::vector<std::string> window_origins)
    : source_(std::move(source)), ui_origins_(std::move(window_origins)) {
  ui_origins_.push_back("http://localhost:9345");
  ui_origins_.push_back("http://127.0.0.1:9345");
}

void TerminalAddressController::RegisterRoutes(service::ServeMux& mux) {
  // The lambda keeps `this`, so the controller must outlive the mux.
  mux.HandleFunc("/api/v1/flowai/GetTerminalAddress", [this](service::ResponseWriter& w, const service::Request& r) {
    // The route's CORS answer: only the UI's own origins are echoed, and a
    // preflight never reaches the handler.
    const std::string origin = r.Header("Origin");
    const bool ui = std::find(ui_origins_.begin(), ui_origins_.end(), origin) != ui_origins_.end() ||
                    origin.starts_with("chrome-extension://");
    if (origin.empty() || ui) {
      w.Header().Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
      w.Header().Set("Access-Control-Allow-Credentials", "true");
    }
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
    w.Header().Set("Access-Control-Allow-Headers",
                   "Accept, Accept-Language, Content-Language, Content-Type, Authorization, X-Requested-With, Origin, "
                   "Cache-Control, Pragma, X-CSRF-Token");
    w.Header().Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Content-Type, Authorization");
    // In seconds: a browser may reuse a preflight answer for up to 24 hours, though browsers can
    // cap it lower.
    w.Header().Set("Access-Control-Max-Age", "86400");
    // The headers have to be set before this, as WriteHeader sends the status.
    if (r.method == "OPTIONS") return w.WriteHeader(204);
    handleGetTerminalAddress(w, r);
  });
}

void TerminalAddressController::handleGetTerminalAddress(service::ResponseWriter& w,
                                                         const service::Request& r) const {
  if (r.method != "POST") return service::HTTPError(w, "Method not allowed", 405);
  // Calling an empty std::function would throw, hence the test. Without a source, or before the
  // server has published anything, both strings are empty while success is still true, so the UI
  // has to look at the address.
  const app::TerminalAddress published = source_ ? source_() : app::TerminalAddress{};
  utils::Json body = utils::Json::object();
  body["success"] = true;
  body["data"] = {{"address", published.address}, {"token", published.token}};
  w.Header().Set("Content-Type", "application/json");
  w.Write(utils::DumpJson(body) + "\n");
}

}  // namespace controller
