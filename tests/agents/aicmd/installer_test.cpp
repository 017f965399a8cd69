#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "agents/aicmd/agent_installer.h"
#include "agents/aicmd/stub_agents.h"
#include "agents/install/prerequisites.h"
#include "support/in_child.h"

namespace {

using aicmd::Context;
using aicmd::InstallProgress;
using namespace std::chrono_literals;

TEST(DependencyChecks, NodeVersions) {
  agentstest::StubAgents stubs{"node", "npm"};
  struct Case {
    const char* printed;
    bool installed;
    const char* hint_start;
  };
  const Case cases[] = {
      {"v17.9.1", false, "Current Node.js version (v17.9.1) is too low, v18+ is required."},
      {"v18.0.0", true, "Please install Node.js (>= 18) first."},
      {"18.0.0", false, "Please install Node.js (>= 18) first."},
      {"vX.1", false, "Please install Node.js (>= 18) first."},
  };
  stubs.Mode("npm", "version", "10.0.0\n");
  for (const auto& c : cases) {
    stubs.Mode("node", "version", std::string(c.printed) + "\n");
    auto info = install::CheckNpm(Context::Background());
    EXPECT_EQ(info.installed, c.installed) << c.printed;
    EXPECT_EQ(info.version, c.printed);
    EXPECT_TRUE(info.install_hint.starts_with(c.hint_start)) << info.install_hint;
  }
  stubs.Mode("npm", "fail");
  stubs.Mode("node", "version", "v20.1.0\n");
  EXPECT_EQ(install::CheckNpm(Context::Background()).install_hint,
            "Node.js detected but npm not found, please reinstall Node.js.");
}

TEST(DependencyChecks, OutputTailKeepsWholeCharacters) {
  EXPECT_EQ(install::OutputTail("short"), "short");
  std::string text = "x" + std::string(600, 'a');
  EXPECT_EQ(install::OutputTail(text).size(), 500u);
  // "é" is two bytes; a cut inside it starts after it instead.
  std::string accented = "x";
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";
  const std::string tail = install::OutputTail(accented);
  EXPECT_EQ(tail.size(), 500u);
  EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xc3);
}

// A caller that gives up (cancels `ctx`) once `file` exists, or after ten
// seconds, and tells how long ago that was.
class GiveUpOnce {
 public:
  GiveUpOnce(const Context& ctx, std::filesystem::path file)
      : thread_([this, ctx, file = std::move(file)](std::stop_token stop) {
          for (int i = 0; i < 2000 && !stop.stop_requested() && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(5ms);
          at_ = std::chrono::steady_clock::now();
          ctx.Cancel();
        }) {}
  std::chrono::steady_clock::duration Since() const { return std::chrono::steady_clock::now() - at_.load(); }

 private:
  std::atomic<std::chrono::steady_clock::time_point> at_{};
  std::jthread thread_;
};

// A descendant that left the program's tree holds the output open: after
// the kill the rest is read only for a short while, so the caller's limit
// holds.
TEST(DependencyChecks, AKilledCommandIsReadOnlyWithinABound) {
  testsupport::TempDir dir;
  const auto held = dir / "held";
  const std::string script = R"((setsid sh -c 'echo $$ >"$0"; exec sleep 60' ")" + held.string() + R"(" &); sleep 60)";
  // The caller gives up once the descendant holds the output, however long
  // a loaded machine takes to get there.
  const Context ctx = Context::Background().WithCancel();
  GiveUpOnce caller(ctx, held);
  auto out = install::RunCommand(ctx, "sh", {"-c", script});
  const auto took = caller.Since();
  pid_t holder = 0;
  std::ifstream(held) >> holder;
  if (holder > 1) ::kill(holder, SIGKILL);
  EXPECT_GT(holder, 1) << "the descendant never started";
  EXPECT_LT(took, 5s) << "the output was read to its end";
  EXPECT_TRUE(out.error);
}

// A program that closes its output and stays holds no route past the
// caller's limit: the wait for its end is bounded too.
TEST(DependencyChecks, AProgramThatClosesItsOutputAndHangsEndsAtTheLimit) {
  testsupport::TempDir dir;
  const auto closed = dir / "closed";
  const std::string script = R"(exec >&- 2>&-; echo $$ >")" + closed.string() + R"("; exec sleep 30)";
  const Context ctx = Context::Background().WithCancel();
  GiveUpOnce caller(ctx, closed);
  auto out = install::RunCommand(ctx, "sh", {"-c", script});
  const auto took = caller.Since();
  pid_t program = 0;
  std::ifstream(closed) >> program;
  EXPECT_GT(program, 1) << "the program never closed its output";
  EXPECT_LT(took, 5s) << "the wait outlived the caller's limit";
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->What(), "signal: killed");
}

