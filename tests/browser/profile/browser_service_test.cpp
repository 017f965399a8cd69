#include "browser/profile/browser_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <filesystem>
#include <mutex>
#include <optional>

#include "browser/profile/chrome_log_writer.h"
#include "browser/profile/chrome_process.h"
#include "browser/profile/plugin_copy.h"
#include "browser/profile/stub_chrome.h"
#include "core/config/config.h"
#include "core/db/db_test_env.h"
#include "core/db/records.h"
#include "core/db/table.h"
#include "core/eventbus/bus.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace profiletest {
namespace {

namespace fs = std::filesystem;
using browser::BrowserService;
using browser::BrowserServiceOptions;
using Args = std::vector<std::string>;

const std::string kToken = "feedc0defeedc0defeedc0defeedc0de";

const Args kAlways = {"--no-first-run",
                      "--no-default-browser-check",
                      "--test-type",
                      "--auto-accept-this-tab-capture",
                      "--use-fake-ui-for-media-stream",
                      "--autoplay-policy=no-user-gesture-required",
                      "--disable-background-timer-throttling",
                      "--disable-backgrounding-occluded-windows",
                      "--disable-renderer-backgrounding"};

Args With(Args tail) {
  Args out = kAlways;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::string Read(const fs::path& p) { return utils::ReadFile(p).value_or("<missing>"); }

class BrowserServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::unique_lock lock(config::ConfigMutex());
    saved_token_ = config::GlobalConfig().plugin_token;
    config::GlobalConfig().plugin_token = kToken;
    lock.unlock();
    ASSERT_TRUE(browser::CopyPluginDir(fs::path(VELK_TEST_DATA) / "profile" / "plugin", Cfg() / "browser-plugin"));
  }
  void TearDown() override {
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = saved_token_;
    lock.unlock();
    DbTest::TearDown();
  }

  fs::path Cfg() const { return home_.AppDir(); }

  // Windowed and sandboxed, so the arguments are the plain list.
  BrowserServiceOptions Options() {
    BrowserServiceOptions o;
    o.chrome_search_path = stub_.SearchPath();
    o.headless = false;
    o.no_sandbox = false;
    o.connect_check = std::chrono::milliseconds(10);
    o.stdout_writer = [](std::string_view) {};
    o.stderr_writer = [](std::string_view) {};
    return o;
  }

  StubChrome stub_{home_.path() / "stub"};

 private:
  std::string saved_token_;
};

TEST_F(BrowserServiceTest, ListingCreatesTheDefaultProfileOnce) {
  BrowserService svc(Cfg(), Options());
  for (int i = 0; i < 2; ++i) {
    auto all = svc.GetAll();
    ASSERT_TRUE(all) << all.error().What();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(utils::DumpJson(ToJson((*all)[0])),
              utils::DumpJson(utils::Json{{"id", 1},
                                          {"name", "System Default"},
                                          {"exePath", stub_.Exe()},
                                          {"userDataDir", (Cfg() / "data" / "userdata1").string()},
                                          {"pluginDir", (Cfg() / "data" / "plugins" / "user1").string()},
                                          {"isDefault", true}}));
  }

  // No browser on the search path: the default profile shows no executable.
  auto o = Options();
  o.chrome_search_path = (home_.path() / "empty").string();
  BrowserService none(Cfg(), o);
  EXPECT_EQ(none.GetAll().value()[0].exe_path, "");
}

