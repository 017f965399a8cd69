// Entry point of velk-agent: the supervisor by default, the application
// itself when started by the supervisor.

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "core/db/database.h"
#include "desktop/assets/asset_server.h"
#include "host/http/loopback_sockets.h"
#include "host/logging/console.h"
#include "host/logging/setup_logging.h"
#include "host/process/command_line.h"
#include "host/process/handoff.h"
#include "host/process/port_holder.h"
#include "host/process/startup_failure.h"
#include "host/process/supervisor.h"
#include "terminal/hosting/terminal_server.h"
#include "utils/cmdutil/command.h"
#include "utils/crypto.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/memory.h"
#include "velk_embed_resources.h"
#include "velk_frontend_dist.h"

namespace {

// The application's end, where no destructor runs under threads still at
// work (what a detached thread may hold: utils/thread_start.h). The log
// lines are written as they come; only the standard streams hold anything
// back. The database is closed first, after a failed start too, so that
// its file holds every row on its own (a quit has closed it already).
[[noreturn]] void EndProcess(int code) {
  if (auto r = db::CloseDB(app::kDatabaseCloseFloor); !r) utils::Logf("Failed to close the database: %v", r.error());
  std::fflush(nullptr);
  std::_Exit(code);
}

// A failed start's message, with who holds a fixed port it found taken.
[[noreturn]] void FailStart(const char* what, const utils::Error& cause) {
  const utils::Error err = host::WithPortHolders(cause);
  utils::Logf("%s: %v", what, err);
  host::ShowStartupFailure(err);
  EndProcess(host::kExitStartupFailure);
}

std::string ProgramName(int argc, char** argv) {
  std::string name = argc > 0 && argv[0] ? argv[0] : "velk-agent";
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The application itself, in the supervisor's child.
[[noreturn]] void RunApplication(int argc, char** argv) {
  // Before any thread exists, so the quit signals reach only the watcher.
  app::BlockQuitSignals();
  // The ports the supervisor holds for us, before anything could start a
  // program that would inherit them.
  host::AdoptHandedSockets();
  // From a terminal, what the program prints goes to app.log once it is
  // open; only the UI's address and what needs the user reach the terminal.
  host::CaptureStdout();
  if (host::QuietConsole()) utils::SetLogOutputs({host::WriteStdout});
  auto assets = desktop::NewAssetServer(embed::FrontendFiles());
  if (!assets) FailStart("Failed to initialize assets server", assets.error());
  (*assets)->SetTerminalPortSource([] {
    const std::string address = terminal::GetTerminalAddress().address;
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? std::uint16_t{0}
                                      : static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
  });
  if (auto r = (*assets)->Start(); !r) FailStart("Failed to start assets server", r.error());
  utils::Logf("Assets server ready on :9345");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<host::HeldPort> held;
  if (auto h = (*assets)->HeldTwin()) held.push_back(*h);
  auto r = app::Bootstrap(embed::EmbeddedResources(), args, held);
  if (!r) FailStart("Child bootstrap failed", r.error());
  if (auto s = (*assets)->Stop(app::kAssetStopBudget - std::chrono::milliseconds(50)); !s)
    utils::Logf("Failed to stop assets server: %v", s.error());
  EndProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  utils::ConfigureMalloc();
  utils::KeepNewFilesPrivate();
  // Started from the user's browser (a link), we are still ours: nothing we
  // start may pass for the user's.
  ::unsetenv(cmdutil::kUserProcessEnvVar);
  // Answered before any instance check, so asking never starts or wakes the agent.
  const auto cmd = host::ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const std::string program = ProgramName(argc, argv);
  switch (cmd.action) {
    case host::CommandLineAction::kVersion:
      std::printf("%s %s\n", program.c_str(), app::kAppVersion + (app::kAppVersion[0] == 'v' ? 1 : 0));
      return 0;
    case host::CommandLineAction::kHelp:
      std::fputs(host::HelpText(program).c_str(), stdout);
      return 0;
    case host::CommandLineAction::kAddress: {
      // Read as it stands: asking creates no folder and starts nothing.
      const auto home = utils::ConfigHome();
      const std::string token = home.empty() ? "" : host::ReadLocalToken(home / "velk-agent");
      if (token.empty()) {
        std::fprintf(stderr, "%s: no signed-in address yet: start %s once to make one\n", program.c_str(),
                     program.c_str());
        return 1;
      }
      std::printf("%s\n", host::SignedInAddress(token).c_str());
      return 0;
    }
    case host::CommandLineAction::kUsageError:
      std::fprintf(stderr, "%s: %s '%s'\n%s\nTry '%s --help' for more information.\n", program.c_str(),
                   cmd.bad_option[0] == '-' ? "unrecognized option" : "unexpected argument", cmd.bad_option.c_str(),
                   host::UsageLine(program).c_str(), program.c_str());
      return host::kExitUsage;
    case host::CommandLineAction::kRun:
      break;
  }
  // Through the environment, so every child the supervisor starts sees it.
  if (cmd.verbose) ::setenv(host::kVerboseEnv, "1", 1);
  if (!host::IsChildRole()) {
    host::SupervisorOptions opts;
    opts.child_main = [argc, argv]() -> int { RunApplication(argc, argv); };
    // Its first use would otherwise wait for it on the way to the ports.
    opts.child_warm = [] { utils::PrepareCrypto(); };
    return host::RunSupervisor(argc, argv, opts);
  }
  RunApplication(argc, argv);
}
