/*
 * Shows the UI in one GTK window holding a WebKit view, with a tray indicator, message dialogs and
 * a script bridge between page and program. velk_new_gtk_shell initialises GTK and hands out one
 * shell object for the ports; window options are declared next, and Run then builds the window and
 * blocks in the GTK loop. Calls that touch widgets are posted to the loop's thread, while sizes
 * and positions are answered from a cache behind a mutex. A shared running flag makes window
 * operations, events and dialogs skip GTK while no loop is there to serve them.
 */
#include "desktop/gtk/gtk_shell.h"
#include "desktop/bridge/window_events.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fstream>

#include "utils/json.h"
#include "utils/thread_start.h"

namespace desktop {

const char* const kPageBridgeScript = R"JS((function () {
  if (window.velk) return;
  var listeners = {};
  window.velk = {
    emit: function (name, payload) {
      window.webkit.messageHandlers.velk.postMessage(
          JSON.stringify({name: String(name), payload: payload === undefined ? null : payload}));
    },
    on: function (name, callback) {
      (listeners[name] = listeners[name] || []).push(callback);
      return function () {
        listeners[name] = (listeners[name] || []).filter(function (c) { return c !== callback; });
      };
    },
  };
  window.__velkDispatch = function (name, payload) {
    (listeners[name] || []).slice().forEach(function (c) {
      try { c(payload); } catch (e) { console.error(e); }
    });
    window.dispatchEvent(new CustomEvent("velk:" + name, {detail: payload}));
  };
  document.addEventListener("mousedown", function (e) {
    if (e.button === 0 && e.target.closest && e.target.closest("[data-velk-drag]") &&
        !e.target.closest("button, a, input, select, textarea, [data-velk-no-drag]")) {
      e.preventDefault();
      window.velk.emit("window:drag", null);
    }
  });
})();)JS";

namespace {

// Borrowed from the caller of velk_new_gtk_shell, not copied, so it has to stay valid as long as
// the shell can log or open links.
const GtkShellHost* g_host = nullptr;

void Log(const std::string& line) {
  if (g_host && g_host->log) g_host->log(line);
}

// Compact JSON, used as a JavaScript literal by Emit. Invalid UTF-8 is replaced, since the default
// error handler would throw on it.
std::string Dump(const utils::Json& v) { return v.dump(-1, ' ', false, utils::Json::error_handler_t::replace); }

// Writes a temporary file and renames it over the target, so a reader of the icon sees the old
// file or the new one, not a part. A failed directory creation is not checked here because opening
// the file then fails too.
bool WriteIcon(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// Runs `fn` on the GTK main thread: at once when already there, else queued.
void OnMain(std::function<void()> fn) {
  // Ownership is held while a thread runs the loop. Before gtk_main starts, even the thread that
  // will run it gets its work queued, and the work runs once the loop turns.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  // Default priority puts posted work ahead of GTK's redraws, and pieces posted one after another
  // keep their order. The heap copy of the function belongs to the source, whose destroy callback
  // deletes it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the main thread and waits for it (from other threads only).
void OnMainAndWait(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  // The promise is shared with the queued lambda, so it outlives whichever side finishes last. The
  // wait has no timeout: a loop that never turns would hold the caller forever.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  OnMain([fn, done] {
    fn();
    done->set_value();
  });
  f.wait();
}

// "scheme://host[:port]" of a URL, empty when it has none.
std::string Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  auto end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

// State common to the shell and its window controller. mu guards the flags and callback lists;
// options is written only while the shell is constructed and is read without the lock afterwards.
struct Shared {
  std::mutex mu;
  bool running = false;
  bool quit_requested = false;
  std::vector<std::function<void()>> ready_cbs;
  std::vector<std::function<void(const std::string&)>> url_cbs;
  DesktopRuntimeOptions options;
};

// The one main window, usable from other threads: operations are posted to the GTK thread, and
// getters return the values that RefreshCache or a setter last stored. Calls may therefore return
// before the window has changed.
class GtkWindowController : public ports::ManagedWindow {
 public:
  explicit GtkWindowController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void SetInitialOptions(const ports::MainWindowOptions& o) {
    std::lock_guard lock(mu_);
    initial_ = o;
    // Seeding the last-seen values too means a window that opens as declared is not reported as
    // changed. A window declared at 0,0 but centred at 300,150 is reported as moved by the first
    // Poll.
    size_ = last_size_ = {o.width, o.height};
    pos_ = last_pos_ = {o.x, o.y};
  }
  ports::MainWindowOptions InitialOptions() {
    std::lock_guard lock(mu_);
    return initial_;
  }