TEST(AgentInstaller, ProgressOfAnInstall) {
  agentstest::StubAgents stubs{"node", "npm", "claude"};
  stubs.Mode("node", "version", "v20.1.0\n");
  stubs.Version("npm", "10.2.0");
  stubs.Mode("claude", "version", "1.2.3 (Claude Code)\n");
  auto installer = aicmd::NewAgentInstaller("claude");
  ASSERT_TRUE(installer);
  std::vector<InstallProgress> reports;
  auto out = installer->Install(
      Context::Background(), "linux", [&](const InstallProgress& p) { reports.push_back(p); }, nullptr);
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(out.result.version, "1.2.3 (Claude Code)");
  std::vector<double> percents;
  for (auto& r : reports) percents.push_back(r.percent);
  EXPECT_EQ(percents, (std::vector<double>{5, 20, 50, 90, 100}));
  EXPECT_EQ(reports.back().message, "Claude CLI installation completed, version: 1.2.3 (Claude Code)");
  EXPECT_NE(stubs.Log("npm").find("ARGV [install] [-g] [--loglevel] [http] [@anthropic-ai/claude-code]"),
            std::string::npos);

  // npm fails with a long output: the last 500 bytes are the details.
  stubs.Mode("npm", "fail", std::string(700, 'e'));
  reports.clear();
  out = installer->Install(
      Context::Background(), "linux", [&](const InstallProgress& p) { reports.push_back(p); }, nullptr);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->What(), "Failed to install Claude CLI: exit status 3");
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.error_details.size(), 500u);
  EXPECT_TRUE(reports.back().is_error);
  EXPECT_TRUE(reports.back().message.ends_with(
      "\nRecommended to try manual installation: npm install -g @anthropic-ai/claude-code"));

  // Installed, but the command isn't found yet: a restart is needed.
  stubs.Mode("npm", "ok");
  std::filesystem::remove(stubs.bin() / "claude");
  out = installer->Install(Context::Background(), "linux", nullptr, nullptr);
  EXPECT_TRUE(out.result.success);
  EXPECT_TRUE(out.result.need_restart);
  EXPECT_EQ(out.result.message, "Claude CLI installation completed, please restart terminal for use");

  EXPECT_EQ(installer->InstallDependency(Context::Background(), "node", nullptr, nullptr).error().What(),
            "Unknown dependency: node");
  EXPECT_EQ(installer->GetInstallCommands("linux")["cli"], "npm install -g @anthropic-ai/claude-code");
}

// Each line npm prints reaches the caller while npm still runs (the stub
// prints the next only once the last was reported), moving the bar on.
TEST(AgentInstaller, ProgressFollowsTheInstallersLinesAsTheyCome) {
  agentstest::StubAgents stubs{"node", "npm", "claude"};
  stubs.Mode("node", "version", "v20.1.0\n");
  stubs.Version("npm", "10.2.0");
  stubs.Mode("claude", "version", "1.2.3 (Claude Code)\n");
  stubs.Mode("npm", "drip",
             "npm http fetch GET 200 https://registry.example/a 80ms\n\x1b[2Kfetching b\r\nadded 3 packages in 2s\n");
  auto installer = aicmd::NewAgentInstaller("claude");
  ASSERT_TRUE(installer);
  std::vector<InstallProgress> reports;
  auto out = installer->Install(
      Context::Background(), "linux",
      [&](const InstallProgress& p) {
        reports.push_back(p);
        if (!p.output.empty()) std::ofstream(stubs.dir() / "npm.ack", std::ios::app) << p.output << "\n";
      },
      nullptr);
  ASSERT_FALSE(out.error) << out.result.error_details;
  std::vector<std::string> lines;
  std::vector<double> percents;
  for (const auto& r : reports) {
    percents.push_back(r.percent);
    if (r.output.empty()) continue;
    lines.push_back(r.output);
    EXPECT_EQ(r.stage, "installing_cli");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"npm http fetch GET 200 https://registry.example/a 80ms", "fetching b",
                                             "added 3 packages in 2s"}));
  // 5, 20, 50, then one step per line below the check's 90.
  ASSERT_EQ(percents.size(), 8u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
  EXPECT_GT(percents[3], 50);
  EXPECT_LT(percents[5], 90);
  EXPECT_LT(percents[4], percents[5]);
}

