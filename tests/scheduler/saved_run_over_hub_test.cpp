// A saved task run on a schedule of seconds, end to end over a real hub:
// the scheduler fires it, the saved-run service opens the profile's browser
// when its extension is away, and the task with its run id reaches the
// extension that connects under the profile's name.
#include <gtest/gtest.h>

#include <regex>

#include "browser/dispatch/task_client_service.h"
#include "browser/profile/browser_service.h"
#include "browser/profile/plugin_copy.h"
#include "browser/profile/stub_chrome.h"
#include "browser/task/task_service.h"
#include "browser/ws/hub_fixture.h"
#include "core/db/database.h"
#include "core/i18n/i18n.h"
#include "core/logger/task_logger.h"
#include "core/store/db_service.h"
#include "scheduler/cron_service.h"
#include "core/store/saved_run_service.h"
#include "taskrun/task_run_starter.h"
#include "utils/crypto.h"

namespace schedtest {
namespace {

using namespace std::chrono_literals;
using utils::Json;

// The version 4 form in lower case: the third group starts with 4 and the fourth with 8, 9, a or
// b. Upper-case digits do not match.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Gives each test a key, a database, a plugin directory and one saved task under the fixture's
// home directory before the hub starts.
class SavedRunOverHubTest : public browsertest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    i18n::SetLanguage("en");
    // The key file setting outlives a single test, so it is reset before being pointed at this
    // test's directory and reset again in TearDown.
    utils::ResetKeyFileForTesting();
    utils::InitKeyFile(home.AppDir());
    ASSERT_TRUE(utils::GetKey());
    ASSERT_TRUE(db::InitDB(home.AppDir() / "rpa.db"));
    ASSERT_TRUE(browser::CopyPluginDir(std::filesystem::path(VELK_TEST_DATA) / "profile" / "plugin",
                                       home.AppDir() / "browser-plugin"));
    // The tests create their saved runs with this id, "t1", so the two must stay the same.
    Json task = {{"taskId", "t1"},
                 {"title", "Nightly"},
                 {"steps", Json::array({{{"action", "openTab"}, {"url", "https://example.com"}}})}};
    ASSERT_TRUE(dbs.SaveTask(utils::DumpJson(task)));
    // Started last, once the key, the database and the task are in place for whatever connects.
    StartHub();
  }
  void TearDown() override {
    HubTest::TearDown();
    utils::ResetKeyFileForTesting();
  }

  store::DBService dbs;
};

// The services of the run road, wired as the composition root wires them.
struct Road {
  // Members are built in declaration order, and each takes pointers or references to earlier ones:
  // client needs logger, tasks needs client, starter needs tasks, and runs needs starter.
  // Reordering the fields would hand out objects not yet built.
  Road(browser::WSManager* hub, eventbus::EventBus* bus, const std::filesystem::path& cfg,
       const std::string& chrome_path, store::DBService& dbs)
      : logger(db::Handle(), bus),
        client(hub, &logger, nullptr),
        tasks(hub, dbs, &logger, nullptr, client),
        browser(cfg, BrowserOptions(chrome_path)),
        starter(&tasks, hub, taskrun::TaskRunStarterOptions{10s, 100ms}),
        runs(store::kTaskRuns, starter),
        cron(&tasks) {
    browser.SetWSManager(hub);
    starter.SetBrowserService(&browser);
    // The saved runs and the cron service refer to each other, so this link can't be made in the
    // initializer list and is closed here from both sides.
    runs.SetCronService(&cron);
    cron.SetSavedRunRunner(store::SavedRunType::kTask, &runs);
  }
  static browser::BrowserServiceOptions BrowserOptions(const std::string& chrome_path) {
    browser::BrowserServiceOptions o;
    o.chrome_search_path = chrome_path;
    o.connect_check = 50ms;
    // Both writers swallow their text, which keeps the browser service's output out of the test
    // log.
    o.stdout_writer = [](std::string_view) {};
    o.stderr_writer = [](std::string_view) {};
    return o;
  }
  int JobsNamed(const std::string& key) const {
    int n = 0;
    // The comparison adds 1 or 0, so a key registered twice gives 2 and a missing one gives 0.
    for (const auto& e : cron.Entries()) n += e.name == key;
    return n;
  }

  logger::TaskLogger logger;
  browser::TaskClientService client;
  browser::TaskService tasks;
  browser::BrowserService browser;
  taskrun::TaskRunStarter starter;
  store::SavedRunService runs;
  scheduler::CronService cron;  // last: gone before the services its jobs call
};

