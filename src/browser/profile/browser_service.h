// BrowserService: the user's browser profiles. Each profile is a row of
// browser_configurations and runs as its own Chrome with a user-data folder
// and a private copy of the extension that carries the profile's name and
// the local token, so its extension connects to the hub under that name.
// The browser routes, the hub's dispatch and the saved runs launch profiles
// through it; the composition root rebuilds every copy at start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/profile/chrome_launcher.h"
#include "browser/ws/browser_launcher.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {

class WSManager;

// A profile as the UI lists it.
struct BrowserConfig {
  int64_t id = 0;
  std::string name;
  std::string exe_path;  // for the default profile without one: the Chrome found, or empty
  std::string user_data_dir;
  std::string plugin_dir;
  bool is_default = false;
};

// {"id", "name", "exePath", "userDataDir", "pluginDir", "isDefault"}
utils::Json ToJson(const BrowserConfig& c);

inline constexpr int64_t kDefaultBrowserID = 1;
inline constexpr const char* kDefaultBrowserName = "System Default";

struct BrowserServiceOptions {
  // Folders searched for Chrome when a profile names no executable,
  // colon-separated; empty means $PATH.
  std::string chrome_search_path;
  // Unset: headless when there is no display, no sandbox when root.
  std::optional<bool> headless;
  std::optional<bool> no_sandbox;
  // How long after a launch the profile's extension must be connected.
  std::chrono::milliseconds connect_check{8000};
  // Output of launched browsers; unset means ws.log behind
  // "[Chrome-STDOUT]" and "[Chrome-STDERR]".
  OutputWriter stdout_writer;
  OutputWriter stderr_writer;
};

class BrowserService : public BrowserLauncher {
 public:
  explicit BrowserService(std::filesystem::path app_config_dir, BrowserServiceOptions options = {});
  // Ends the connection checks still waiting; launched browsers run on.
  ~BrowserService() override;
  BrowserService(const BrowserService&) = delete;
  BrowserService& operator=(const BrowserService&) = delete;

  // May stay unset: launches then skip the connection check's lookup.
  void SetWSManager(WSManager* hub);

  // Every live profile in id order, the default one created when missing.
  utils::Result<std::vector<BrowserConfig>> GetAll();
  // Returns the new id.
  utils::Result<int64_t> Create(std::string_view name, std::string_view exe_path);
  utils::Result<void> Update(int64_t id, std::string_view name, std::string_view exe_path);
  // Removes the profile's extension copy and user-data folder, then the row.
  utils::Result<void> Delete(int64_t id);

  // Rebuilds every profile's extension copy from the shared folder, unless
  // its stamp shows it current; one profile's failure is logged and the
  // others go on.
  utils::Result<void> InitPlugins();
  // The start-up runs InitPlugins once the ports listen: launches until
  // then wait for it (up to a minute), so none starts from a stale copy.
  void ExpectInitPlugins();

  utils::Result<void> OpenBrowser(const std::string& name);
  // An empty name is the default profile; an empty URL opens no page (the
  // extensions page at a new profile's first start). A profile whose
  // browser runs already gets no second one: without a URL its extension
  // is waited for, and a URL goes to it only in a window.
  utils::Result<void> OpenBrowserWithUrl(const std::string& name, const std::string& url) override;

  std::filesystem::path SharedPluginDir() const;        // <cfg>/browser-plugin
  std::filesystem::path PluginDir(int64_t id) const;    // <cfg>/data/plugins/user<id>
  std::filesystem::path UserDataDir(int64_t id) const;  // <cfg>/data/userdata<id>
  std::filesystem::path PluginStamp(int64_t id) const;  // <cfg>/data/plugins/user<id>.stamp

 private:
  utils::Result<std::filesystem::path> PreparePlugin(int64_t id, const std::string& name);
  void LogLaunch(const LaunchParams& params, const std::filesystem::path& plugin, bool is_default);
  void StartConnectionCheck(std::string name, std::string plugin_dir);
  void RunConnectionCheck(const std::string& name, const std::string& plugin_dir);

  const std::filesystem::path app_config_dir_;
  const BrowserServiceOptions options_;

  std::mutex hub_mu_;
  WSManager* ws_manager_ = nullptr;

  // Serialises making and configuring copies, so two launches of one new
  // profile don't write into the same folder at once.
  std::mutex plugin_mu_;
  // Held from looking for a profile's running browser until its launch:
  // two launches at once would each find none.
  std::mutex launch_mu_;
  std::condition_variable plugins_cv_;
  bool plugins_pending_ = false;  // guarded by plugin_mu_

  struct Check {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by checks_mu_
  };
  std::mutex checks_mu_;
  std::condition_variable checks_cv_;
  bool stopping_ = false;
  std::list<Check> checks_;
};

}  // namespace browser