TEST_F(BrowserServiceTest, ProfilesAreCreatedUpdatedAndDeleted) {
  BrowserService svc(Cfg(), Options());
  // Created before any listing, a profile still doesn't take the default's id.
  auto id = svc.Create("work", "");
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, 2);

  ASSERT_TRUE(svc.Update(*id, "renamed", "/opt/chrome"));
  auto all = svc.GetAll().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "renamed");
  EXPECT_EQ(all[1].exe_path, "/opt/chrome");
  EXPECT_FALSE(all[1].is_default);

  auto missing = svc.Update(99, "x", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::IsNotFound(missing.error()));

  auto refused = svc.Delete(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "cannot delete default browser (ID 1)");

  fs::create_directories(svc.PluginDir(*id) / "js");
  fs::create_directories(svc.UserDataDir(*id) / "Default");
  ASSERT_TRUE(svc.Delete(*id));
  EXPECT_FALSE(fs::exists(svc.PluginDir(*id)));
  EXPECT_FALSE(fs::exists(svc.UserDataDir(*id)));
  EXPECT_EQ(svc.GetAll().value().size(), 1u);
  EXPECT_TRUE(svc.Delete(12345)) << "an id without a row is already gone";
}

TEST_F(BrowserServiceTest, InitPluginsGivesEachProfileItsOwnConfiguredCopy) {
  BrowserService svc(Cfg(), Options());
  const std::string odd = "Team \"QA\"\n\\";
  ASSERT_TRUE(svc.Create("work", ""));
  ASSERT_TRUE(svc.Create(odd, ""));
  // Left over from an earlier start: replaced, not merged.
  fs::create_directories(svc.PluginDir(2));
  ASSERT_TRUE(utils::WriteFile(svc.PluginDir(2) / "stale.js", "old"));

  ASSERT_TRUE(svc.InitPlugins());
  const std::pair<int64_t, std::string> want[] = {{1, "System Default"}, {2, "work"}, {3, odd}};
  for (const auto& [id, name] : want) {
    const fs::path copy = svc.PluginDir(id);
    std::string bg = Read(copy / "js" / "background.js");
    // The literal the extension reads its client name from.
    auto start = bg.find('"'), end = bg.find(";\n");
    ASSERT_NE(end, std::string::npos) << bg;
    EXPECT_EQ(utils::ParseJson(bg.substr(start, end - start)).value(), name);
    EXPECT_NE(bg.find("'" + kToken + "'"), std::string::npos);
    EXPECT_EQ(utils::ParseJson(Read(copy / "manifest.json")).value()["name"], "VELK Agent (" + name + ")");
    EXPECT_EQ(Read(copy / "js" / "lib" / "util.js"), "export const token = \"" + kToken + "\";\n");
  }
  EXPECT_FALSE(fs::exists(svc.PluginDir(2) / "stale.js"));
  EXPECT_NE(Read(Cfg() / "browser-plugin" / "js" / "background.js").find("VELK_DEFAULT_PLUGIN_NAME"), std::string::npos)
      << "the shared folder keeps its placeholders";

  // Without the shared folder there is nothing to copy, and no failure.
  fs::remove_all(Cfg() / "browser-plugin");
  fs::remove_all(Cfg() / "data" / "plugins");
  EXPECT_TRUE(svc.InitPlugins());
  EXPECT_FALSE(fs::exists(svc.PluginDir(2)));
}

// Whether thread `tid` of this process waits on a lock or a condition now;
// nullopt where the kernel doesn't say.
std::optional<bool> InFutexWait(pid_t tid) {
  auto text = utils::ReadFile(utils::Format("/proc/self/task/%d/syscall", tid));
  if (!text) return std::nullopt;
  return text->rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

ino_t InodeAndCtime(const fs::path& p, timespec* ctime) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  *ctime = st.st_ctim;
  return st.st_ino;
}

