/*
 * Checks how a saved window position is fitted to a screen, and how the window service keeps,
 * delays and writes that state. The geometry tests are plain tables of input and result. The
 * service tests use a fake window that records its calls and a state file in a temporary folder,
 * and they read the JSON back from disk. The service also starts from the global config state, so
 * each test resets that first.
 */
#include "desktop/window/window_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/config/config.h"
#include "desktop/fake_window.h"
#include "desktop/window/window_geometry.h"
#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(WindowGeometry, NormalizeAndCentre) {
  struct Case {
    WindowGeometry in;
    ScreenArea screen;
    WindowGeometry out;
    bool changed;
  };
  // The numbers fit a default of 1024x768 capped at 90% of the screen's width and 80% of its
  // height. On 1000x700 that is 900x560, used both for a window too large and for one too small. A
  // position is pulled back until the window fits: x 1500 with width 800 on 1920 becomes 1120.
  const Case cases[] = {
      {{1200, 900, 0, 0}, {0, 0, 1000, 700}, {900, 560, 0, 0}, true},
      {{300, 200, 0, 0}, {0, 0, 1000, 700}, {900, 560, 0, 0}, true},
      {{800, 600, -50, 10}, {0, 0, 1920, 1080}, {800, 600, 0, 10}, true},
      {{800, 600, 1500, 700}, {0, 0, 1920, 1080}, {800, 600, 1120, 480}, true},
      {{800, 600, 100, 100}, {0, 0, 1920, 1080}, {800, 600, 100, 100}, false},
      {{800, 600, -50, -50}, {0, 0, 0, 0}, {800, 600, -50, -50}, false},  // no screen: position kept
      {{200, 100, 5, 5}, {0, 0, 0, 0}, {1024, 768, 5, 5}, true},
      {{1024, 768, 0, 0}, {0, 0, 400, 300}, {360, 240, 0, 0}, true},            // the screen wins over the minimum
      {{800, 600, 1900, 0}, {1920, 0, 1280, 1024}, {800, 600, 1920, 0}, true},  // second monitor
  };
  for (const auto& c : cases) {
    auto got = NormalizeWindowGeometry(c.in, c.screen);
    EXPECT_EQ(got.geometry, c.out) << c.in.width << "x" << c.in.height << "@" << c.in.x;
    EXPECT_EQ(got.changed, c.changed) << c.in.width << "x" << c.in.height << "@" << c.in.x;
  }
  // Centring is half of what is left: (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156.
  EXPECT_EQ(DefaultCenteredGeometry({0, 0, 1920, 1080}), (WindowGeometry{1024, 768, 448, 156}));
  // Here only the height is capped, 80% of 720 being 576, while 90% of 1280 is still above 1024.
  EXPECT_EQ(DefaultCenteredGeometry({0, 0, 1280, 720}), (WindowGeometry{1024, 576, 128, 72}));
  EXPECT_EQ(DefaultCenteredGeometry({0, 0, 400, 300}), (WindowGeometry{360, 240, 20, 30}));
  EXPECT_EQ(DefaultCenteredGeometry({}), (WindowGeometry{1024, 768, 0, 0}));
}

class WindowServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is shared by the whole process, so what one test leaves behind would become the
    // next one's starting point.
    std::unique_lock lock(config::StateMutex());
    config::GlobalState() = {};
  }
  utils::Json Saved() {
    auto text = utils::ReadFile(path_);
    // A missing file gives null, which no expected text matches.
    if (!text) return nullptr;
    return utils::ParseJson(*text).value_or(nullptr)["window_state"];
  }
  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_ / "window_state.json";
};

