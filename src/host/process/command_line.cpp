/*
 * Turns the arguments into one action plus the verbose flag, and builds the usage and help texts.
 * Parsing only fills in the result; acting on it is left to the caller.
 */
#include "host/process/command_line.h"

#include "host/process/supervisor.h"

namespace host {

// Help overrides version and address wherever it stands; between those two the first wins, so
// "--address --version" gives the address. An unknown option or word returns at once and drops
// what was gathered: "-v foo" yields a usage error for "foo" with verbose off. An empty argument
// or a lone "-" is ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  bool options_done = false;
  for (const auto& a : args) {
    // A deep link is taken wherever it stands: the desktop entry passes it as given.
    if (options_done || a.find(kDeepLinkScheme) != std::string::npos) continue;
    // Everything after this is skipped unchecked, so "-- foo" is no usage error.
    if (a == "--") {
      options_done = true;
    } else if (a == "--version" || a == "-V") {
      if (out.action == CommandLineAction::kRun) out.action = CommandLineAction::kVersion;
    } else if (a == "--help" || a == "-h" || a == "help") {
      out.action = CommandLineAction::kHelp;
    } else if (a == "--address") {
      if (out.action == CommandLineAction::kRun) out.action = CommandLineAction::kAddress;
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

// The address and port are spelled out here and again in SignedInAddress, so a change to one needs
// the other.
std::string HelpText(const std::string& program) {
  return UsageLine(program) +
         "\n"
         "Start the agent, or hand LINK to the agent that is already running.\n"
         "\n"
         "  -v, --verbose  show the log on the terminal as well (or set VELK_VERBOSE=1)\n"
         "      --address  print the UI's signed-in address and exit\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Open the UI at the signed-in address the agent prints on the terminal\n"
         "when it starts, or when it is started again while it runs, or that\n"
         "'" +
         program +
         " --address' prints:\n"
         "  http://127.0.0.1:9345/#/token/<the local token>\n"
         "It signs you in on this computer and lets you sign in to your cloud\n"
         "account from there. Settings and data live in\n"
         "$XDG_CONFIG_HOME/velk-agent (else ~/.config/velk-agent): the token is\n"
         "plugin_token in config.json there, the log is app.log.\n";
}

}  // namespace host