// A copy made for this name and token from the shared folder as it is now,
// and unchanged since, is left alone; any of these changes makes it anew.
TEST_F(BrowserServiceTest, InitPluginsRemakesOnlyCopiesThatAreNoLongerCurrent) {
  BrowserService svc(Cfg(), Options());
  ASSERT_TRUE(svc.Create("work", ""));
  const fs::path bg = svc.PluginDir(2) / "js" / "background.js";
  ASSERT_TRUE(svc.InitPlugins());
  auto made_anew = [&] {
    timespec before{}, after{};
    const ino_t ino = InodeAndCtime(bg, &before);
    // Past the clock's tick, so a new copy would show in the change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(svc.InitPlugins());
    return InodeAndCtime(bg, &after) != ino || after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec;
  };
  EXPECT_FALSE(made_anew()) << "nothing changed";

  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a file of the copy edited", [&] { ASSERT_TRUE(utils::WriteFile(svc.PluginDir(2) / "manifest.json", "{}")); }},
      {"a file of the copy removed", [&] { fs::remove(svc.PluginDir(2) / "js" / "lib" / "util.js"); }},
      {"the copy's folder opened up", [&] { fs::permissions(svc.PluginDir(2), fs::perms::all); }},
      {"the profile renamed", [&] { ASSERT_TRUE(svc.Update(2, "renamed", "")); }},
      {"a shared file rewritten",
       [&] {
         const fs::path shared = Cfg() / "browser-plugin" / "js" / "lib" / "util.js";
         ASSERT_TRUE(utils::WriteFile(shared, *utils::ReadFile(shared)));
       }},
      {"the token changed",
       [&] {
         std::unique_lock lock(config::ConfigMutex());
         config::GlobalConfig().plugin_token = "0123456789abcdef0123456789abcdef";
       }},
      {"the stamp lost", [&] { fs::remove(svc.PluginStamp(2)); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(made_anew()) << c.what;
    EXPECT_FALSE(made_anew()) << c.what << ", then current";
  }
  EXPECT_NE(Read(bg).find("\"renamed\""), std::string::npos);
  EXPECT_NE(Read(svc.PluginDir(2) / "js" / "lib" / "util.js").find("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(svc.Delete(2));
  EXPECT_FALSE(fs::exists(svc.PluginStamp(2)));
}

// At start-up the copies are made once the ports listen: a launch that
// comes first waits for them instead of copying on its own.
TEST_F(BrowserServiceTest, ALaunchWaitsForTheStartUpsCopies) {
  BrowserService svc(Cfg(), Options());
  ASSERT_TRUE(svc.Create("work", ""));
  svc.ExpectInitPlugins();
  std::atomic<bool> launched{false};
  std::atomic<pid_t> tid{0};
  std::thread launch([&] {
    tid = ::gettid();
    EXPECT_TRUE(svc.OpenBrowser("work"));
    launched = true;
  });
  // Once the launch sits waiting, it has made no copy of its own.
  ASSERT_TRUE(testsupport::Eventually([&] { return tid != 0 && InFutexWait(tid).value_or(true); }));
  EXPECT_FALSE(launched);
  EXPECT_FALSE(fs::exists(svc.PluginDir(2)));
  ASSERT_TRUE(svc.InitPlugins());
  launch.join();
  EXPECT_EQ(stub_.WaitLaunches(1).size(), 1u);
  EXPECT_TRUE(fs::exists(svc.PluginStamp(2))) << "the copy is the start-up's";
}

TEST_F(BrowserServiceTest, LaunchesChromeWithExactlyTheseArguments) {
  BrowserService svc(Cfg(), Options());
  ASSERT_EQ(svc.Create("work", "").value(), 2);
  const std::string udd = "--user-data-dir=" + svc.UserDataDir(2).string();
  const std::string ext = "--load-extension=" + svc.PluginDir(2).string();

  struct Case {
    std::string name, url;
    std::function<void()> before;
    Args want;
  };
  const Case cases[] = {
      // First start of a profile: the extensions page.
      {"work", "", nullptr, With({udd, ext, "--", "chrome://extensions/"})},
      // Chrome has made the folder by now: no page.
      {"work", "", [&] { fs::create_directories(svc.UserDataDir(2)); }, With({udd, ext})},
      // A URL that looks like a switch is still a URL.
      {"work", "--renderer-cmd-prefix=/bin/evil", nullptr, With({udd, ext, "--", "--renderer-cmd-prefix=/bin/evil"})},
      {"work", "https://example.com/?a=1&b=2", nullptr, With({udd, ext, "--", "https://example.com/?a=1&b=2"})},
      // The default profile runs in Chrome's own profile folder.
      {"", "", nullptr, With({"--load-extension=" + svc.PluginDir(1).string()})},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    if (c.before) c.before();
    auto r = svc.OpenBrowserWithUrl(c.name, c.url);
    ASSERT_TRUE(r) << r.error().What();
    auto launches = stub_.WaitLaunches(++n);
    ASSERT_EQ(launches.size(), n);
    EXPECT_EQ(launches.back(), c.want) << "case " << n;
  }
  // The launch made and configured the profile's copy on the way.
  EXPECT_NE(Read(svc.PluginDir(2) / "js" / "background.js").find("\"work\""), std::string::npos);

  // Headless without a display, no sandbox as root: both before the URL.
  auto o = Options();
  o.headless = true;
  o.no_sandbox = true;
  BrowserService headless(Cfg(), o);
  ASSERT_TRUE(headless.OpenBrowserWithUrl("work", "about:blank"));
  EXPECT_EQ(stub_.WaitLaunches(n + 1).back(), With({udd, ext, "--headless", "--no-sandbox", "--", "about:blank"}));
}

// A profile whose browser runs gets no second one: without a page it is
// left to come with its extension; a page goes to it through a launch only
// where a window can show it (Chromium hands it to the running browser),
// and is refused headless. Once that browser has ended, the next launch
// starts one again.
TEST_F(BrowserServiceTest, AProfileWhoseBrowserRunsGetsNoSecondOne) {
  StubChrome browser(home_.path() / "stays", "chromium", StubChrome::kStays);
  auto o = Options();
  o.chrome_search_path = browser.SearchPath();
  BrowserService svc(Cfg(), o);
  o.headless = true;
  BrowserService headless(Cfg(), o);
  ASSERT_TRUE(svc.Create("work", ""));
  // The browsers running once the n-th launch has written its arguments;
  // these stay, so a launch too many is running by the time its call
  // returns.
  auto running = [&](size_t n) {
    browser.WaitLaunches(n);
    return browser.RunningNow();
  };

  ASSERT_TRUE(svc.OpenBrowser("work"));
  ASSERT_EQ(running(1), 1u);
  EXPECT_TRUE(svc.OpenBrowser("work"));
  EXPECT_TRUE(headless.OpenBrowser("work"));
  EXPECT_EQ(running(1), 1u) << "a second browser on a running profile";
  // Another profile is another browser.
  ASSERT_TRUE(headless.OpenBrowser(""));
  EXPECT_EQ(running(2), 2u);
  EXPECT_TRUE(headless.OpenBrowser(""));
  EXPECT_EQ(running(2), 2u);

  auto refused = headless.OpenBrowserWithUrl("work", "https://a.test/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What().rfind("the browser of profile 'work' already runs headless", 0), 0u)
      << refused.error().What();
  ASSERT_TRUE(svc.OpenBrowserWithUrl("work", "https://a.test/"));
  ASSERT_EQ(running(3), 3u);
  EXPECT_EQ(browser.Launches().back().back(), "https://a.test/");

  browser.KillAll();
  ASSERT_TRUE(
      testsupport::Eventually([&] { return browser::ProfileBrowser(svc.UserDataDir(2), svc.PluginDir(2)) == 0; }));
  ASSERT_TRUE(svc.OpenBrowser("work"));
  EXPECT_EQ(running(4), 1u);
  EXPECT_EQ(browser.Launches().size(), 4u);
}

TEST_F(BrowserServiceTest, ProfileNamesAreTrimmedNeverBlankAndNeverTaken) {
  BrowserService svc(Cfg(), Options());
  ASSERT_EQ(svc.Create("  work  ", "").value(), 2);
  ASSERT_EQ(svc.Create("home", "").value(), 3);
  auto why = [](const auto& r) { return r ? std::string("stored") : r.error().What(); };
  // Evaluated in order: a braced list's elements are.
  const std::pair<std::string, std::string> cases[] = {
      {why(svc.Create("", "")), "profile name is required"},
      {why(svc.Create(" \t ", "")), "profile name is required"},
      {why(svc.Create("work", "")), "a browser profile named 'work' exists already"},
      {why(svc.Create("System Default", "")), "a browser profile named 'System Default' exists already"},
      {why(svc.Create(std::string(201, 'p'), "")), "profile name is longer than 200 characters"},
      {why(svc.Update(3, " work", "")), "a browser profile named 'work' exists already"},
      {why(svc.Update(3, "   ", "")), "profile name is required"},
      // Only the case differs: the user can't tell them apart.
      {why(svc.Create("WORK", "")), "a browser profile named 'WORK' exists already"},
      {why(svc.Create("system default", "")), "a browser profile named 'system default' exists already"},
      {why(svc.Update(3, "Work", "")), "a browser profile named 'Work' exists already"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Keeping its own name (in another case too), or taking a deleted profile's, is fine.
  EXPECT_TRUE(svc.Update(2, "Work", ""));
  EXPECT_TRUE(svc.Update(2, "work ", "/opt/chrome"));
  ASSERT_TRUE(svc.Delete(3));
  EXPECT_TRUE(svc.Create("home", ""));
  std::vector<std::string> names;
  const auto all = svc.GetAll().value();
  for (const auto& p : all) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"System Default", "work", "home"}));
}

TEST_F(BrowserServiceTest, TwoProfilesOfOneNameOpenTheOlder) {
  BrowserService svc(Cfg(), Options());
  ASSERT_EQ(svc.Create("dup", "").value(), 2);
  // Kept by a database from before names had to differ.
  db::BrowserConfiguration older_twin;
  older_twin.name = "dup";
  ASSERT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, older_twin); }));
  ASSERT_EQ(older_twin.id, 3);
  ASSERT_TRUE(svc.OpenBrowser("dup"));
  auto args = stub_.WaitLaunches(1).back();
  EXPECT_EQ(args[kAlways.size()], "--user-data-dir=" + svc.UserDataDir(2).string());
}