  // Window operations; dropped until the window exists.
  void Show() override {
    Act([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  void Hide() override {
    Act([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  void Focus() override {
    Act([](GtkWindow* w) { gtk_window_present(w); });
  }
  void Restore() override {
    Act([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  void UnMaximise() override {
    Act([](GtkWindow* w) { gtk_window_unmaximize(w); });
  }
  void SetAlwaysOnTop(bool on) override {
    Act([on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
  }
  void SetSize(int64_t width, int64_t height) override {
    if (!Running()) return;
    {
      std::lock_guard lock(mu_);
      // Storing the size as already seen keeps Poll from reporting the program's own resize: once
      // the window has this size, current and last-seen values are equal. SetPosition does the
      // same for moves.
      size_ = last_size_ = {width, height};
    }
    Act([width, height](GtkWindow* w) { gtk_window_resize(w, static_cast<int>(width), static_cast<int>(height)); });
  }
  void SetPosition(int64_t x, int64_t y) override {
    if (!Running()) return;
    {
      std::lock_guard lock(mu_);
      pos_ = last_pos_ = {x, y};
    }
    Act([x, y](GtkWindow* w) { gtk_window_move(w, static_cast<int>(x), static_cast<int>(y)); });
  }
  std::pair<int64_t, int64_t> Size() override {
    std::lock_guard lock(mu_);
    return size_;
  }
  std::pair<int64_t, int64_t> Position() override {
    std::lock_guard lock(mu_);
    return pos_;
  }
  bool IsMinimised() override {
    std::lock_guard lock(mu_);
    return minimised_;
  }
  std::optional<ports::Rect> PreferredScreenBounds() override {
    std::lock_guard lock(mu_);
    return screen_;
  }
  int64_t GetScreenHeight() override {
    auto s = PreferredScreenBounds();
    // 0 stands for an unknown screen, so callers should test for it before calculating with the
    // height.
    return s ? s->height : 0;
  }
  void OnResized(std::function<void()> cb) override {
    if (!cb) return;
    std::lock_guard lock(mu_);
    resized_.push_back(std::move(cb));
  }
  void OnMoved(std::function<void()> cb) override {
    if (!cb) return;
    std::lock_guard lock(mu_);
    moved_.push_back(std::move(cb));
  }
  void OnCloseAttempt(std::function<bool()> cb) override {
    std::lock_guard lock(mu_);
    // Holds one callback, unlike the resize and move lists: a later call replaces the earlier one,
    // and an empty function removes it.
    close_ = std::move(cb);
  }
  // True keeps the window open.
  bool HandleCloseAttempt() {
    std::function<bool()> cb;
    {
      std::lock_guard lock(mu_);
      // Copied so that it runs without mu_; the callback may then call Size, Position or other
      // methods that take the lock. With no callback set, the close goes ahead.
      cb = close_;
    }
    return cb ? cb() : false;
  }

  // Main thread only, from here on.
  void Attach(GtkWindow* window) {
    // Filling the cache here lets getters answer with the real window's values before the first
    // poll tick.
    window_ = window;
    RefreshCache();
  }
  GtkWindow* Native() const { return window_; }
  void Detach() { window_ = nullptr; }

  // Declared size, and position when declared non-zero (start and reloads).
  void ApplyDeclaredGeometry() {
    if (!window_) return;
    auto o = InitialOptions();
    gtk_window_resize(window_, static_cast<int>(o.width), static_cast<int>(o.height));
    // One non-zero coordinate is enough: 0,40 moves the window, while 0,0 means no declared
    // position and leaves it where it is.
    if (o.x != 0 || o.y != 0) gtk_window_move(window_, static_cast<int>(o.x), static_cast<int>(o.y));
  }

  // Reads everything from GTK first and takes mu_ only to store the results, so getters on other
  // threads do not wait on GTK calls.
  void RefreshCache() {
    if (!window_) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The GdkWindow is null until the widget is realized; a window never shown counts as not
    // minimised.
    bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    std::optional<ports::Rect> screen;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    // There may be no primary monitor, as under Wayland, so the monitor showing the window is
    // tried next and then the first one. With none at all, the bounds stay nullopt.
    GdkMonitor* mon = gdk_display_get_primary_monitor(display);
    if (!mon && gdk) mon = gdk_display_get_monitor_at_window(display, gdk);
    if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
    if (mon) {
      GdkRectangle r;
      gdk_monitor_get_geometry(mon, &r);
      screen = ports::Rect{0, 0, r.width, r.height};
    }
    std::lock_guard lock(mu_);
    size_ = {w, h};
    pos_ = {x, y};
    minimised_ = minimised;
    screen_ = screen;
  }

  // The change poller's tick: callbacks for changes the program did not make.
  void Poll() {
    RefreshCache();
    std::vector<std::function<void()>> resized, moved;
    bool size_changed = false, pos_changed = false;
    {
      std::lock_guard lock(mu_);
      if (size_ != last_size_) {
        // Updated before the callbacks run, so each difference is reported once. Several changes
        // between two ticks give one callback, which reads the latest values through Size or
        // Position.
        last_size_ = size_;
        size_changed = true;
      }
      if (pos_ != last_pos_) {
        last_pos_ = pos_;
        pos_changed = true;
      }
      // Copies let the callbacks run after mu_ is released, where they may call back into this
      // object or register further callbacks.
      resized = resized_;
      moved = moved_;
    }
    if (size_changed)
      for (auto& cb : resized) cb();
    if (pos_changed)
      for (auto& cb : moved) cb();
  }

 private:
  bool Running() {
    std::lock_guard lock(shared_->mu);
    return shared_->running;
  }
  // The running check drops early calls; window_ is tested again on the main thread because the
  // window may be detached between posting and running. The queued lambda holds a plain this, so
  // the controller must outlive it.
  void Act(std::function<void(GtkWindow*)> op) {
    if (!Running()) return;
    OnMain([this, op = std::move(op)] {
      if (window_) op(window_);
    });
  }

  std::shared_ptr<Shared> shared_;
  GtkWindow* window_ = nullptr;  // main thread only
  // Guards the fields declared after it. It is not recursive and is released before callbacks are
  // called.
  std::mutex mu_;
  ports::MainWindowOptions initial_;
  std::pair<int64_t, int64_t> size_, pos_, last_size_, last_pos_;
  bool minimised_ = false;
  std::optional<ports::Rect> screen_;
  std::vector<std::function<void()>> resized_, moved_;
  std::function<bool()> close_;
};

// A plain list of entries that can be filled from any thread. The tray takes a snapshot when it
// builds its menu, so items added after that do not appear.
class GtkTrayMenu : public ports::TrayMenu {
 public:
  struct Entry {
    std::string label;
    std::function<void()> on_click;
    bool separator = false;
  };
  void AddItem(const std::string& label, std::function<void()> cb) override {
    std::lock_guard lock(mu_);
    entries_.push_back({label, std::move(cb), false});
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    entries_.push_back({"", nullptr, true});
  }
  std::vector<Entry> Snapshot() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The Ayatana indicator: values set before the loop runs wait and are
// applied when it starts; the menu is built once.
class GtkNativeTray {
 public:
  explicit GtkNativeTray(std::filesystem::path icon_dir) : icon_dir_(std::move(icon_dir)) {}
  void SetIcon(std::string_view bytes) {
    // Empty bytes leave the current icon in place.
    if (bytes.empty()) return;
    std::lock_guard lock(mu_);
    icon_.assign(bytes);
    Apply();
  }
  void SetTooltip(const std::string& t) {
    std::lock_guard lock(mu_);
    tooltip_ = t;
    Apply();
  }
  void SetMenu(std::shared_ptr<GtkTrayMenu> m) {
    std::lock_guard lock(mu_);
    menu_ = std::move(m);
    Apply();
  }
  void SetOnClick(std::function<void()> cb) {
    std::lock_guard lock(mu_);
    on_click_ = std::move(cb);
  }
  // Called on the main thread when the loop starts.
  void Ready() {
    std::lock_guard lock(mu_);
    // The indicator is created once; a second call changes nothing. ready_ is set only after
    // indicator_ exists, because Apply passes that pointer on to the library.
    if (used_) return;
    used_ = true;
    indicator_ = app_indicator_new("velk-agent", "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    ready_ = true;
    Apply();
  }
  void Quit() {
    std::lock_guard lock(mu_);
    if (quit_ || !indicator_) return;
    // Stops later setters from reaching the indicator, which is then hidden by turning it passive.
    quit_ = true;
    AppIndicator* ind = indicator_;
    OnMain([ind] { app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE); });
  }

 private:
  // Under mu_; the library is reached on the main thread.
  void Apply() {
    // On the main thread OnMain runs its function at once, with mu_ still held. The lambdas below
    // therefore use only captured copies and must not call the tray's own methods.
    if (!ready_ || quit_) return;
    AppIndicator* ind = indicator_;
    if (!icon_.empty()) {
      std::filesystem::path path = icon_dir_ / "velk-agent-tray.png";
      if (WriteIcon(path, icon_)) {
        OnMain([ind, p = path.string()] { app_indicator_set_icon_full(ind, p.c_str(), "VELK Agent"); });
      }
      // Clearing the bytes keeps a later tooltip or menu change from writing the file again. They
      // are dropped after a failed write as well, so that icon is not retried.
      icon_.clear();
    }
    // An empty tooltip is skipped, so setting one leaves the earlier title showing.
    if (!tooltip_.empty()) OnMain([ind, t = tooltip_] { app_indicator_set_title(ind, t.c_str()); });
    if (menu_ && !menu_applied_) {
      // Set before the menu is posted, so a further Apply cannot build a second one. A menu passed
      // to SetMenu after this point is stored but not shown.
      menu_applied_ = true;
      auto entries = menu_->Snapshot();
      OnMain([ind, entries] {
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* first = nullptr;
        for (const auto& e : entries) {
          if (e.separator) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
          }
          GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
          if (!first) first = item;
          if (e.on_click) {
            // Owned by the signal closure, whose destroy callback deletes it when the item is
            // disposed of. The handler copies the function first, so the detached thread does not
            // depend on the item's lifetime.
            auto* cb = new std::function<void()>(e.on_click);
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                  // Menu actions may wait (dialogs, window settling): off the UI thread.
                  auto f = *static_cast<std::function<void()>*>(p);
                  if (auto r = utils::StartDetached("tray-action", f); !r) Log("[Tray] " + r.error().What());
                }),
                cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
          }
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(ind, GTK_MENU(menu));
        // Hosts open the menu on a click; a middle click runs the first entry.
        if (first) app_indicator_set_secondary_activate_target(ind, first);
      });
    }
  }

  const std::filesystem::path icon_dir_;
  std::mutex mu_;
  std::string icon_, tooltip_;
  std::shared_ptr<GtkTrayMenu> menu_;
  std::function<void()> on_click_;
  AppIndicator* indicator_ = nullptr;
  bool ready_ = false, used_ = false, menu_applied_ = false, quit_ = false;
};

// A thin handle: each tray made by NewSystemTray drives the same native indicator.
class GtkSystemTray : public ports::SystemTray {
 public:
  explicit GtkSystemTray(std::shared_ptr<GtkNativeTray> native) : native_(std::move(native)) {}
  void OnClick(std::function<void()> cb) override { native_->SetOnClick(std::move(cb)); }
  void SetIcon(std::string_view bytes) override { native_->SetIcon(bytes); }
  void SetMenu(std::shared_ptr<ports::TrayMenu> menu) override {
    // Only menus made by NewTrayMenu carry entries the native tray can read; null or another
    // implementation is ignored.
    if (auto m = std::dynamic_pointer_cast<GtkTrayMenu>(menu)) native_->SetMenu(std::move(m));
  }
  void SetTooltip(const std::string& text) override { native_->SetTooltip(text); }

 private:
  std::shared_ptr<GtkNativeTray> native_;
};

// One object behind the runtime ports, so they share the window, the tray and the running flag.
// GTK work that starts here goes through the loop's thread; slow callbacks go to detached threads.
class GtkShell : public ports::LifecycleRuntime,
                 public ports::TrayRuntime,
                 public ports::EventEmitter,
                 public ports::DialogNotifier,
                 public ports::AppMenuRuntime,
                 public ports::WindowFactory,
                 public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(const DesktopRuntimeOptions& options)
      : shared_(std::make_shared<Shared>()),
        controller_(std::make_shared<GtkWindowController>(shared_)),
        tray_(std::make_shared<GtkNativeTray>(options.data_dir / "tray")) {
    shared_->options = options;
    // Declared up front so that Run has usable options even if NewMainWindow is never called.
    ports::MainWindowOptions defaults;
    defaults.title = "VELK Agent";
    defaults.url = "/";
    defaults.dev_tools_enabled = true;
    defaults.width = 1024;
    defaults.height = 768;
    controller_->SetInitialOptions(defaults);
  }

  // LifecycleRuntime
  void OnFrontendReady(std::function<void()> cb) override {
    if (!cb) return;
    std::lock_guard lock(shared_->mu);
    shared_->ready_cbs.push_back(std::move(cb));
  }
  // Later starts hand their deep links over through /api/deeplink; the
  // callbacks are kept for a shell that delivers launch URLs itself.
  void OnLaunchedWithURL(std::function<void(const std::string&)> cb) override {
    if (!cb) return;
    std::lock_guard lock(shared_->mu);
    shared_->url_cbs.push_back(std::move(cb));
  }
  utils::Result<void> Run() override;

  // TrayRuntime
  std::shared_ptr<ports::SystemTray> NewSystemTray() override { return std::make_shared<GtkSystemTray>(tray_); }
  std::shared_ptr<ports::TrayMenu> NewTrayMenu() override { return std::make_shared<GtkTrayMenu>(); }
  void Quit() override;

  // EventEmitter
  void Emit(const std::string& name, const utils::Json& payload) override;

  // DialogNotifier
  void Error(const std::string& title, const std::string& message) override {
    ShowDialog(GTK_MESSAGE_ERROR, title, message);
  }
  void Info(const std::string& title, const std::string& message) override {
    ShowDialog(GTK_MESSAGE_INFO, title, message);
  }

  // AppMenuRuntime: no application menu on this desktop.
  void SetupAppMenu(std::function<void()>) override {}

  // WindowFactory
  std::shared_ptr<ports::ManagedWindow> NewMainWindow(const ports::MainWindowOptions& options) override {
    // Fills in an empty title and non-positive sizes, as GTK needs a real size. Repeated calls
    // return the same controller with new declared options; they do not create a second window.
    ports::MainWindowOptions o = options;
    if (o.title.empty()) o.title = "VELK Agent";
    if (o.width <= 0) o.width = 1024;
    if (o.height <= 0) o.height = 768;
    controller_->SetInitialOptions(o);
    return controller_;
  }
  std::optional<ports::Rect> PrimaryScreenBounds() override {
    // Before the window is attached the cache holds no screen, so callers have to handle nullopt
    // during startup.
    if (!Running()) return std::nullopt;
    return controller_->PreferredScreenBounds();
  }

 private:
  bool Running() {
    std::lock_guard lock(shared_->mu);
    return shared_->running;
  }
  void ShowDialog(GtkMessageType type, const std::string& title, const std::string& message);
  void OnScriptMessage(WebKitJavascriptResult* result);
  void EmitFrontendReady();
  std::string PageURL() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<GtkWindowController> controller_;
  std::shared_ptr<GtkNativeTray> tray_;
  WebKitWebView* view_ = nullptr;  // main thread only
  // Set in Run before the page is loaded, since both the message check and the navigation policy
  // compare against it.
  std::string ui_origin_;
  WindowEventQueue window_events_;
};

std::string GtkShell::PageURL() const {
  std::string base = shared_->options.ui_url;
  std::string url = controller_->InitialOptions().url;
  if (url.find("://") != std::string::npos) return url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (url.empty() || url.front() != '/') url = "/" + url;
  return base + url;
}

// Events sent while no loop runs are dropped. Name and payload are embedded as JSON literals, so
// quotes in them cannot end the script early; Emit("ping", null) becomes a call with
// ("ping",null). The leading && makes the script do nothing on a page without the bridge.
void GtkShell::Emit(const std::string& name, const utils::Json& payload) {
  if (!Running()) return;
  std::string script =
      "window.__velkDispatch && window.__velkDispatch(" + Dump(utils::Json(name)) + "," + Dump(payload) + ");";
  // A drain is posted only when Push returns true. It evaluates everything that Take hands over,
  // so one trip to the main thread can deliver several events.
  if (!window_events_.Push(name, std::move(script))) return;
  OnMain([this] {
    for (const auto& s : window_events_.Take())
      if (view_) webkit_web_view_evaluate_javascript(view_, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Blocks the calling thread until the user closes the dialog, which is why the lambda can capture
// by reference. Without a running loop nothing would end that wait, so the text goes to the log.
void GtkShell::ShowDialog(GtkMessageType type, const std::string& title, const std::string& message) {
  if (!Running()) {
    Log("[Dialog] " + title + ": " + message);
    return;
  }
  OnMainAndWait([&] {
    GtkWidget* d =
        gtk_message_dialog_new(controller_->Native(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  });
}

void GtkShell::EmitFrontendReady() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lock(shared_->mu);
    // The list is copied, not emptied, so a page that reloads and announces itself again runs the
    // callbacks again.
    cbs = shared_->ready_cbs;
  }
  // The hook touches the database and the hub: off the UI thread.
  auto started = utils::StartDetached("frontend-ready", [cbs] {
    for (const auto& cb : cbs) cb();
  });
  if (!started) Log("[Shell] page loaded, not announced: " + started.error().What());
}

void GtkShell::OnScriptMessage(WebKitJavascriptResult* result) {
  // Only our own page may talk to the program.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || Origin(uri) != ui_origin_) return;
  // Expects the JSON string that the bridge's emit posts, such as
  // {"name":"window:drag","payload":null}. Only the name is used, and names other than the two
  // below are ignored.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // Parsing with exceptions off yields a discarded value for bad input, so nothing is thrown
  // through WebKit's C signal code. The text is GLib memory and can be freed once parsed.
  utils::Json parsed = utils::Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  const utils::Json* msg = &parsed;
  // contains must come before the lookup: operator[] on a const JSON object requires the key to
  // exist.
  if (parsed.is_discarded() || !msg->is_object() || !msg->contains("name") || !(*msg)["name"].is_string()) return;
  const std::string name = (*msg)["name"].get<std::string>();
  if (name == "frontend-ready") {
    EmitFrontendReady();
  } else if (name == "window:drag") {
    GtkWindow* w = controller_->Native();
    if (!w) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // The press was delivered to the page, so there is no GDK event to take coordinates from; the
    // pointer is asked for its position in root coordinates instead. Button 1 is GDK's left
    // button, which the script sees as button 0.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  }
}

void GtkShell::Quit() {
  // Must come before the close callback is asked below, since that callback's answer depends on
  // the program being marked as quitting.
  if (shared_->options.mark_quitting) shared_->options.mark_quitting();
  tray_->Quit();
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->running) {
      // Before the loop: Run returns at once.
      shared_->quit_requested = true;
      return;
    }
  }
  OnMain([this] {
    // A quit asks like a close does; once quitting, the answer lets it go.
    if (controller_->HandleCloseAttempt()) return;
    gtk_main_quit();
  });
}

// Has to be called on the thread that initialised GTK. It returns after the loop has ended, the
// window is gone and on_shutdown has run.
utils::Result<void> GtkShell::Run() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->quit_requested) {
      if (shared_->options.on_shutdown) shared_->options.on_shutdown();
      return {};
    }
  }
  const auto options = controller_->InitialOptions();
  const auto& opts = shared_->options;

  const std::filesystem::path web_data = opts.data_dir / "webview";
  // Explicit directories under data_dir keep the page's stored data and cache in the program's own
  // folder across runs. The temporary paths live until this call returns.
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (web_data / "data").c_str(), "base-cache-directory",
                                      (web_data / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference, so ours is released here; the same goes for the script,
  // context and content manager below.
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so the page's scripts find window.velk already defined, and in the
  // top frame only.
  WebKitUserScript* script = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // name "velk" must match in the signal detail, the registration and the bridge's
  // messageHandlers.velk.
  g_signal_connect(content, "script-message-received::velk",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                     static_cast<GtkShell*>(self)->OnScriptMessage(r);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "velk");

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA bg{250 / 255.0, 250 / 255.0, 250 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &bg);
  // Returning TRUE marks the event as handled, which suppresses WebKit's context menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // The window shows only the UI: other pages open in the user's browser.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     // Response decisions are a different type, so they must leave before the
                     // navigation cast below; FALSE hands them to WebKit's default.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     std::string target = uri ? uri : "";
                     // Only navigation inside the window is let through. A request for a new
                     // window is refused even for the UI's own origin and goes to the browser.
                     // about:blank needs its own test because Origin returns an empty string for
                     // it.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         (Origin(target) == shell->ui_origin_ || target == "about:blank"))
                       return FALSE;
                     webkit_policy_decision_ignore(d);
                     // Opening the browser takes a user gesture, so a script or redirect that
                     // navigates away by itself is just ignored.
                     if (webkit_navigation_action_is_user_gesture(action) && g_host && g_host->open_url)
                       g_host->open_url(target);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(self)->controller_->ApplyDeclaredGeometry();
                   }),
                   this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width), static_cast<int>(options.height));
  gtk_window_set_decorated(GTK_WINDOW(window), !options.frameless);
  if (options.x != 0 || options.y != 0)
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(options.x), static_cast<int>(options.y));
  else
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     // TRUE stops GTK from destroying the window; FALSE lets its default handler
                     // do so, which leads to the destroy handler below.
                     return static_cast<GtkShell*>(self)->controller_->HandleCloseAttempt() ? TRUE : FALSE;
                   }),
                   this);
  // Destroyed by someone else while the loop runs: the loop ends too.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     // Run detaches the window before destroying it, so its own teardown stops
                     // here and does not call gtk_main_quit after the loop has ended.
                     if (!shell->controller_->Native()) return;
                     shell->controller_->Detach();
                     shell->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  // The view is shown now, so showing the window later, here or through Show, is enough to reveal
  // the page.
  gtk_widget_show(GTK_WIDGET(view_));
  // Attached before running is set: an operation accepted by the running check then has a window
  // to act on.
  controller_->Attach(GTK_WINDOW(window));
  ui_origin_ = Origin(PageURL());
  {
    std::lock_guard lock(shared_->mu);
    shared_->running = true;
  }
  // Polls twice a second for as long as the loop runs. After Detach, RefreshCache returns without
  // touching GTK.
  g_timeout_add(
      500,
      +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->controller_->Poll();
        return G_SOURCE_CONTINUE;
      },
      this);
  tray_->Ready();
  webkit_web_view_load_uri(view_, PageURL().c_str());
  // A hidden start still loads the page and runs the loop; the window appears when Show is called.
  if (!options.hidden) gtk_widget_show(window);

  gtk_main();

  {
    std::lock_guard lock(shared_->mu);
    // Cleared before teardown so that new operations are dropped instead of being queued for a
    // loop that no longer turns.
    shared_->running = false;
  }
  // Null when the destroy handler has already detached the window, in which case there is nothing
  // left to destroy.
  if (GtkWindow* w = controller_->Native()) {
    controller_->Detach();
    view_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(w));
  }
  if (opts.on_shutdown) opts.on_shutdown();
  return {};
}

}  // namespace

// C linkage keeps the symbol name unmangled. Returns false, with out untouched, when GTK cannot be
// initialised, for example without a display. The options are copied into the shell, but host is
// kept as a pointer.
extern "C" __attribute__((visibility("default"))) bool velk_new_gtk_shell(const GtkShellHost* host,
                                                                          const DesktopRuntimeOptions* options,
                                                                          DesktopPorts* out) {
  g_host = host;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  auto shell = std::make_shared<GtkShell>(*options);
  DesktopPorts& p = *out;
  // The ports share ownership of one shell, so it lives until the last of them is released.
  p.events = shell;
  p.dialogs = shell;
  p.tray = shell;
  p.menu = shell;
  p.windows = shell;
  p.lifecycle = shell;
  p.headless = false;
  return true;
}

}  // namespace desktop
