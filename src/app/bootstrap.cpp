#include "app/bootstrap.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/service_container.h"
#include "browser/profile/chrome_process.h"
#include "core/config/config.h"
#include "core/db/database.h"
#include "core/eventbus/bus.h"
#include "desktop/deeplink/deep_link.h"
#include "desktop/shell/desktop_runtime.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/tray.h"
#include "host/embed/resources.h"
#include "host/http/local_door.h"
#include "host/logging/console.h"
#include "host/logging/setup_logging.h"
#include "host/process/cold_pages.h"
#include "host/process/crash_handlers.h"
#include "host/process/instance_files.h"
#include "host/process/message_box.h"
#include "mcpclient/agentconfig/mcp_manager.h"
#include "terminal/hosting/terminal_server.h"
#include "utils/crypto.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/thread_start.h"
#include "velk_frontend_dist.h"

namespace app {

namespace {

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Start-up work that nothing waits for; without a thread it is left undone.
void InBackground(std::string_view name, std::function<void()> job) {
  if (auto r = utils::StartDetached(name, std::move(job)); !r) utils::Logf("[Bootstrap] %v", r.error());
}

void OnFrontendReady(ServiceContainer& c, const std::filesystem::path& cfg) {
  if (auto r = host::MarkInstanceReady(cfg, ::getpid()); !r)
    utils::Logf("[Bootstrap] Failed to mark instance ready: %v", r.error());
  if (auto listed = c.db_service->GetAllMCPServers(); !listed) {
    utils::Logf("[Bootstrap] Failed to get MCP servers: %v", listed.error());
  } else {
    utils::Json servers = utils::Json::array();
    for (const auto& s : *listed) servers.push_back(ToJson(s));
    eventbus::Publish("mcp-servers-updated", servers);
  }
  utils::Json clients = utils::Json::array();
  auto add = [&clients](const std::vector<browser::ClientInfo>& list) {
    for (const auto& info : list) clients.push_back({{"id", info.id}, {"name", info.name}});
  };
  add(c.ws_manager->GetClients());
  add(c.ws_manager->GetFrontendClients());
  eventbus::Publish("clients-updated", clients);
  // Start-up is over: its code and data need not stay resident.
  host::ReleaseColdPages();
}

}  // namespace

std::atomic<bool>& IsQuitting() {
  static std::atomic<bool> quitting{false};
  return quitting;
}

void BlockQuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool CheckRunningInTemp() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return false;
  auto tmp = std::filesystem::weakly_canonical(utils::TempDir(), ec);
  if (ec) return false;
  std::string t = tmp.string();
  if (t.empty() || t.back() != '/') t += '/';
  if (exe.string().rfind(t, 0) != 0) return false;
  host::ShowMessage("Environment Error (Run Error)",
                    "The program is detected to be running in a temporary directory!\n\nThis usually happens because "
                    "you double-clicked the .exe file directly inside a compressed archive.\nPlease make sure to "
                    "[EXTRACT] the archive first, then run the program from the extracted folder; otherwise, it may "
                    "result in data loss or functional abnormalities.\n\nRunning in temp folder detected. Please "
                    "extract the zip file first.");
  return true;
}

void CleanupOldWebviewCache(const std::filesystem::path& dir, const std::string& version) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!entry.is_directory(ec) || entry.path().filename() == version) continue;
    std::filesystem::remove_all(entry.path(), ec);
    if (ec)
      utils::Logf("Failed to remove old webview cache %s: %v", entry.path().string(), ec.message());
    else
      utils::Logf("Removed old webview cache: %s", entry.path().string());
  }
}