TEST_F(BrowserServiceTest, FailedLaunchesSayWhyAndStartNothing) {
  // A stand-in that stays shows a launch by running, with no time to wait.
  StubChrome stays(home_.path() / "stays", "chromium", StubChrome::kStays);
  auto with_stays = Options();
  with_stays.chrome_search_path = stays.SearchPath();
  BrowserService svc(Cfg(), with_stays);
  ASSERT_TRUE(svc.Create("work", ""));
  ASSERT_TRUE(svc.Create("broken", (home_.path() / "no" / "chrome").string()));
  auto o = Options();
  o.chrome_search_path = (home_.path() / "empty").string();
  BrowserService nochrome(Cfg(), o);

  struct Case {
    BrowserService* svc;
    std::string name, want_prefix;
  };
  const Case cases[] = {
      {&svc, "nobody", "browser with name 'nobody' not found: "},
      {&svc, "broken", "failed to launch chrome: failed to start Chrome: "},
      {&nochrome, "work",
       "failed to launch chrome: failed to locate Chrome: Google Chrome not found in common Windows locations"},
  };
  for (const auto& c : cases) {
    auto r = c.svc->OpenBrowser(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What().rfind(c.want_prefix, 0), 0u) << r.error().What();
  }
  EXPECT_FALSE(fs::exists(svc.PluginDir(4))) << "no copy for a profile that doesn't exist";
  EXPECT_EQ(stays.RunningNow(), 0u);
}

