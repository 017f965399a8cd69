// POST /api/v1/flowai/GetTerminalAddress on the local API: hands the UI
// the terminal server's address and access token before it opens the
// terminal panel. The rest of the flow-AI routes live with the flow-AI
// service.
#pragma once

#include <functional>

#include "host/http/controller.h"
#include "terminal/hosting/terminal_server.h"

namespace controller {

class TerminalAddressController : public service::Controller {
 public:
  // Reads the published values at each request.
  using AddressSource = std::function<app::TerminalAddress()>;

  explicit TerminalAddressController(AddressSource source = app::GetTerminalAddress,
                                     std::vector<std::string> window_origins = {});
  void RegisterRoutes(service::ServeMux& mux) override;

  void handleGetTerminalAddress(service::ResponseWriter& w, const service::Request& r) const;

 private:
  AddressSource source_;
  std::vector<std::string> ui_origins_;
};

}  // namespace controller