utils::Result<void> StartBackgroundTasks(ServiceContainer& c, const std::filesystem::path& cfg) {
  if (auto r = c.http_server->Start(); !r) return utils::Fail(utils::Errorf("start http server: %w", r.error()));
  if (c.mcp_server) {
    if (auto r = c.mcp_server->Start(":6869"); !r)
      return utils::Fail(utils::Errorf("start builtin MCP server: %w", r.error()));
    c.mcp_service->EnsureDefaultMCPServers("6869", c.mcp_server->Token());
    InBackground("agent-entries", [work = (cfg / "work").string()] { agentconfig::RewriteLegacyEntries(work); });
  }
  // Every fixed port listens by now: one whose [::1] side another account
  // holds is told on the terminal (and in the UI, which asks).
  for (const auto& held : {c.http_server->HeldTwin(), c.mcp_server ? c.mcp_server->HeldTwin() : std::nullopt})
    if (held) c.system_service->NoteHeldPort(*held);
  for (const auto& held : c.system_service->HeldPorts())
    if (host::ConsoleIsTerminal()) host::WriteConsole(host::HeldPortWarning(held) + "\n");
  scheduler::CronService* cron = c.cron_service.get();
  desktop::UpdateService* updates = c.update_service.get();
  cloud::ArticleService* articles = c.article_service.get();
  InBackground("start-later", [cron, updates, articles] {
    SleepFor(std::chrono::seconds(3));
    if (IsQuitting()) return;
    if (auto r = cron->Start(); !r) utils::Logf("Warning: Scheduled task runner failed to start: %v", r.error());
    SleepFor(std::chrono::seconds(1));
    if (!IsQuitting()) updates->SilentCheckForUpdates();
    SleepFor(std::chrono::seconds(1));
    if (IsQuitting() || !articles) return;
    if (auto r = articles->SyncArticles(); !r)
      utils::Logf("Warning: Article sync on startup failed (ignored): %v", r.error());
  });
  InBackground("restart-notice", [cfg] {
    SleepFor(std::chrono::seconds(3));
    browser::NotifyRestartIfMarked(cfg);
  });
  InBackground("term-serve", [] { terminal::StartTerminalServer(); });
  return {};
}