TEST_F(WindowServiceTest, BurstOfSavesWritesOnceWithTheLastValues) {
  // The wait counts from the last save: looked at once a wait counted from the
  // first one is over, the file is not there yet. Where load made the look come
  // too late to tell, only the content is checked.
  constexpr auto kDebounce = 2s;
  WindowService svc(path_, kDebounce);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc.SaveWindowState(800, 600, 1, 2, false));
  std::this_thread::sleep_for(500ms);
  // It still returns true, so the caller cannot tell that the values were dropped.
  ASSERT_TRUE(svc.SaveWindowState(399, 800, 9, 9, true));  // below the minimum: ignored
  ASSERT_TRUE(svc.SaveWindowState(900, 650, 3, 4, false));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(svc.SaveWindowState(1000, 700, 5, 6, true));
  const auto last = std::chrono::steady_clock::now();
  // Looks at about 2.2 s. A wait counted from the first save would have written at 2.0 s; counted
  // from the last one, at about 1.0 s, it writes near 3.0 s.
  std::this_thread::sleep_until(first + kDebounce + 200ms);
  const bool exists = std::filesystem::exists(path_);
  // The clock is read after the file was looked at, so a look delayed by load cannot count as an
  // early one.
  if (std::chrono::steady_clock::now() - last < kDebounce - 100ms) {
    EXPECT_FALSE(exists) << "written before the debounce ran out";
  }
  // The limit of 10 s keeps a write that never comes from hanging the test.
  while (!std::filesystem::exists(path_) && std::chrono::steady_clock::now() - last < 10s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(utils::DumpJson(Saved()), R"({"width":1000,"height":700,"x":5,"y":6,"hidden":true})");
  auto s = svc.GetWindowState();
  EXPECT_EQ(s.width, 1000);
  EXPECT_TRUE(s.hidden);
}

TEST_F(WindowServiceTest, MissingStateReadsAsDefaultSize) {
  WindowService svc(path_);
  auto s = svc.GetWindowState();
  EXPECT_EQ(s.width, 1024);
  EXPECT_EQ(s.height, 768);
  EXPECT_EQ(s.x, 0);
  EXPECT_FALSE(s.hidden);
  // Without a window there is no screen to ask, and the height is 0.
  EXPECT_EQ(svc.GetScreenHeight(), 0);
}

TEST_F(WindowServiceTest, ShowAndHideThroughTheWindow) {
  WindowService svc(path_, 500ms, 1ms);
  svc.ShowWindow();  // no window yet: nothing happens
  svc.HideWindow();
  EXPECT_FALSE(std::filesystem::exists(path_));

  auto win = std::make_shared<testsupport::FakeWindow>();
  win->screen = ports::Rect{0, 0, 1920, 1080};
  win->minimised = true;
  std::vector<bool> saves;
  svc.SetWindow(win, [&](bool hidden) { saves.push_back(hidden); });
  svc.HideWindow();
  svc.ShowWindow();
  // Each call saves once through the function given with the window: true for hiding, then false
  // for showing.
  EXPECT_EQ(saves, (std::vector<bool>{true, false}));
  // No state was saved, so showing uses the default size centred on 1920x1080. Size and position
  // are set before Show, so the window does not jump once visible.
  EXPECT_EQ(win->Calls(), (std::vector<std::string>{"Hide", "Restore", "UnMaximise", "SetSize 1024x768",
                                                    "SetPosition 448,156", "Show", "Focus"}));
  EXPECT_EQ(svc.GetScreenHeight(), 1080);

  // Without a save function the visible state is written at once.
  auto bare = std::make_shared<testsupport::FakeWindow>();
  svc.SetWindow(bare, nullptr);
  svc.BringToFront();
  EXPECT_EQ(utils::DumpJson(Saved()), R"({"width":1024,"height":768,"x":0,"y":0,"hidden":false})");
  auto calls = bare->Calls();
  ASSERT_GE(calls.size(), 2u);
  // The window is put on top only for a moment to raise it, and must not stay pinned there.
  EXPECT_EQ(calls[calls.size() - 2], "OnTop");
  EXPECT_EQ(calls.back(), "NotOnTop");
}

TEST_F(WindowServiceTest, ForceShowKeepsGeometryAndClearsHidden) {
  {
    // The block ends the lock before the service is used.
    std::unique_lock lock(config::StateMutex());
    config::GlobalState().window_state = {1100, 700, 30, 40, true};
  }
  WindowService svc(path_);
  // Too small to be kept, so the next call has to take its geometry from the global state set
  // above.
  ASSERT_TRUE(svc.SaveWindowState(200, 100, 0, 0, true));  // ignored, nothing pending
  ASSERT_TRUE(svc.ForceShowOnNextLaunch());
  EXPECT_EQ(utils::DumpJson(Saved()), R"({"width":1100,"height":700,"x":30,"y":40,"hidden":false})");

  ASSERT_TRUE(svc.SaveWindowState(900, 600, 1, 1, true));
  ASSERT_TRUE(svc.ForceShowOnNextLaunch());  // the pending geometry wins and its timer is cancelled
  EXPECT_EQ(utils::DumpJson(Saved()), R"({"width":900,"height":600,"x":1,"y":1,"hidden":false})");
  // If the cancelled timer still fired in this time, it would write the pending hidden=true over
  // the file.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(Saved()["hidden"].get<bool>());
}

}  // namespace
}  // namespace desktop