TEST_F(BrowserServiceTest, ACopyThatCannotBeMadeFailsTheLaunch) {
  StubChrome stays(home_.path() / "stays", "chromium", StubChrome::kStays);
  auto with_stays = Options();
  with_stays.chrome_search_path = stays.SearchPath();
  BrowserService svc(Cfg(), with_stays);
  ASSERT_TRUE(svc.Create("work", ""));
  // The copies' folder is blocked by a file.
  fs::create_directories(Cfg() / "data");
  ASSERT_TRUE(utils::WriteFile(Cfg() / "data" / "plugins", "not a folder"));
  auto r = svc.OpenBrowser("work");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to copy plugin: ", 0), 0u) << r.error().What();
  EXPECT_NE(Read(Cfg() / "browser-plugin" / "js" / "background.js").find("VELK_DEFAULT_PLUGIN_NAME"), std::string::npos)
      << "the shared folder is never configured in place";
  EXPECT_EQ(stays.RunningNow(), 0u);
}

TEST(ChromeLogWriter, DropsNoiseChunksWholeAndLogsTheRest) {
  std::vector<std::string> lines;
  browser::ChromeLogWriter w{"[Chrome-STDERR]", [&](std::string_view l) { lines.emplace_back(l); }};
  const std::pair<std::string, std::string> cases[] = {
      {"DevTools listening\n", "[Chrome-STDERR] DevTools listening"},
      {"two\nlines\n\n", "[Chrome-STDERR] two\nlines\n"},
      {"no newline", "[Chrome-STDERR] no newline"},
      {"keep\n[1:2:VERBOSE1:chrome/updater] x\nother\n", ""},
      {"Trying to load the allocator multiple times", ""},
      {"VERBOSE2:chrome/updater", ""},
      {"a UPDATER_PROCESS START event b", ""},
  };
  for (const auto& [chunk, want] : cases) {
    lines.clear();
    EXPECT_EQ(w.Write(chunk), chunk.size());
    if (want.empty())
      EXPECT_TRUE(lines.empty()) << chunk;
    else
      EXPECT_EQ(lines, std::vector<std::string>{want});
  }
}

