/*
 * Runs CreateWindow and SetupSystemTray against in-memory fakes, with a real WindowService writing
 * to a temporary folder. The fakes keep the options, callbacks and menu entries handed to them;
 * the tests then fire those callbacks by hand in place of a desktop. Results are read from two
 * sides: the fake window's call log, and the window state parsed back from the service's JSON
 * file. Since that file is written later, checks for a save poll with a deadline.
 */
#include "desktop/shell/main_window.h"

#include <functional>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config/config.h"
#include "desktop/fake_window.h"
#include "desktop/shell/tray.h"
#include "desktop/window/window_service.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Hands out the same window on each call and keeps the last options, so a test can compare what
// was declared with what was done to the window afterwards. A test sets the window to null to play
// a failed creation.
struct FakeFactory : ports::WindowFactory {
  std::shared_ptr<ports::ManagedWindow> NewMainWindow(const ports::MainWindowOptions& o) override {
    declared = o;
    return window;
  }
  std::optional<ports::Rect> PrimaryScreenBounds() override { return std::nullopt; }
  std::shared_ptr<testsupport::FakeWindow> window = std::make_shared<testsupport::FakeWindow>();
  ports::MainWindowOptions declared;
};

class MainWindowTest : public ::testing::Test {
 protected:
  // The state is global to the process, so it is reset before each test; otherwise a hidden window
  // left by one would change how the next starts.
  void SetUp() override {
    std::unique_lock lock(config::StateMutex());
    config::GlobalState() = {};
  }
  // The saves run on the service's timer, which a loaded machine delays.
  bool SavedSoon(const std::function<bool(const config::WindowState&)>& done) {
    for (int i = 0; i < 300; ++i) {
      if (auto st = Saved(); st && done(*st)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Gives nothing while the file does not exist yet, which lets callers tell "not saved" from a
  // saved value.
  std::optional<config::WindowState> Saved() {
    auto text = utils::ReadFile(dir_ / "window_state.json");
    if (!text) return std::nullopt;
    config::AppState s;
    if (!config::ReadJson(*utils::ParseJson(*text), s)) return std::nullopt;
    return s.window_state;
  }
  testsupport::TempDir dir_;
  // Declared after dir_ because its path is built from it; it is also destroyed first, while the
  // folder object still exists.
  desktop::WindowService svc_{dir_ / "window_state.json", 10ms, 0ms};
};

TEST_F(MainWindowTest, NeedsAWindow) {
  EXPECT_EQ(CreateWindow(nullptr, svc_, nullptr, {}).error().What(), "window factory is nil");
  FakeFactory none;
  none.window = nullptr;
  EXPECT_EQ(CreateWindow(&none, svc_, nullptr, {}).error().What(), "Could not create window");
}

TEST_F(MainWindowTest, DeclaresTheWindowAndStartsHiddenWhenItWasHidden) {
  {
    std::unique_lock lock(config::StateMutex());
    // Reads as 1300x900 at 40,50 and hidden; only the hidden flag should reach the declared
    // options.
    config::GlobalState().window_state = {1300, 900, 40, 50, true};
  }
  FakeFactory f;
  ASSERT_TRUE(CreateWindow(&f, svc_, nullptr, {}));
  EXPECT_EQ(f.declared.title, "VELK Agent");
  // Opened signed in with the local token.
  EXPECT_EQ(f.declared.url, "/#/token/" + config::GetPluginToken());
  EXPECT_TRUE(f.declared.frameless);
  EXPECT_TRUE(f.declared.hidden);
  // The saved size and place are not used at start.
  EXPECT_EQ(f.declared.width, 1024);
  EXPECT_EQ(f.declared.height, 768);
  EXPECT_EQ(f.declared.x, 0);
  EXPECT_EQ(f.declared.y, 0);
  // Starting hidden is carried by the declared options alone: Show is still called, and no Hide
  // follows.
  EXPECT_EQ(f.window->Calls(), std::vector<std::string>{"Show"});
}

TEST_F(MainWindowTest, CloseHidesUnlessQuittingAndMovesSaveAfterTheGrace) {
  FakeFactory f;
  std::atomic<bool> quitting{false};
  ASSERT_TRUE(CreateWindow(
      &f, svc_, nullptr, [&] { return quitting.load(); }, 500ms));
  auto& w = *f.window;
  w.x = 10;
  for (auto& cb : w.on_moved) cb();  // within the grace: nothing saved
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(Saved());

  // The grace ends on a timer of its own, which a loaded machine delays:
  // a resize is saved once it is over.
  w.x = 20;
  w.w = 900;
  bool saved = false;
  // The resize is fired again in each round, because one that falls within the grace is ignored
  // and would never be saved later. A round waits up to 300 ms for the file, and the rounds stop
  // after 10 s.
  for (auto until = std::chrono::steady_clock::now() + 10s; !saved && std::chrono::steady_clock::now() < until;) {
    for (auto& cb : w.on_resized) cb();
    saved = testsupport::Eventually([&] { return Saved() && Saved()->x == 20; }, 300ms);
  }
  ASSERT_TRUE(saved);
  // The position comes from the window when the save happens, so a resize also stores the x that
  // was changed without a move event.
  EXPECT_EQ(Saved()->x, 20);
  EXPECT_EQ(Saved()->width, 900);
  EXPECT_FALSE(Saved()->hidden);

  ASSERT_TRUE(w.on_close);
  EXPECT_TRUE(w.on_close()) << "a close keeps the window";
  EXPECT_TRUE(SavedSoon([](const config::WindowState& st) { return st.hidden; }));
  EXPECT_EQ(w.Calls().back(), "Hide");

  // A move while hidden keeps saving hidden.
  for (auto& cb : w.on_moved) cb();
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(Saved()->hidden);

  // The same stored callback now answers differently, since the quitting flag is asked at each
  // close and not captured when the window is made.
  quitting = true;
  EXPECT_FALSE(w.on_close()) << "a quit closes";
}

struct FakeMenu : ports::TrayMenu {
  void AddItem(const std::string& label, std::function<void()> cb) override { entries.emplace_back(label, cb); }
  // A separator takes a slot with an empty callback, so it counts in the indexes used to pick an
  // entry.
  void AddSeparator() override { entries.emplace_back("---", nullptr); }
  std::vector<std::pair<std::string, std::function<void()>>> entries;
};

struct FakeTray : ports::SystemTray {
  void OnClick(std::function<void()> cb) override { click = cb; }
  void SetIcon(std::string_view bytes) override { icon = bytes; }
  // The downcast holds because FakeTrayRuntime makes nothing but FakeMenu objects.
  void SetMenu(std::shared_ptr<ports::TrayMenu> m) override { menu = std::static_pointer_cast<FakeMenu>(m); }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  std::function<void()> click;
  std::string icon, tooltip;
  std::shared_ptr<FakeMenu> menu;
};

struct FakeTrayRuntime : ports::TrayRuntime {
  std::shared_ptr<ports::SystemTray> NewSystemTray() override { return tray; }
  std::shared_ptr<ports::TrayMenu> NewTrayMenu() override { return std::make_shared<FakeMenu>(); }
  void Quit() override { ++quits; }
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  int quits = 0;
};

TEST_F(MainWindowTest, TrayMenuShowsAndQuits) {
  FakeFactory f;
  ASSERT_TRUE(CreateWindow(&f, svc_, nullptr, {}));
  FakeTrayRuntime rt;
  bool quitting = false;
  SetupSystemTray(&rt, "png-bytes", &svc_, nullptr, [&] { quitting = true; });
  auto& tray = *rt.tray;
  EXPECT_EQ(tray.icon, "png-bytes");
  EXPECT_EQ(tray.tooltip, "VELK Agent");
  ASSERT_TRUE(tray.menu);
  std::vector<std::string> labels;
  for (const auto& [label, cb] : tray.menu->entries) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Check for Updates", "---", "Quit"}));

  tray.click();
  auto calls = f.window->Calls();
  EXPECT_EQ(calls.back(), "Focus");
  // Index 3 is Quit, after Show, Check for Updates and the separator. It must both set the
  // quitting flag, without which a close only hides the window, and ask the runtime to quit.
  tray.menu->entries[3].second();
  EXPECT_TRUE(quitting);
  EXPECT_EQ(rt.quits, 1);

  SetupSystemTray(nullptr, "", &svc_, nullptr, {});  // no tray runtime: nothing to do
}

}  // namespace
}  // namespace desktop