namespace {

// The extension's origin follows from the key its manifest carries, so the
// local API knows it from any other extension.
void TrustOwnExtension(const embed::FileTree& embedded) {
  auto text = embedded.ReadFile("embed/browser-plugin/manifest.json");
  auto manifest = text ? utils::ParseJson(*text) : utils::Result<utils::Json>(utils::Fail("no manifest"));
  if (manifest && manifest->is_object() && manifest->contains("key") && (*manifest)["key"].is_string())
    host::SetOwnExtensionKey((*manifest)["key"].get<std::string>());
  else
    utils::Log("Warning: the extension's manifest carries no key; its requests will be refused");
}

// The configuration folder with its files, logging, the key and the store:
// everything the services need before they are made.
utils::Result<std::filesystem::path> PrepareConfigAndStore(const embed::FileTree& embedded) {
  if (CheckRunningInTemp()) return utils::Fail("running from temporary directory is not supported");
  auto dir = config::GetAppConfigDir();
  if (!dir) {
    utils::Logf("Failed to get app config directory: %v", dir.error());
    return utils::Fail("app config directory is empty");
  }
  const std::filesystem::path cfg = *dir;
  host::SetupLogging(cfg);
  // A folder an older start left open to other users is closed to them at
  // once; what lies inside is tightened after the ports listen.
  if (auto top = utils::MakePathPrivate(cfg); !top)
    utils::Logf("Warning: Failed to make the configuration folder private: %v", top.error());
  // Without the file's tokens the program would answer no caller the user
  // set up: the start fails, saying which file and field.
  if (auto r = config::LoadConfig(cfg / "config.json"); !r) {
    utils::Logf("Failed to load config: %v", r.error());
    return std::unexpected(r.error());
  }
  for (const auto& f : config::IgnoredConfigFields()) {
    const std::string line =
        utils::Format("Warning: %s: the setting %q was ignored (%s); the file keeps it as written\n",
                      (cfg / "config.json").string(), f.field, f.reason);
    utils::Log(line.substr(0, line.size() - 1));
    if (host::ConsoleIsTerminal()) host::WriteConsole(line);
  }
  if (auto r = config::LoadState(cfg / "window_state.json"); !r)
    utils::Logf("Warning: Failed to load state: %v", r.error());
  TrustOwnExtension(embedded);

  utils::InitKeyFile(cfg);
  if (auto k = utils::GetKey(); !k) utils::Logf("Warning: Failed to ensure encryption key: %v", k.error());
  if (auto r = db::InitDB(cfg / "rpa.db"); !r) {
    utils::Logf("Failed to initialize database: %v", r.error());
    return std::unexpected(r.error());
  }
  return cfg;
}

// The files the program lays out on disk: the extension, its copy in each
// profile and the work folder's seed, after the folder's entries are made
// private. No port's first answer needs them, so they wait until the ports
// listen; a launch waits for its profile's copy.
void LayOutFiles(ServiceContainer& c, const embed::FileTree& embedded, const std::filesystem::path& cfg) {
  browser::BrowserService* browsers = c.browser_service.get();
  InBackground("lay-out-files", [&embedded, cfg, browsers] {
    if (auto tightened = utils::MakePrivate(cfg); !tightened)
      utils::Logf("Warning: Failed to make the configuration folder private: %v", tightened.error());
    else if (*tightened > 0)
      utils::Logf("Made the configuration folder %s private: %d entries were open to other users", cfg.string(),
                  *tightened);
    host::ExtractEmbeddedFiles(embedded, cfg);
    if (auto r = browsers->InitPlugins(); !r)
      utils::Logf("[Bootstrap] \xE2\x9A\xA0\xEF\xB8\x8F Failed to initialize browser plugins: %v", r.error());
  });
}

// The desktop shell: its events and dialogs, the window unless headless,
// the deep-link scheme, the tray and the menu.
void SetUpShell(ServiceContainer& c, const std::filesystem::path& cfg) {
  ServiceContainer* container = &c;
  desktop::DesktopRuntimeOptions shell_options;
  shell_options.data_dir = cfg / "data";
  shell_options.on_shutdown = [container] { container->Shutdown(); };
  shell_options.mark_quitting = [] { IsQuitting() = true; };
  c.shell = NewDesktopRuntime(shell_options);
  desktop::DesktopPorts& shell = c.shell;

  c.event_bridge->SetEventEmitter(shell.events.get());
  c.update_service->SetDialog(shell.dialogs.get());
  InstallWSHandlers(c, shell.events.get());
  shell.lifecycle->OnFrontendReady([container, cfg] { OnFrontendReady(*container, cfg); });

  if (!shell.headless) {
    auto window = CreateWindow(shell.windows.get(), *c.window_service, c.update_service.get(),
                               [] { return IsQuitting().load(); });
    if (!window) {
      utils::Logf("%s", window.error().What());
      std::_Exit(1);
    }
    c.main_window = *window;
    c.update_service->SetWindow(c.main_window.get());
  }

  desktop::SchemeRegistration scheme;
  scheme.icon_png = embed::FrontendFiles().ReadFile("frontend/dist/icon.png").value_or("");
  // xdg-mime takes a while and nothing waits for it: keep it off the
  // path to the first answered request.
  InBackground("deeplink-reg", [scheme] {
    if (auto r = RegisterDeepLink(scheme); !r) utils::Logf("Failed to register deep link: %v", r.error());
  });

  shell.lifecycle->OnLaunchedWithURL([container](const std::string& url) {
    if (url.find("velkhub://") == std::string::npos) return;
    utils::Logf("[Deeplink] macOS URL received: %s", utils::LoggedDeepLink(url));
    container->AcceptDeepLink(url);
    if (container->bring_to_front) container->bring_to_front();
  });
  SetupSystemTray(shell.tray.get(), scheme.icon_png, c.window_service.get(), c.update_service.get(),
                  [] { IsQuitting() = true; });
  ports::TrayRuntime* tray = shell.tray.get();
  shell.menu->SetupAppMenu([tray] {
    IsQuitting() = true;
    tray->Quit();
  });
}

// The first deep link among the start's arguments, published once the UI
// had time to listen.
void PublishStartDeepLink(ServiceContainer& c, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find("velkhub://") == std::string::npos || a.size() > utils::kMaxDeepLinkBytes) continue;
    // A fresh start has no web sign-in pending, so a login token is
    // refused here without asking the cloud.
    auto [link, accepted] = desktop::HandleDeepLinkToken(
        a, [auth = c.auth_service.get()](const std::string& token) { return auth->VerifyAndSaveToken(token); });
    InBackground("deeplink-start", [link] {
      SleepFor(std::chrono::seconds(2));
      eventbus::Publish("app:deeplink", link);
      utils::Logf("Initial deeplink published: %s", utils::LoggedDeepLink(link));
    });
    break;
  }
}

