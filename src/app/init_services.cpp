#include <utility>

#include "app/service_container.h"
#include "core/eventbus/bus.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace app {

std::unique_ptr<ServiceContainer> InitServices(const std::filesystem::path& cfg) {
  auto c = std::make_unique<ServiceContainer>();
  const std::filesystem::path work = cfg / "work";

  c->DBService = std::make_unique<service::DBService>();
  c->I18nService = std::make_unique<service::I18nService>();
  c->StepOperationService = std::make_unique<service::StepOperationService>();
  // Reports stay local until the cloud client exists.
  c->CrashLogService = service::NewCrashLogService(cfg, nullptr);
  c->CategoryService = std::make_unique<service::CategoryService>(*c->DBService);
  c->TestPageService = std::make_unique<service::TestPageService>(work);
  c->SystemService = std::make_unique<service::SystemService>(c->DBService.get());

  service::BuiltinRouteDeps routes;
  routes.test_pages = c->TestPageService.get();
  routes.work_dir = work;
  routes.server_base_url = config::GetServerBaseURL;
  routes.publish_deeplink = [](const std::string& url) { eventbus::Publish("app:deeplink", url); };
  ServiceContainer* raw = c.get();
  routes.bring_to_front = [raw] {
    if (raw->bring_to_front) raw->bring_to_front();
  };
  c->BuiltinRoutes = std::make_unique<service::BuiltinRoutes>(std::move(routes));

  service::HTTPServerDeps deps;
  deps.routes = {c->BuiltinRoutes.get()};
  service::HTTPServerOptions opts;
  c->HTTPServer = std::make_unique<service::HTTPServer>(opts, std::move(deps));
  return c;
}

void ServiceContainer::Shutdown() {
  if (HTTPServer) {
    if (auto r = HTTPServer->Stop(); !r) utils::Logf("[Shutdown] Failed to stop HTTP server: %v", r.error());
  }
}

}  // namespace app
