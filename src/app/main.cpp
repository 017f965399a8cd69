// Entry point of velk-agent: the supervisor by default, the application
// itself when started by the supervisor.
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "host/process/startup_failure.h"
#include "host/process/supervisor.h"
#include "utils/log.h"
#include "velk_embed_resources.h"

int main(int argc, char** argv) {
  if (!host::IsChildRole()) return host::RunSupervisor(argc, argv);

  // Before any thread exists, so the quit signals reach only the watcher.
  app::BlockQuitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto r = app::Bootstrap(embed::EmbeddedResources(), args);
  if (!r) {
    utils::Logf("Child bootstrap failed: %v", r.error());
    host::ShowStartupFailure(r.error());
    return host::kExitStartupFailure;
  }
  return 0;
}
