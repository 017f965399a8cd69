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
    } else if (a == "--help" || a == "-h" || a == "help") {
      out.action = CommandLineAction::kHelp;
    } else if (a == "--verbose" || a == "-v") {
      out.verbose = true;
    } else if ((a.size() > 1 && a[0] == '-') || (!a.empty() && a[0] != '-')) {
      // A word that isn't a link would otherwise start the agent unasked.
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
         "  -v, --verbose  show the log on the terminal as well (or set VELK_VERBOSE=1)\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "The UI is served on http://127.0.0.1:9345; settings and data live in\n"
         "$XDG_CONFIG_HOME/velk-agent (else ~/.config/velk-agent), the log in\n"
         "app.log there.\n";
}

}  // namespace host