// A process whose executable is called "chromium" counts; the check only
// reads /proc, so it is safe beside real browsers.
TEST(ChromeProcess, ARunningChromiumIsSeen) {
  testsupport::TempDir dir;
  const fs::path fake = dir / "chromium";
  fs::copy_file("/bin/sleep", fake);
  ::chmod(fake.c_str(), 0755);
  cmdutil::Command cmd;
  cmd.path = fake.string();
  cmd.args = {"30"};
  auto proc = cmdutil::Start(cmd);
  ASSERT_TRUE(proc);
  EXPECT_TRUE(browser::IsChromeRunning());
  ::kill(proc->pid(), SIGKILL);
  (void)proc->Wait();
}

// A profile's browser is the holder of Chromium's lock on its folder when
// that process is ours and names the folder, or a browser process started
// with the profile's extension copy; helpers, other hosts, other users and
// reused ids are not.
TEST(ChromeProcess, AProfilesBrowserIsFoundByItsLockOrItsExtension) {
  testsupport::TempDir dir;
  const fs::path udd = dir / "userdata2", plugin = dir / "plugins" / "user2";
  fs::create_directories(udd);
  // A process with the given arguments on its command line, as a browser has.
  std::vector<cmdutil::Process> started;
  // `as_nobody`: another local user's.
  auto start = [&](std::vector<std::string> args, bool as_nobody = false) {
    cmdutil::Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", "sleep 30; :", "chromium"};
    if (as_nobody) {
      cmd.path = "setpriv";
      cmd.args.insert(cmd.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh"});
    }
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto p = cmdutil::Start(cmd);
    EXPECT_TRUE(p);
    started.push_back(*p);
    // setpriv hands over to the shell only after it took the other user's
    // id; until then the process is still root's setpriv.
    if (as_nobody) {
      EXPECT_TRUE(testsupport::Eventually([&] {
        auto comm = utils::ReadFile(utils::Format("/proc/%d/comm", p->pid()));
        return comm && *comm == "sh\n";
      })) << "setpriv did not start the shell";
    }
    return p->pid();
  };
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const pid_t holder = start({"--user-data-dir=" + udd.string()});
  const pid_t helper = start({"--type=renderer", "--user-data-dir=" + udd.string()});
  const pid_t stranger = start({"--user-data-dir=" + (dir / "elsewhere").string()});
  // Only root can start another user's process here.
  const pid_t other_user = ::geteuid() == 0 ? start({"--user-data-dir=" + udd.string()}, true) : 0;
  const struct {
    std::string lock;  // empty: none
    pid_t want;
  } cases[] = {
      {"", 0},
      {utils::Format("%s-%d", host, holder), holder},
      {utils::Format("%s-%d", host, helper), 0},
      {utils::Format("%s-%d", host, stranger), 0},
      {utils::Format("%s-%d", host, other_user), 0},
      {utils::Format("other-host-%d", holder), 0},
      {utils::Format("%s-999999999", host), 0},
      {"garbage", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    std::error_code ec;
    fs::remove(udd / "SingletonLock", ec);
    if (!c.lock.empty()) fs::create_symlink(c.lock, udd / "SingletonLock");
    EXPECT_EQ(browser::ProfileBrowser(udd, plugin), c.want);
  }
  fs::remove(udd / "SingletonLock");
  // The default profile has no folder of its own: its extension tells.
  EXPECT_EQ(browser::ProfileBrowser({}, plugin), 0);
  start({"--type=gpu-process", "--load-extension=" + plugin.string()});
  EXPECT_EQ(browser::ProfileBrowser({}, plugin), 0);
  const pid_t launched = start({"--load-extension=" + plugin.string()});
  EXPECT_EQ(browser::ProfileBrowser({}, plugin), launched);
  EXPECT_EQ(browser::ProfileBrowser(udd, plugin), launched);
  for (auto& p : started) {
    ::kill(-p.pid(), SIGKILL);  // its group: the sleep too
    (void)p.Wait();
  }
}

TEST(RestartMarker, IsCreatedReportedOnceAndRemoved) {
  testsupport::TempDir dir;
  std::mutex mu;
  int events = 0;
  eventbus::EventBus bus;  // after what its subscriber uses
  bus.Subscribe("chrome-restart-required", [&](const utils::Json& p) {
    std::lock_guard lock(mu);
    events += p.is_null() ? 1 : 100;
  });

  EXPECT_FALSE(browser::NotifyRestartIfMarked(dir.path(), &bus));
  ASSERT_TRUE(browser::CreateRestartMarker(dir.path()));
  EXPECT_TRUE(utils::Time::Parse(Read(dir / ".chrome_restart_required")).has_value());
  EXPECT_TRUE(browser::CheckRestartMarker(dir.path()));
  EXPECT_TRUE(browser::NotifyRestartIfMarked(dir.path(), &bus));
  EXPECT_FALSE(browser::CheckRestartMarker(dir.path()));
  EXPECT_FALSE(browser::NotifyRestartIfMarked(dir.path(), &bus));
  bus.WaitIdle();
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(browser::RemoveRestartMarker(dir.path())) << "a missing marker is no error";
}

TEST(RestartMarker, StartUpCheckLogsWhatItDid) {
  testsupport::TempDir dir;
  eventbus::EventBus bus;
  std::mutex mu;
  std::vector<std::string> lines;
  utils::SetLogOutputs({[&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }});
  auto logged = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  ASSERT_TRUE(browser::CreateRestartMarker(dir.path()));
  EXPECT_TRUE(browser::NotifyRestartIfMarked(dir.path(), &bus));
  EXPECT_TRUE(logged("Found Chrome restart marker file, sending event notice to frontend"));
  EXPECT_TRUE(logged("Chrome restart marker file deleted"));

  // A marker that can't be removed (here a folder with content) is reported.
  std::filesystem::create_directories(dir / ".chrome_restart_required" / "x");
  EXPECT_TRUE(browser::NotifyRestartIfMarked(dir.path(), &bus));
  EXPECT_TRUE(logged("Failed to delete Chrome restart marker file: 删除标记文件失败: "));
  utils::SetLogOutputs({});
  bus.WaitIdle();
}

}  // namespace
}  // namespace profiletest
