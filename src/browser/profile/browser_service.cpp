/*
 * Keeps the browser profiles in the database and launches Chrome for them, each with its own copy
 * of the extension. A launch finds the row, prepares and configures the copy, looks for a browser
 * already running on the profile, starts one if needed, and leaves a background thread to see
 * whether the extension connected. plugin_mu_ guards the copies, launch_mu_ the search and launch,
 * checks_mu_ the background checks and hub_mu_ the hub pointer. ExpectInitPlugins has to come
 * before InitPlugins, which releases the launches waiting for fresh copies.
 */
#include "browser/profile/browser_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "browser/profile/chrome_log_writer.h"
#include "browser/profile/chrome_process.h"
#include "browser/profile/plugin_copy.h"
#include "browser/ws/ws_log.h"
#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "core/db/browser_repository.h"
#include "core/validator/names.h"
#include "utils/format.h"
#include "utils/thread_start.h"

namespace browser {

using utils::Errorf;
using utils::Fail;
using utils::Result;
namespace fs = std::filesystem;

utils::Json ToJson(const BrowserConfig& c) {
  return utils::Json{{"id", c.id},
                     {"name", c.name},
                     {"exePath", c.exe_path},
                     {"userDataDir", c.user_data_dir},
                     {"pluginDir", c.plugin_dir},
                     {"isDefault", c.is_default}};
}

namespace {

// The default profile exists and is live afterwards. One transaction, so
// two first listings at once don't both insert it.
Result<void> EnsureDefaultBrowser() {
  return db::Transaction([](db::Conn& c) -> Result<void> {
    return db::EnsureBrowserConfiguration(c, kDefaultBrowserID, kDefaultBrowserName, utils::Time::Now());
  });
}

// A failure is only logged, so the caller's remaining steps still run. A folder that doesn't exist
// is no error for remove_all.
void RemoveFolder(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) WSLog("[BrowserService] ⚠️ Failed to remove %s %s: %v", what, dir.string(), utils::Error(ec.message()));
}

}  // namespace

BrowserService::BrowserService(fs::path app_config_dir, BrowserServiceOptions options)
    : app_config_dir_(std::move(app_config_dir)), options_(std::move(options)) {}

// The checks are moved out under the lock but joined without it: each thread takes checks_mu_ once
// more to mark itself done, so joining with the lock held would deadlock. Setting stopping_ under
// the lock makes sure a thread about to wait doesn't miss the wake-up.
BrowserService::~BrowserService() {
  std::list<Check> checks;
  {
    std::lock_guard lock(checks_mu_);
    stopping_ = true;
    checks.swap(checks_);
  }
  checks_cv_.notify_all();
  for (auto& c : checks)
    if (c.thread.joinable()) c.thread.join();
}

// RunConnectionCheck holds hub_mu_ for as long as it uses the hub. Once this returns, no check is
// still using the previous one, so passing null here before a hub is destroyed keeps the checks
// off it.
void BrowserService::SetWSManager(WSManager* hub) {
  std::lock_guard lock(hub_mu_);
  ws_manager_ = hub;
}

fs::path BrowserService::SharedPluginDir() const { return app_config_dir_ / "browser-plugin"; }
fs::path BrowserService::PluginDir(int64_t id) const {
  return app_config_dir_ / "data" / "plugins" / utils::Format("user%d", id);
}
// The stamp lies beside the copy, not in it: user7.stamp next to user7. Removing the folder
// therefore leaves the stamp, and Delete removes both.
fs::path BrowserService::PluginStamp(int64_t id) const {
  return app_config_dir_ / "data" / "plugins" / utils::Format("user%d.stamp", id);
}
fs::path BrowserService::UserDataDir(int64_t id) const {
  return app_config_dir_ / "data" / utils::Format("userdata%d", id);
}

Result<std::vector<BrowserConfig>> BrowserService::GetAll() {
  if (auto r = EnsureDefaultBrowser(); !r) return Fail(Errorf("failed to ensure default browser: %w", r.error()));
  VELK_ASSIGN_OR_RETURN(auto rows, db::Run([](db::Conn& c) { return db::ListLiveBrowsers(c); }));
  std::vector<BrowserConfig> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    BrowserConfig c;
    c.id = row.id;
    c.name = row.name;
    c.exe_path = row.exe_path;
    c.is_default = row.id == kDefaultBrowserID;
    // The Chrome found is only put into the returned entry; the row keeps its empty path. Other
    // profiles without a path are listed with an empty one.
    if (c.is_default && c.exe_path.empty()) {
      if (auto found = browser::GetChromePath(options_.chrome_search_path)) c.exe_path = *found;
    }
    c.user_data_dir = UserDataDir(row.id).string();
    c.plugin_dir = PluginDir(row.id).string();
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// A profile is opened and its extension known by name: a blank one can't be
// told apart, and of two alike only the older one would ever open. Names
// that differ only in case are alike to the user.
Result<void> CheckNameFree(db::Conn& c, const std::string& name, int64_t own_id) {
  // own_id is the profile being renamed, so that it may keep its own name; Create has no row yet
  // and passes 0.
  VELK_ASSIGN_OR_RETURN(bool taken, db::BrowserNameTaken(c, name, own_id));
  if (taken)
    return Fail(utils::Format("a browser profile named '%s' exists already", name), utils::ErrorKind::kInvalid);
  return {};
}

}  // namespace