void QuitOnSignals(ports::TrayRuntime* tray) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  auto watcher = utils::StartDetached("quit-signals", [tray, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      utils::Logf("[Bootstrap] Received signal %d, quitting", sig);
      IsQuitting() = true;
      tray->Quit();
    }
  });
  if (!watcher) {
    // Blocked with nobody waiting for them, they would be lost: this thread
    // takes them instead, and they end the process at once.
    utils::Logf("[Bootstrap] %v", watcher.error());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace

utils::Result<void> Bootstrap(const embed::FileTree& embedded, const std::vector<std::string>& args,
                              const std::vector<host::HeldPort>& held) {
  auto prepared = PrepareConfigAndStore(embedded);
  if (!prepared) return std::unexpected(prepared.error());
  const std::filesystem::path cfg = *prepared;

  std::unique_ptr<ServiceContainer> c = InitServices(cfg);
  for (const auto& h : held) c->system_service->NoteHeldPort(h);
  host::InstallCrashHandlers(c->crash_log_service.get());
  utils::Result<void> loop_result;
  try {
    InBackground("cache-cleanup", [cfg] { CleanupOldWebviewCache(cfg / "cache" / "webview", kAppVersion); });
    SetUpShell(*c, cfg);
    desktop::DesktopPorts& shell = c->shell;

    if (auto r = StartBackgroundTasks(*c, cfg); !r) {
      (void)c.release();  // leaked as at the normal end: threads started so far may use it
      return r;
    }
    LayOutFiles(*c, embedded, cfg);
    // Without a window no page can say it has loaded: the servers being up
    // is "ready".
    if (shell.fire_frontend_ready) shell.fire_frontend_ready();
    // Headless, the browser tab is the window.
    if (shell.headless) host::ShowSignedInAddress(config::GetPluginToken());
    PublishStartDeepLink(*c, args);
    QuitOnSignals(shell.tray.get());

    loop_result = shell.lifecycle->Run();
  } catch (...) {
    utils::Logf("[Bootstrap] \xF0\x9F\x9A\xA8 Captured global panic: %v",
                host::PanicValueText(std::current_exception()));
    if (c && c->crash_log_service) {
      c->crash_log_service->HandlePanic(std::current_exception());
    } else {
      utils::Logf("[Bootstrap] Critical crash before services initialized: %v",
                  host::PanicValueText(std::current_exception()));
    }
    std::_Exit(1);
  }
  if (auto r = host::MarkInstanceStopping(cfg, ::getpid()); !r)
    utils::Logf("[Bootstrap] Failed to mark instance stopping: %v", r.error());
  // Background work (hub readers, reconciler, engine runs) ends with the
  // process rather than being torn down under its feet; see
  // utils/thread_start.h.
  (void)c.release();
  return loop_result;
}

}  // namespace app