// What a caller is told of a program's lines: cut at line ends and at the
// carriage returns a progress line redraws itself with, without colour
// codes or blank lines, a long one cut before a character, the last one
// told without its line end.
TEST(DependencyChecks, ARunsLinesAreToldAsTheyCome) {
  std::vector<std::string> lines;
  const std::string wide(201, 'x');
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";  // 120 bytes
  const std::string script = "printf '10%%\\r20%%\\r\\n\\033[1mbold\\033[0m\\n\\n  \\n" + wide + accented + "\\nlast'";
  auto out = install::RunCommand(Context::Background(), "sh", {"-c", script}, "", true, {},
                                 [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_FALSE(out.error) << out.output;
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "10%");
  EXPECT_EQ(lines[1], "20%");
  EXPECT_EQ(lines[2], "bold");
  // 300 bytes would end inside an "é": the cut comes before it.
  EXPECT_EQ(lines[3], wide + accented.substr(0, 98));
  EXPECT_EQ(lines[4], "last");
}

// The program's own choice as a user who can't write npm's folder makes it
// ("/" here): as root, the choice is made in a child that becomes "nobody".
std::optional<std::filesystem::path> UsersOwnChoice(const agentstest::StubAgents& stubs) {
  if (::geteuid() != 0) return aicmd::ChooseNpmTarget(Context::Background().WithTimeout(10s)).user_prefix;
  // "nobody" must reach the stubs.
  for (auto p = stubs.bin(); p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
    const auto perms = std::filesystem::status(p).permissions();
    std::filesystem::permissions(p, perms | std::filesystem::perms::others_exec | std::filesystem::perms::others_read);
    if (p == std::filesystem::temp_directory_path()) break;
  }
  const auto child = testsupport::InChild([] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto choice = aicmd::ChooseNpmTarget(Context::Background().WithTimeout(10s)).user_prefix;
    return choice ? choice->string() : std::string();
  });
  EXPECT_TRUE(child.Succeeded()) << "the child could not become nobody";
  if (child.report.empty()) return std::nullopt;
  return std::filesystem::path(child.report);
}

TEST(AgentInstaller, AnOfflineInstallSaysTheRegistryWasOutOfReach) {
  agentstest::StubAgents stubs{"node", "npm"};
  stubs.Mode("node", "version", "v20.1.0\n");
  stubs.Version("npm", "10.2.0");
  stubs.Mode("npm", "fail",
             "npm error code EAI_AGAIN\nnpm error request to https://registry.npmjs.org/x failed, reason: getaddrinfo "
             "EAI_AGAIN registry.npmjs.org\n");
  auto installer = aicmd::NewAgentInstaller("claude");
  ASSERT_TRUE(installer);
  std::vector<InstallProgress> reports;
  auto out = installer->Install(
      Context::Background(), "linux", [&](const InstallProgress& p) { reports.push_back(p); }, nullptr);
  ASSERT_TRUE(out.error);
  const std::string said = "Could not reach the npm package registry: check the network connection, then try again";
  EXPECT_EQ(out.result.message, said);
  EXPECT_NE(out.result.error_details.find("EAI_AGAIN"), std::string::npos) << "npm's own words stay as the details";
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().is_error);
  EXPECT_TRUE(reports.back().message.starts_with(said + "\n")) << reports.back().message;
}