Result<int64_t> BrowserService::Create(std::string_view name, std::string_view exe_path) {
  VELK_ASSIGN_OR_RETURN(std::string clean, validator::CheckName("profile", name));
  // On an empty table the new row would otherwise take id 1 and become the
  // undeletable default profile.
  if (auto r = EnsureDefaultBrowser(); !r) return Fail(Errorf("failed to ensure default browser: %w", r.error()));
  db::BrowserConfiguration row;
  row.name = clean;
  row.exe_path = exe_path;
  // Name check and insert share one transaction, so two creations with the same name can't both
  // pass the check. The id is read from row after the insert.
  VELK_TRY(db::Transaction([&](db::Conn& c) -> Result<void> {
    VELK_TRY(CheckNameFree(c, row.name, 0));
    return db::Insert(c, row);
  }));
  return row.id;
}

Result<void> BrowserService::Update(int64_t id, std::string_view name, std::string_view exe_path) {
  VELK_ASSIGN_OR_RETURN(std::string clean, validator::CheckName("profile", name));
  // Only the row changes here. The extension copy gets a new name at the profile's next launch,
  // when PreparePlugin configures it again.
  return db::Transaction([&](db::Conn& c) -> Result<void> {
    VELK_ASSIGN_OR_RETURN(auto row, db::FindLiveBrowser(c, id));
    VELK_TRY(CheckNameFree(c, clean, id));
    row.name = clean;
    row.exe_path = exe_path;
    return db::Update(c, row);
  });
}

Result<void> BrowserService::Delete(int64_t id) {
  if (id == kDefaultBrowserID) return Fail("cannot delete default browser (ID 1)");
  // Folder names are built from the id, so an id of zero or less touches nothing on disk.
  if (id > 0) {
    // Keeps a launch or InitPlugins from writing into the copy while it is being removed.
    std::lock_guard lock(plugin_mu_);
    std::error_code ec;
    // The stamp goes first, so a removal that stops halfway leaves no stamp vouching for a partial
    // copy.
    fs::remove(PluginStamp(id), ec);
    RemoveFolder(PluginDir(id), "plugin directory");
    RemoveFolder(UserDataDir(id), "user data directory");
  }
  return db::Run([&](db::Conn& c) -> Result<void> {
    db::SoftDeleteBrowser(c, id, utils::Time::Now());
    return {};
  });
}

// Call this before InitPlugins starts. Set afterwards, the flag would have nothing to clear it,
// and each launch would wait out its full minute.
void BrowserService::ExpectInitPlugins() {
  std::lock_guard lock(plugin_mu_);
  plugins_pending_ = true;
}

Result<void> BrowserService::InitPlugins() {
  // Clears the pending flag on every way out, errors and the missing shared folder included, so
  // launches don't wait for nothing. It must be declared before the lock further down: locals are
  // destroyed in reverse order, so that lock is released before this destructor takes plugin_mu_
  // itself.
  struct Done {
    BrowserService* s;
    ~Done() {
      {
        std::lock_guard lock(s->plugin_mu_);
        s->plugins_pending_ = false;
      }
      s->plugins_cv_.notify_all();
    }
  } done{this};
  auto browsers = GetAll();
  if (!browsers) return Fail(Errorf("failed to get browsers: %w", browsers.error()));

  const fs::path shared = SharedPluginDir();
  struct stat st {};
  if (::stat(shared.c_str(), &st) != 0) {
    // A missing shared folder counts as success with nothing to do; any other stat error is
    // returned.
    if (errno == ENOENT) {
      WSLog("[BrowserService] ⚠️ Global plugin directory not found at %s, skipping plugin initialization",
            shared.string());
      return {};
    }
    return Fail(Errorf("failed to stat global plugin directory: %w",
                       utils::Error::FromErrno("stat " + shared.string(), errno)));
  }

  const std::string token = config::GetPluginToken();
  std::lock_guard lock(plugin_mu_);
  for (const auto& b : *browsers) {
    const fs::path copy = PluginDir(b.id);
    auto made = SyncPluginCopy(shared, copy, PluginStamp(b.id), b.name, token);
    if (!made) WSLog("[BrowserService] ❌ Failed to prepare plugin at %s: %v", copy.string(), made.error());
  }
  return {};
}

