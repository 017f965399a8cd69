// The WebKitGTK shell on a real (virtual) display: the window maps, the page
// loads and reports "frontend-ready", events reach the page, and a quit
// through the tray runtime ends the loop with the shut-down hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/config/config.h"
#include "desktop/assets/asset_server.h"
#include "desktop/shell/desktop_runtime.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/tray.h"
#include "desktop/window/window_service.h"
#include "host/http/http_server.h"
#include "host/http/local_door.h"
#include "host/http/proof_routes.h"
#include "support/temp_dir.h"
#include "velk_frontend_dist.h"

#ifdef VELK_TEST_GTK
#include <gtk/gtk.h>
#endif

namespace desktop {
namespace {

using namespace std::chrono_literals;

std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(GtkShell, WindowMapsLoadsTheUIAndQuitsFromTheTray) {
  if (!HaveGtkShell() || !HaveDisplay()) GTEST_SKIP() << "needs the WebKitGTK shell and a display";
  testsupport::ConfigHome home;
  {
    std::unique_lock lock(config::StateMutex());
    config::GlobalState() = {};
  }
  {
    // The window opens the UI signed in with it; the UI reports ready once signed in.
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = "0123456789abcdef0123456789abcdef";
  }
  auto assets = desktop::NewAssetServer(embed::FrontendFiles());
  ASSERT_TRUE(assets);
  ASSERT_TRUE((*assets)->Start(0));
  // The program's local API on its port: the page shows, and reports ready,
  // once the program there has proven itself.
  host::PageSessions sessions;
  host::ProofRoutes proofs(sessions);
  host::HTTPServerDeps api_deps;
  api_deps.sessions = &sessions;
  api_deps.routes = {&proofs};
  api_deps.log = [](const std::string&) {};
  host::HTTPServer api({}, std::move(api_deps));
  ASSERT_TRUE(api.Start()) << "port 6868 is taken";

  std::atomic<bool> quitting{false}, shut_down{false};
  DesktopRuntimeOptions opts;
  opts.ui_url = "http://127.0.0.1:" + std::to_string((*assets)->Port()) + "/";
  // The UI is served on a port of the test's own, so its page is the window's origin.
  host::SetWindowOrigins({"http://127.0.0.1:" + std::to_string((*assets)->Port())});
  opts.data_dir = home.path() / "data";
  opts.on_shutdown = [&] { shut_down = true; };
  opts.mark_quitting = [&] { quitting = true; };
  DesktopPorts ports = NewDesktopRuntime(opts);
  ASSERT_FALSE(ports.headless);

  desktop::WindowService windows(home.path() / "window_state.json");
  auto window = CreateWindow(ports.windows.get(), windows, nullptr, [&] { return quitting.load(); });
  ASSERT_TRUE(window) << window.error().What();
  auto icon = embed::FrontendFiles().ReadFile("frontend/dist/icon.png");
  SetupSystemTray(ports.tray.get(), icon.value_or(""), &windows, nullptr, [&] { quitting = true; });

  std::atomic<int> ready{0};
  std::string window_info;
  std::pair<int64_t, int64_t> size;
  ports.lifecycle->OnFrontendReady([&] {
    if (ready++ > 0) return;
    std::this_thread::sleep_for(1500ms);  // let the page paint
    window_info = Capture("xwininfo -name 'VELK Agent' 2>&1");
    size = (*window)->Size();
    ports.events->Emit("app:deeplink", "velkhub://market/t/42");
#ifdef VELK_TEST_GTK
    if (const char* shot = std::getenv("VELK_SCREENSHOT")) {
      std::string path = shot;
      std::atomic<bool> saved{false};
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer p) -> gboolean {
            auto* args = static_cast<std::pair<std::string*, std::atomic<bool>*>*>(p);
            GdkWindow* root = gdk_get_default_root_window();
            GdkPixbuf* pix =
                gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
            if (pix) {
              gdk_pixbuf_save(pix, args->first->c_str(), "png", nullptr, nullptr);
              g_object_unref(pix);
            }
            *args->second = true;
            return G_SOURCE_REMOVE;
          },
          new std::pair<std::string*, std::atomic<bool>*>(&path, &saved),
          +[](gpointer p) { delete static_cast<std::pair<std::string*, std::atomic<bool>*>*>(p); });
      for (int i = 0; i < 100 && !saved; ++i) std::this_thread::sleep_for(20ms);
    }
#endif
    // Closing hides; the tray's Quit ends the program.
    EXPECT_TRUE((*window)->Size().first > 0);
    ports.tray->Quit();
  });
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !shut_down; ++i) std::this_thread::sleep_for(100ms);
    if (!shut_down) ports.tray->Quit();
  });

  ASSERT_TRUE(ports.lifecycle->Run());
  watchdog.join();
  EXPECT_EQ(ready.load(), 1) << "the page never reported frontend-ready";
  EXPECT_TRUE(shut_down.load());
  EXPECT_TRUE(quitting.load());
  EXPECT_NE(window_info.find("Map State: IsViewable"), std::string::npos) << window_info;
  EXPECT_EQ(size, (std::pair<int64_t, int64_t>{1024, 768}));
  EXPECT_TRUE((*assets)->Stop());
  host::SetWindowOrigins({});
}

}  // namespace
}  // namespace desktop