TEST(AgentInstaller, AUserWhoCantWriteNpmsFolderInstallsUnderTheirOwnPrefix) {
  agentstest::StubAgents stubs{"node", "npm"};
  stubs.Mode("node", "version", "v20.1.0\n");
  stubs.Version("npm", "10.2.0");
  // npm's global folder, as "npm prefix -g" prints it.
  stubs.Mode("npm", "version", "/\n");
  const auto prefix = stubs.home() / ".local";
  const auto chosen = UsersOwnChoice(stubs);
  ASSERT_TRUE(chosen) << "the user's own prefix was not chosen";
  EXPECT_EQ(*chosen, prefix);
  // Root writes npm's own folder.
  if (::geteuid() == 0) {
    EXPECT_FALSE(aicmd::ChooseNpmTarget(Context::Background()).user_prefix);
  }

  // What npm would put there; not on PATH.
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_symlink(std::string(VELK_TEST_DATA) + "/agents/stub_agent.sh", prefix / "bin" / "claude");
  stubs.Mode("claude", "version", "1.2.3 (Claude Code)\n");
  auto installer = aicmd::NewAgentInstaller("claude", [&](const Context&) { return aicmd::NpmTarget{chosen}; });
  auto out = installer->Install(Context::Background(), "linux", nullptr, nullptr);
  ASSERT_FALSE(out.error) << out.error->What();
  EXPECT_NE(stubs.Log("npm").find("ARGV [install] [-g] [--loglevel] [http] [--prefix] [" + prefix.string() +
                                  "] [@anthropic-ai/claude-code]"),
            std::string::npos)
      << stubs.Log("npm");
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(out.result.version, "1.2.3 (Claude Code)");
  EXPECT_TRUE(out.result.need_restart);
  EXPECT_NE(out.result.message.find((prefix / "bin").string() + ", which is not on PATH"), std::string::npos)
      << out.result.message;
  // The status route finds it there too.
  auto state = installer->IsInstalled(Context::Background());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->installed);
}

TEST(TerminalPrompts, SudoIsGivenOurPromptAndTheCLocale) {
  agentstest::StubAgents stubs{"apt-get"};
  // Stands in for sudo: turns echo off, prints a "Press RETURN" line and
  // the prompt it was given in one piece of output, then reads both answers.
  std::filesystem::remove(stubs.bin() / "sudo");
  std::ofstream(stubs.bin() / "sudo") << R"(#!/bin/bash
[ "$1" = -p ] || { echo "no prompt given"; exit 9; }
stty -echo
printf 'Press RETURN to go on\n%s' "$2"
read -r _
read -r pw
stty echo
echo
echo "locale=$LC_ALL got ${#pw} chars"
shift 2
echo "RUN $*"
)";
  std::filesystem::permissions(stubs.bin() / "sudo", std::filesystem::perms::owner_all);
  int asked = 0;
  auto out = install::AptInstall(
      Context::Background().WithTimeout(std::chrono::seconds(10)), {"ffmpeg"},
      [&](const std::string&, bool secret) {
        ++asked;
        EXPECT_TRUE(secret);
        return std::string("s3cret");
      },
      install::Elevation::kSudo);
  EXPECT_FALSE(out.error) << out.error->What() << "\n" << out.output;
  EXPECT_EQ(asked, 1);
  EXPECT_NE(out.output.find("locale=C got 6 chars"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("RUN sh -c LC_ALL=C apt-get update -q && "), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("s3cret"), std::string::npos);
}

TEST(TerminalPrompts, PasswordAskedOnceAndNeverEchoedToTheLog) {
  testsupport::TempDir dir;
  const auto script = dir / "asks.sh";
  // The prompt comes in two writes, echo off before it as a password
  // prompt has it; the answer is read from the terminal.
  std::ofstream(script) << "#!/bin/bash\nstty -echo\nprintf 'Pass'\nsleep 0.2\nprintf 'word: '\nread -r pw\nstty echo\n"
                           "echo\necho \"got ${#pw} chars\"\nprintf 'Press RETURN to go on'\nread -r _\necho done\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  int asked = 0;
  install::PromptAnswers answers{[&](const std::string& prompt, bool secret) {
                                   ++asked;
                                   EXPECT_TRUE(secret);
                                   EXPECT_EQ(prompt, "Please enter the password");
                                   return std::string("s3cret");
                                 },
                                 "Please enter the password"};
  auto out =
      install::RunAtTerminal(Context::Background().WithTimeout(std::chrono::seconds(10)), script.string(), {}, answers);
  EXPECT_FALSE(out.error) << out.error->What();
  EXPECT_EQ(asked, 1);
  EXPECT_NE(out.output.find("got 6 chars"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("done"), std::string::npos);
  EXPECT_EQ(out.output.find("s3cret"), std::string::npos);
}

}  // namespace