Result<void> BrowserService::OpenBrowser(const std::string& name) { return OpenBrowserWithUrl(name, ""); }

Result<fs::path> BrowserService::PreparePlugin(int64_t id, const std::string& name) {
  std::unique_lock lock(plugin_mu_);
  // The wait gives up plugin_mu_ while it sleeps, which lets InitPlugins take it. After a minute
  // the launch goes on even if the copies are still pending.
  plugins_cv_.wait_for(lock, std::chrono::minutes(1), [this] { return !plugins_pending_; });
  const fs::path copy = PluginDir(id);
  std::error_code ec;
  // An existing copy is kept and only configured again below; the files are copied just for a
  // profile that has none.
  if (!fs::exists(copy, ec)) {
    const fs::path shared = SharedPluginDir();
    // The shared folder is never used in place: configured with one
    // profile's name it would speak for every profile launched from it.
    if (!fs::exists(shared, ec))
      return Fail(utils::Format("failed to copy plugin: global plugin directory %s not found", shared.string()));
    WSLog("[BrowserService] Copying plugin from %s to %s", shared.string(), copy.string());
    if (auto r = CopyPluginDir(shared, copy); !r) {
      WSLog("[BrowserService] ❌ Failed to copy plugin: %v", r.error());
      // A partial copy left behind would pass the exists check at the next launch and be taken for
      // a whole one.
      fs::remove_all(copy, ec);
      return Fail(Errorf("failed to copy plugin: %w", r.error()));
    }
  }
  WSLog("[BrowserService] Configuring plugin at %s with Name='%s'", copy.string(), MaskName(name));
  // Done at every launch, so a renamed profile or a changed token reaches the copy. A failure here
  // is logged and the launch goes on with the copy as it is.
  if (auto r = ReplacePluginConfig(copy, name, config::GetPluginToken()); !r)
    WSLog("[BrowserService] ⚠️ Failed to configure plugin at %s: %v", copy.string(), r.error());
  return copy;
}

