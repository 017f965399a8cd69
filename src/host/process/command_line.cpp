#include "host/process/command_line.h"

#include "host/process/supervisor.h"

namespace host {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  bool options_done = false;
  for (const auto& a : args) {
    // A deep link is taken wherever it stands: the desktop entry passes it as given.
    if (options_done || a.find(kDeepLinkScheme) != std::string::npos) continue;
    if (a == "--") {
      options_done = true;
    } else if (a == "--version" || a == "-V") {
      if (out.action == CommandLineAction::kRun) out.action = CommandLineAction::kVersion;
    } else if (a == "--help" || a == "-h") {
      out.action = CommandLineAction::kHelp;
    } else if (a.size() > 1 && a[0] == '-') {
      return {CommandLineAction::kUsageError, a};
    }
  }
  return out;
}

std::string UsageLine(const std::string& program) { return "Usage: " + program + " [OPTION]... [velkhub://LINK]"; }

std::string HelpText(const std::string& program) {
  return UsageLine(program) +
         "\n"
         "Start the agent, or hand LINK to the agent that is already running.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "The UI is served on http://127.0.0.1:9345; settings and data live in\n"
         "$XDG_CONFIG_HOME/velk-agent (else ~/.config/velk-agent).\n";
}

}  // namespace host
