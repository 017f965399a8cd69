// Entry point of velk-agent: the supervisor by default, the application
// itself when started by the supervisor.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "desktop/assets/asset_server.h"
#include "terminal/hosting/terminal_server.h"
#include "host/process/startup_failure.h"
#include "host/process/supervisor.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "velk_embed_resources.h"
#include "velk_frontend_dist.h"

namespace {

// The application's end: its readers and workers may still run (the
// service container is left to the process), so static destructors must
// not run under them. The log lines are written as they come; only the
// standard streams hold anything back.
[[noreturn]] void EndProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  utils::KeepNewFilesPrivate();
  if (!host::IsChildRole()) return host::RunSupervisor(argc, argv);

  // Before any thread exists, so the quit signals reach only the watcher.
  app::BlockQuitSignals();
  auto assets = service::NewAssetServer(embed::FrontendFiles());
  if (!assets) {
    utils::Logf("Failed to initialize assets server: %v", assets.error());
    host::ShowStartupFailure(assets.error());
    EndProcess(host::kExitStartupFailure);
  }
  (*assets)->SetTerminalPortSource([] {
    const std::string address = app::GetTerminalAddress().address;
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? std::uint16_t{0} : static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
  });
  if (auto r = (*assets)->Start(); !r) {
    utils::Logf("Failed to start assets server: %v", r.error());
    host::ShowStartupFailure(r.error());
    EndProcess(host::kExitStartupFailure);
  }
  utils::Logf("Assets server ready on :9345");

  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = app::Bootstrap(embed::EmbeddedResources(), args);
  if (!r) {
    utils::Logf("Child bootstrap failed: %v", r.error());
    host::ShowStartupFailure(r.error());
    EndProcess(host::kExitStartupFailure);
  }
  if (auto s = (*assets)->Stop(); !s) utils::Logf("Failed to stop assets server: %v", s.error());
  EndProcess(0);
}
