/*
 * Feeds argument lists to the command line parser and checks the single action it settles on, the
 * option it blames and the verbose flag. The parser returns a value, so one table can cover the
 * precedence between options without starting the program.
 */
#include "host/process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::CommandLineAction;

TEST(CommandLine, AnswersVersionAndHelpRefusesUnknownOptionsAndKeepsDeepLinks) {
  struct Case {
    std::vector<std::string> args;
    CommandLineAction action;
    std::string bad;
  };
  // Help wins over version and address even when it comes later, and an unknown option wins over a
  // version request after it. A bare word is refused unless it is "help", and a lone "-" is not
  // taken as an option.
  const Case cases[] = {
      {{}, CommandLineAction::kRun, ""},
      {{"velkhub://market/t/abc?x=1"}, CommandLineAction::kRun, ""},
      // A link is not an option even when it reads like one.
      {{"--url=velkhub://token/x"}, CommandLineAction::kRun, ""},
      {{"--version"}, CommandLineAction::kVersion, ""},
      {{"-V"}, CommandLineAction::kVersion, ""},
      {{"--help"}, CommandLineAction::kHelp, ""},
      {{"--version", "-h"}, CommandLineAction::kHelp, ""},
      {{"help"}, CommandLineAction::kHelp, ""},
      {{"-v", "help"}, CommandLineAction::kHelp, ""},
      {{"--address"}, CommandLineAction::kAddress, ""},
      {{"--address", "--help"}, CommandLineAction::kHelp, ""},
      {{"--addr"}, CommandLineAction::kUsageError, "--addr"},
      {{"start"}, CommandLineAction::kUsageError, "start"},
      {{"--verbos"}, CommandLineAction::kUsageError, "--verbos"},
      {{"-x", "--version"}, CommandLineAction::kUsageError, "-x"},
      {{"velkhub://a", "--child"}, CommandLineAction::kUsageError, "--child"},
      // After "--" nothing is an option.
      {{"--", "--version"}, CommandLineAction::kRun, ""},
      {{"-"}, CommandLineAction::kRun, ""},
  };
  for (const auto& c : cases) {
    auto got = host::ParseCommandLine(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(got.action, c.action) << shown;
    // An empty bad_option is expected for every action except kUsageError, which names the
    // offending argument exactly as typed.
    EXPECT_EQ(got.bad_option, c.bad) << shown;
  }
}

TEST(CommandLine, VerboseRunsWithTheLogShown) {
  // Verbose is a flag beside the action, so it goes together with a link and still yields kRun.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"--verbose", "velkhub://token/x"}}) {
    auto got = host::ParseCommandLine(args);
    EXPECT_EQ(got.action, CommandLineAction::kRun) << args[0];
    EXPECT_TRUE(got.verbose) << args[0];
  }
  EXPECT_FALSE(host::ParseCommandLine({}).verbose);
}

}  // namespace