void BrowserService::LogLaunch(const LaunchParams& p, const fs::path& plugin, bool is_default) {
  WSLog("[Debug-WS] 🚀 Launching Chrome with:");
  WSLog("  - Executable: %s", p.exe_path);
  WSLog("  - UserData:   %s", p.user_data_dir);
  WSLog("  - Plugin:     %s", plugin.string());
  WSLog("  - InitialURL: %s", p.url);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(plugin, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // An error while listing replaces the whole list, including the names read so far. Otherwise the
  // names are sorted, because a directory yields them in no set order.
  if (ec) {
    WSLog("    [Plugin Dir Error]: %v", utils::Error(ec.message()));
  } else {
    std::sort(names.begin(), names.end());
    WSLog("    [Plugin Dir Content]:");
    for (const auto& n : names) WSLog("      - %s", n);
  }
  if (is_default) {
    WSLog("[BrowserService] ⚠️ Launching the system default Chrome profile");
    WSLog(
        "[BrowserService] ⚠️ If Chrome is already running, the running browser is reused and the launch flags, "
        "including the extension, are ignored");
    WSLog("[BrowserService] ⚠️ Close all Chrome windows first so that the extension can load");
  }
}

Result<void> BrowserService::OpenBrowserWithUrl(const std::string& name, const std::string& url) {
  db::BrowserConfiguration row;
  // Only the empty name creates a missing default profile; a launch by name fails when no live row
  // has that name.
  if (name.empty()) {
    if (auto r = EnsureDefaultBrowser(); !r) return Fail(Errorf("failed to ensure default browser: %w", r.error()));
    auto found = db::Run([](db::Conn& c) { return db::FindLiveBrowser(c, kDefaultBrowserID); });
    if (!found) return Fail(Errorf("failed to find default browser config: %w", found.error()));
    row = std::move(*found);
  } else {
    auto found = db::Run([&](db::Conn& c) { return db::FindLiveBrowserByName(c, name); });
    if (!found) return Fail(Errorf("browser with name '%s' not found: %w", name, found.error()));
    row = std::move(*found);
  }

  // plugin_mu_ is released again when this returns, so it is never held together with launch_mu_
  // below.
  VELK_ASSIGN_OR_RETURN(fs::path plugin, PreparePlugin(row.id, row.name));

  const bool is_default = row.id == kDefaultBrowserID;
  LaunchParams p;
  p.exe_path = row.exe_path;
  // The default profile is started without a user-data folder, so Chrome uses its own, although
  // GetAll lists a data/userdata1 path for it.
  if (!is_default) p.user_data_dir = UserDataDir(row.id).string();
  p.extension_dirs = {plugin.string()};
  p.headless = options_.headless.value_or(browser::DefaultHeadless());
  p.no_sandbox = options_.no_sandbox.value_or(browser::DefaultNoSandbox());
  p.url = url;
  p.search_path = options_.chrome_search_path;
  p.stdout_writer = options_.stdout_writer;
  p.stderr_writer = options_.stderr_writer;
  // The lambda owns its log writer, so output arriving after this function has returned still has
  // somewhere to go.
  if (!p.stdout_writer)
    p.stdout_writer = [w = ChromeLogWriter{"[Chrome-STDOUT]", nullptr}](std::string_view c) { w.Write(c); };
  if (!p.stderr_writer)
    p.stderr_writer = [w = ChromeLogWriter{"[Chrome-STDERR]", nullptr}](std::string_view c) { w.Write(c); };

  // One browser per profile. A second one on a running profile is started
  // only to hand it a page where a window can show it (Chromium passes it
  // to the running one); headless, it would be a browser of its own, and
  // what callers want of the running one is its extension, which comes.
  std::lock_guard launching(launch_mu_);
  // Say process 4711 is running. Without a URL the launch only waits for its extension; with a URL
  // and headless it fails; with a URL and a window it falls through to Launch, which hands the
  // page over. The lock lasts to the end of the function and so covers Launch too.
  if (const pid_t running = ProfileBrowser(p.user_data_dir, plugin); running > 0 && (p.url.empty() || p.headless)) {
    if (!p.url.empty())
      return Fail(utils::Format("the browser of profile '%s' already runs headless (process %d): it can't open a page",
                                row.name, running));
    WSLog("[BrowserService] Browser of profile '%s' already runs (process %d): waiting for its extension",
          MaskName(row.name), running);
    StartConnectionCheck(row.name, plugin.string());
    return {};
  }
  LogLaunch(p, plugin, is_default);
  auto launched = browser::Launch(p);
  if (!launched) return Fail(Errorf("failed to launch chrome: %w", launched.error()));
  StartConnectionCheck(row.name, plugin.string());
  return {};
}

void BrowserService::StartConnectionCheck(std::string name, std::string plugin_dir) {
  std::lock_guard lock(checks_mu_);
  // The destructor has already taken the list by then, so a thread started now would never be
  // joined.
  if (stopping_) return;
  // Joins the checks that have finished, so the list stays short.
  for (auto it = checks_.begin(); it != checks_.end();) {
    // The flag is the last thing a thread sets under checks_mu_, so this join waits only for the
    // thread to exit and can't deadlock on the lock held here.
    if (*it->done) {
      it->thread.join();
      it = checks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  // checks_mu_ is held until the entry is in the list, and the thread needs it for its first wait,
  // so a check can't finish before it is listed. The flag is shared because the thread and the
  // list entry both use it.
  auto check = utils::StartThread("plugin-check", [this, done, name, plugin_dir = std::move(plugin_dir)] {
    RunConnectionCheck(name, plugin_dir);
    std::lock_guard l(checks_mu_);
    *done = true;
  });
  if (!check) {
    WSLog("[BrowserService] connection check for %s not started: %v", name, check.error());
    return;
  }
  checks_.push_back({std::move(*check), done});
}

void BrowserService::RunConnectionCheck(const std::string& name, const std::string& plugin_dir) {
  {
    std::unique_lock lock(checks_mu_);
    // True only when the service is stopping, and then the check ends without a verdict. A
    // spurious wake-up goes back to waiting for the rest of the time.
    if (checks_cv_.wait_for(lock, options_.connect_check, [this] { return stopping_; })) return;
  }
  std::lock_guard lock(hub_mu_);
  // Looked up once, when the wait is over: with the default 8 seconds, an extension that connected
  // after one second and dropped after five counts as not connected.
  if (ws_manager_ && !ws_manager_->GetClientsByName(name).empty()) {
    WSLog("[BrowserService] ✅ Plugin connection verified for '%s'.", MaskName(name));
    return;
  }
  WSLog("[BrowserService] ⚠️ Plugin connection timed out for '%s': no extension client connected", MaskName(name));
  // Without a hub the timeout is only logged. With one, the frontend is told which profile and
  // which extension folder are concerned.
  if (ws_manager_) {
    ws_manager_->BroadcastToFrontend(
        utils::Json{{"type", "browser:plugin_load_timeout"},
                    {"payload", utils::Json{{"pluginPath", plugin_dir}, {"browserName", name}}}});
  }
}

}  // namespace browser