TEST_F(SavedRunOverHubTest, AScheduledRunReachesTheConnectedExtension) {
  profiletest::StubChrome stub(home.path() / "stub");
  Road road(hub.get(), &bus, home.AppDir(), stub.SearchPath(), dbs);
  // Both clients connect before the schedule starts, so the first firing already finds "work" and
  // has no reason to launch a browser.
  auto ext = Dial("work");
  auto other = Dial("other");

  // The expression has six fields with seconds first, so it fires each second. The last argument
  // has to come back as the message's initialState.
  auto saved = road.runs.Create("every second", "t1", "work", "* * * * * *", R"({"q":"from-run"})");
  ASSERT_TRUE(saved) << saved.error().What();
  ASSERT_TRUE(road.cron.Start());
  EXPECT_EQ(road.JobsNamed(scheduler::SavedRunKey(store::SavedRunType::kTask, saved->id)), 1)
      << "start replaces the key's job, never doubles it";

  // Five seconds leave room for several firings of a one-second schedule.
  auto got = ext->Receive(5s);
  ASSERT_TRUE(got);
  // Stopped as soon as one message is in, because the log check below compares the last entry with
  // this run's id and later firings would add entries of their own.
  road.cron.Stop();
  Json msg = utils::ParseJson(*got).value();
  EXPECT_EQ(msg["taskId"], "t1");
  EXPECT_EQ(msg["initialState"]["q"], "from-run");
  const std::string run_id = msg["runId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(run_id, kUUID)) << run_id;
  EXPECT_FALSE(other->Receive(200ms)) << "a run for one profile goes to that profile only";

  // The saved run's log names the run the extension received.
  ASSERT_TRUE(browsertest::Eventually([&] {
    // Polled, since the log entry may land after the message does. The result and its emptiness
    // are tested before back() is touched.
    auto logs = road.runs.GetRunLogs(saved->id);
    return logs && !logs->empty() && logs->back().run_id == run_id && logs->back().client_name == "work";
  }));
  EXPECT_TRUE(stub.Launches().empty()) << "the extension was there: no browser launched";
}

TEST_F(SavedRunOverHubTest, AnAbsentExtensionIsLaunchedAndThenGetsTheRun) {
  profiletest::StubChrome stub(home.path() / "stub");
  Road road(hub.get(), &bus, home.AppDir(), stub.SearchPath(), dbs);
  // The first browser created here gets id 2, and the PluginDir(2) check below relies on it.
  ASSERT_EQ(road.browser.Create("work", "").value(), 2);

  auto saved = road.runs.Create("every second", "t1", "work", "* * * * * *", "");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(road.cron.Start());

  // The browser starts; its extension (played by the test) then connects.
  auto launches = stub.WaitLaunches(1);
  // Has to stop the test when nothing was launched, as front() on an empty list is undefined.
  ASSERT_FALSE(launches.empty());
  const auto& args = launches.front();
  EXPECT_NE(std::find(args.begin(), args.end(), "--load-extension=" + road.browser.PluginDir(2).string()), args.end());
  // Dialled only after the launch was seen: a client connected earlier would make the launch
  // needless and the wait above would fail.
  auto ext = Dial("work");

  auto got = ext->Receive(5s);
  ASSERT_TRUE(got);
  road.cron.Stop();
  Json msg = utils::ParseJson(*got).value();
  EXPECT_EQ(msg["taskId"], "t1");
  EXPECT_TRUE(std::regex_match(msg["runId"].get<std::string>(), kUUID));
}

TEST_F(SavedRunOverHubTest, AnUnknownProfileFailsTheRunWithoutLaunchingOrLogging) {
  profiletest::StubChrome stub(home.path() / "stub");
  Road road(hub.get(), &bus, home.AppDir(), stub.SearchPath(), dbs);
  // No browser named "ghost" is created, and the empty schedule leaves the direct Run call below
  // as the trigger.
  auto saved = road.runs.Create("ghost run", "t1", "ghost", "", "");
  ASSERT_TRUE(saved);

  auto r = road.runs.Run(saved->id);
  ASSERT_FALSE(r);
  // With position 0, rfind can match only at the start, so this is a prefix check that leaves the
  // text after the last colon open.
  EXPECT_EQ(r.error().What().rfind("无法打开浏览器 'ghost': browser with name 'ghost' not found: ", 0), 0u)
      << r.error().What();
  EXPECT_TRUE(road.runs.GetRunLogs(saved->id).value().empty());
  EXPECT_TRUE(stub.Launches().empty());
}

}  // namespace
}  // namespace schedtest
