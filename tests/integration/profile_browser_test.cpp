// A browser profile has one browser, however often the program restarts
// while runs ask for it: a restarted program finds the browser an earlier
// run of it started and waits for that browser's extension instead of
// starting another.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "integration/program_fixture.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace integration {
namespace {

using utils::Json;

// Stands in for Chromium: like the browser it takes its profile's lock (a
// link "<host>-<pid>" in its user-data folder) a moment after it starts,
// and ends when a live browser holds the lock already; then it stays until
// ended, its arguments on its command line, and says so in `<pids>.stays`.
std::string StandInBrowser(const std::filesystem::path& pids) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return utils::Format(R"(#!/bin/sh
echo $$ >> '%s'
dir=
for a in "$@"; do case "$a" in --user-data-dir=*) dir="${a#--user-data-dir=}";; esac; done
sleep 1
if [ -n "$dir" ]; then
  mkdir -p "$dir"
  if ! ln -s "%s-$$" "$dir/SingletonLock" 2>/dev/null; then
    holder=$(readlink "$dir/SingletonLock")
    kill -0 "${holder##*-}" 2>/dev/null && exit 0
    ln -sfn "%s-$$" "$dir/SingletonLock"
  fi
fi
echo $$ >> '%s.stays'
while :; do sleep 1; done
)",
                       pids.string(), host, host, pids.string());
}

std::vector<pid_t> Pids(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST_F(ProgramTest, FastRestartsWhileRunsAreAskedForLeaveOneBrowserPerProfile) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  const auto pids = dir / "browsers";
  ASSERT_TRUE(utils::WriteFile(dir / "bin" / "chromium", StandInBrowser(pids), 0700));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  SaveTask(Json{{"taskId", "t-any"}, {"title", "Any"}, {"steps", Json::array({step})}});
  Start();
  ASSERT_EQ(PostJson("/api/v1/browser/create", Json{{"name", "work"}})["success"], true);
  auto saved = PostJson("/api/v1/taskrun/Create",
                        Json{{"title", "On work"}, {"taskId", "t-any"}, {"clientName", "work"}, {"runConfig", "{}"}});
  ASSERT_EQ(saved["success"], true) << saved.dump();
  const std::string run_on_work = utils::DumpJson(Json{{"id", saved["data"]["ID"]}});

  // A run for any profile starts the default one's browser; the saved run
  // starts its own profile's. Their answers wait for an extension that
  // never comes: the asking is what counts.
  auto ask_for_runs = [&] {
    std::vector<std::thread> asking;
    for (const auto& [path, body] : {std::pair<std::string, std::string>{"/api/tasks/send", R"({"taskId":"t-any"})"},
                                     {"/api/v1/taskrun/Run", run_on_work}}) {
      asking.emplace_back([this, path, body] {
        utils::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:6868" + path;
        req.body = body;
        req.timeout = std::chrono::milliseconds(1500);
        req.use_env_proxy = false;
        req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + plugin_token()}};
        (void)utils::HttpDo(req);
      });
    }
    return asking;
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(utils::Format("restart %d", i + 1));
    auto asking = ask_for_runs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 500 * (i % 3)));
    for (auto& t : asking) t.join();
    const pid_t child = testsupport::FirstChild(pid());
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    // The supervisor starts the program again a second later.
    ASSERT_TRUE(Eventually(
        [&] {
          const pid_t now = testsupport::FirstChild(pid());
          return now > 0 && now != child && Pinged();
        },
        std::chrono::seconds(30)))
        << ProgramLog();
  }
  const std::string ws_log = (cfg() / "ws.log").string();
  const size_t logged_before = utils::ReadFile(ws_log).value_or("").size();
  for (auto& t : ask_for_runs()) t.join();
  // Each ask has launched its profile's browser or found it running, and
  // every stand-in started has taken its profile or ended.
  auto decisions = [&] {
    const std::string text = utils::ReadFile(ws_log).value_or("").substr(logged_before);
    size_t n = 0;
    for (const char* line : {"Launching Chrome with:", "already runs (process"})
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return decisions() >= 2; }, std::chrono::seconds(20))) << decisions();
  auto settled = [&] {
    const auto stays = Pids(pids.string() + ".stays");
    const auto started = Pids(pids);
    return std::all_of(started.begin(), started.end(), [&](pid_t p) {
      auto args = cmdutil::ProcStrings(p, "cmdline");
      return !args || args->empty() || std::find(stays.begin(), stays.end(), p) != stays.end();
    });
  };
  ASSERT_TRUE(Eventually(settled, std::chrono::seconds(20)));

  auto browsers_of = [&](int64_t profile) {
    const std::string extension =
        "--load-extension=" + (cfg() / "data" / "plugins" / utils::Format("user%d", profile)).string();
    int n = 0;
    for (pid_t p : Pids(pids)) {
      auto args = cmdutil::ProcStrings(p, "cmdline");
      n += args && std::find(args->begin(), args->end(), extension) != args->end();
    }
    return n;
  };
  EXPECT_EQ(browsers_of(1), 1) << "browsers of the default profile";
  EXPECT_EQ(browsers_of(2), 1) << "browsers of the profile \"work\"";
  Stop();
  ::setenv("PATH", old_path.c_str(), 1);
  // The stand-ins still running, known by this test's folder.
  for (pid_t p : Pids(pids)) {
    auto args = cmdutil::ProcStrings(p, "cmdline");
    if (args && std::any_of(args->begin(), args->end(),
                            [&](const std::string& a) { return a.find(cfg().string()) != std::string::npos; }))
      ::kill(p, SIGKILL);
  }
}

}  // namespace
}  // namespace integration
