// The window shell on GTK3 and WebKitGTK 4.1: the main and quick windows, the tray indicator
// (Ayatana AppIndicator), the clipboard, the folder chooser and the X11 key grab. Everything
// GTK is touched on the UI thread (the thread that called Init); calls from other threads are
// queued to it with g_main_context_invoke and waited for.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/layout.h"
#include "desktop/shell.h"

// The tray and window icon as PNG bytes linked into the program. The second symbol marks the end,
// so the length is the difference of the two addresses.
extern "C" const unsigned char velmora_desktop_icon_png[];
extern "C" const unsigned char velmora_desktop_icon_png_end[];

namespace velmora::desktop {
namespace {

// One call handed from another thread to the UI thread. Both sides hold it through a shared_ptr,
// so it outlives whichever side finishes first; done is read and written under mu.
struct Pending {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean runPending(gpointer data) {
  // The source's data is a shared_ptr on the heap. It is copied and its holder deleted here, and
  // the copy keeps the call alive while fn runs.
  auto* sp = static_cast<std::shared_ptr<Pending>*>(data);
  auto p = *sp;
  delete sp;
  p->fn();
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->done = true;
  }
  p->cv.notify_all();
  return G_SOURCE_REMOVE;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class GtkShell final : public Shell {
 public:
  ~GtkShell() override = default;

  bool Init(std::string* why) override {
    // onUI compares against this id, so Init has to run on the thread that later calls Create and
    // Run.
    ui_ = std::this_thread::get_id();
    // Unlike gtk_init, this returns false when there is no display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) {
      if (why) *why = "无法连接图形显示";
      return false;
    }
    return true;
  }

  std::string WebViewVersion() override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

  Rect PrimaryWorkArea() override {
    Rect r;
    onUI([&] { r = primaryArea(); });
    return r;
  }

  // The order matters: the builders read opts_, the tray needs the folder that loadIcon prepares,
  // and the quick view is tied to the main view, which must exist by then.
  void Create(const ShellOptions& opts, ShellEvents events) override {
    opts_ = opts;
    ev_ = std::move(events);
    loadIcon();
    WebKitWebContext* ctx = webContext();
    buildMain(ctx);
    buildQuick(ctx);
    buildTray();
  }

  void Run() override {
    running_.store(true);
    // Queued rather than called, so that started runs inside the loop, when calls from other
    // threads are already being served.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          if (s->ev_.started) s->ev_.started();
          return G_SOURCE_REMOVE;
        },
        this);
    // A Quit that came before this point keeps the loop from starting at all; one that comes later
    // is caught by its queued call.
    if (!quitAsked_.load()) gtk_main();
    running_.store(false);
  }

  void Quit() override {
    quitAsked_.store(true);
    // Queued: runs once the loop turns, also when Run has not started it yet.
    g_idle_add(
        [](gpointer) -> gboolean {
          // gtk_main_quit is only valid inside gtk_main, hence the level check.
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  void ShowMain() override {
    onUI([this] {
      // main_ is null before Create and again once the window has been destroyed.
      if (!main_) return;
      GdkWindow* gw = gtk_widget_get_window(main_);
      // Comes first because clampMain leaves an iconified window alone.
      if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) gtk_window_deiconify(GTK_WINDOW(main_));
      // Clamped before showing, so that the window does not appear outside the screen, and again
      // afterwards: a window not yet realized has no GdkWindow and is measured against the primary
      // monitor, while the second pass uses the monitor it is on.
      clampMain();
      gtk_widget_show_all(main_);
      clampMain();
      gtk_window_present(GTK_WINDOW(main_));
    });
  }

  void HideQuick() override {
    onUI([this] {
      if (quick_) gtk_widget_hide(quick_);
    });
  }

  void ToggleQuick() override {
    onUI([this] {
      if (!quick_) return;
      if (gtk_widget_get_visible(quick_)) {
        gtk_widget_hide(quick_);
        return;
      }
      centreQuick();
      // Forgets the focus of the last showing; otherwise a focus-out could hide a window that has
      // not had the focus this time.
      quickFocused_ = false;
      gtk_widget_show_all(quick_);
      centreQuick();
      gtk_window_present(GTK_WINDOW(quick_));
    });
  }

  std::string CopyText(const std::string& text) override {
    // Starts as the failure text, so that a call which onUI drops is reported as an error; the
    // function clears it on success. CopyImage, PickDirectory and GrabKey use the same pattern.
    std::string err = "桌面界面未运行";
    onUI([&] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      // Asks the clipboard manager to keep the contents, so that they can outlast this program.
      gtk_clipboard_store(cb);
      err.clear();
    });
    return err;
  }

  std::string CopyImage(const std::string& path) override {
    std::string err = "桌面界面未运行";
    onUI([&] {
      GError* gerr = nullptr;
      GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &gerr);
      if (!pb) {
        // The message is copied into err before the GError that owns it is freed.
        err = gerr ? gerr->message : "无法读取图片";
        if (gerr) g_error_free(gerr);
        return;
      }
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_image(cb, pb);
      gtk_clipboard_store(cb);
      // The clipboard holds its own reference to the picture; this drops ours.
      g_object_unref(pb);
      err.clear();
    });
    return err;
  }

  PickResult PickDirectory(const std::string& title) override {
    PickResult r;
    r.error = "桌面界面未运行";
    onUI([&] {
      r.error.clear();
      GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dlg), TRUE);
      gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
      // Runs a nested main loop, so the UI keeps working and other queued calls are served while
      // the caller waits for the user's choice.
      if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        // A choice without a local file name leaves path empty, with neither an error nor
        // cancelled set.
        if (name) {
          r.path = name;
          g_free(name);
        }
      } else {
        r.cancelled = true;
      }
      gtk_widget_destroy(dlg);
    });
    return r;
  }

  bool GrabAvailable() override {
    bool x11 = false;
    onUI([&] { x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default()); });
    return x11;
  }

  std::string GrabKey(unsigned mods, const std::string& keysym) override {
    std::string err = "桌面界面未运行";
    onUI([&] { err = grabLocked(mods, keysym); });
    return err;
  }

  void UngrabKey() override {
    onUI([this] { ungrabLocked(); });
  }

 private:
  // Runs fn on the UI thread and waits for it. On the UI thread itself it runs at once; when the
  // loop is not running (not yet, or no longer) from another thread, fn is dropped.
  void onUI(const std::function<void()>& fn) {
    // Must not be queued on the UI thread: it would wait for a call that only it can run.
    if (std::this_thread::get_id() == ui_) {
      fn();
      return;
    }
    if (!running_.load()) return;
    auto p = std::make_shared<Pending>();
    // Callers capture their locals by reference, which is why this thread blocks until fn has run
    // or is certain not to.
    p->fn = fn;
    // Always queued (never run here), even in the instant before the loop owns the context.
    g_idle_add_full(G_PRIORITY_DEFAULT, runPending, new std::shared_ptr<Pending>(p), nullptr);
    std::unique_lock<std::mutex> lock(p->mu);
    while (!p->done) {
      // A loop that ends with the call still queued never runs it.
      if (p->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return p->done; })) break;
      // Checked about every 100 ms, so a caller is released soon after the loop ends even though
      // nothing notifies it.
      if (!running_.load()) {
        // The queued call still refers to fn: let it run nowhere but keep it alive.
        p->fn = [] {};
        return;
      }
    }
  }

  void log(const std::string& line) {
    if (ev_.log) ev_.log(line);
  }

  static Rect toRect(const GdkRectangle& g) { return {g.x, g.y, g.width, g.height}; }

  Rect primaryArea() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return {};
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Some displays name no primary monitor; the first one is taken then. With no monitor at all
    // the result is an empty Rect, and callers test its width and height before using it.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return {};
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    return toRect(wa);
  }

  Rect areaOf(GtkWidget* w) {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
    GdkMonitor* m = (d && gw) ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    // A window that is not realized has no GdkWindow, so the primary monitor stands in.
    if (!m) return primaryArea();
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    return toRect(wa);
  }

  void applyMinSize(GtkWidget* w, int mw, int mh) {
    GdkGeometry g{};
    g.min_width = mw;
    g.min_height = mh;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  // Keeps the main window inside the work area of its screen (explicit positions are a wish on
  // window systems that place windows themselves).
  void clampMain() {
    if (!main_) return;
    GdkWindow* gw = gtk_widget_get_window(main_);
    if (gw) {
      auto st = gdk_window_get_state(gw);
      // The window manager sets the geometry in these states; moving or resizing would fight it.
      if (st & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) return;
    }
    Rect wa = areaOf(main_);
    if (wa.w <= 0 || wa.h <= 0) return;
    MainWindowLayout l = ComputeMainWindowLayout(wa);
    // The minimum depends on the work area and can change with the monitor. It is updated before
    // the resize below, because GTK holds a resize to the minimum in force.
    if (l.minW != minW_ || l.minH != minH_) {
      minW_ = l.minW;
      minH_ = l.minH;
      applyMinSize(main_, minW_, minH_);
    }
    Rect win;
    gtk_window_get_position(GTK_WINDOW(main_), &win.x, &win.y);
    gtk_window_get_size(GTK_WINDOW(main_), &win.w, &win.h);
    if (win.w <= 0 || win.h <= 0) return;
    ClampResult c = ClampWindowRectToWorkArea(win, wa, minW_, minH_);
    // Skips the move and resize when the window already fits.
    if (!c.changed) return;
    gtk_window_move(GTK_WINDOW(main_), c.rect.x, c.rect.y);
    gtk_window_resize(GTK_WINDOW(main_), c.rect.w, c.rect.h);
  }

  void centreQuick() {
    Rect wa = primaryArea();
    int w = 580, h = 280;
    if (wa.w > 0 && wa.h > 0) {
      // Centres within the work area: for one of 1920 by 1040 at 0,0 the offsets are (1920-580)/2
      // = 670 and (1040-280)/2 = 380. The max keeps the window at the area's top left corner when
      // the area is smaller than the window.
      gtk_window_move(GTK_WINDOW(quick_), wa.x + std::max(0, (wa.w - w) / 2), wa.y + std::max(0, (wa.h - h) / 2));
    } else {
      gtk_window_set_position(GTK_WINDOW(quick_), GTK_WIN_POS_CENTER);
    }
  }

  void loadIcon() {
    size_t n = static_cast<size_t>(velmora_desktop_icon_png_end - velmora_desktop_icon_png);
    // No destroy function is given, since the bytes are static and must not be freed.
    GInputStream* in = g_memory_input_stream_new_from_data(velmora_desktop_icon_png, static_cast<gssize>(n), nullptr);
    icon_ = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    // An icon that cannot be decoded is skipped; the windows then get no default icon from here.
    if (icon_) gtk_window_set_default_icon(icon_);
    // The indicator takes icons by name from a folder.
    std::string dir = opts_.dataDir + "/icons";
    g_mkdir_with_parents(dir.c_str(), 0755);
    // Turns the folder into an absolute path, or leaves it as given if that fails. realpath
    // allocates with malloc, hence free and not g_free.
    if (char* real = realpath(dir.c_str(), nullptr)) {
      dir = real;
      free(real);
    }
    iconDir_ = dir;
    std::string file = dir + "/velmora-tray.png";
    // Written anew on each start, so the file follows the icon built into the program.
    g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(velmora_desktop_icon_png), static_cast<gssize>(n),
                        nullptr);
  }

  WebKitWebContext* webContext() {
    std::string base = opts_.dataDir + "/webview";
    // The null ends the property list. The joined strings are temporaries that live until the call
    // returns.
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    // The context keeps its own reference to the data manager.
    g_object_unref(dm);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return ctx;
  }

  // With `related`, the new view shares that view's web process (one process serves both pages).
  GtkWidget* newView(WebKitWebContext* ctx, GtkWidget* related = nullptr) {
    // A related view takes its context from the other view, so ctx is not used in that case.
    GtkWidget* v = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr))
                           : webkit_web_view_new_with_context(ctx);
    g_signal_connect(v, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(v, "load-failed", G_CALLBACK(onLoadFailed), this);
    WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v));
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    return v;
  }

  void buildMain(WebKitWebContext* ctx) {
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_), opts_.appName.c_str());
    gtk_window_set_default_size(GTK_WINDOW(main_), opts_.mainRect.w, opts_.mainRect.h);
    minW_ = opts_.mainMinW;
    minH_ = opts_.mainMinH;
    applyMinSize(main_, minW_, minH_);
    if (opts_.mainCentred) gtk_window_set_position(GTK_WINDOW(main_), GTK_WIN_POS_CENTER);
    else gtk_window_move(GTK_WINDOW(main_), opts_.mainRect.x, opts_.mainRect.y);
    mainView_ = newView(ctx);
    // GdkRGBA takes parts from 0 to 1, so the byte values are divided: 246/255 is about 0.965. The
    // colour shows until the page paints its own.
    GdkRGBA bg{246 / 255.0, 243 / 255.0, 236 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(mainView_), &bg);
    g_signal_connect(mainView_, "load-changed", G_CALLBACK(onMainLoadChanged), this);
    gtk_container_add(GTK_CONTAINER(main_), mainView_);
    g_signal_connect(main_, "delete-event", G_CALLBACK(onMainDelete), this);
    g_signal_connect(main_, "destroy", G_CALLBACK(onMainDestroy), this);
    // Loaded last, so that the handlers above already see the first navigation and its end.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(mainView_), opts_.mainURL.c_str());
  }

  void buildQuick(WebKitWebContext* ctx) {
    quick_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(quick_), opts_.quickTitle.c_str());
    gtk_window_set_default_size(GTK_WINDOW(quick_), 580, 280);
    // Fixed by its hints: a non-resizable GTK window would take the web view's natural size.
    GdkGeometry fixed{};
    // Equal minimum and maximum pin the size at 580 by 280, the same numbers centreQuick uses;
    // change them together.
    fixed.min_width = fixed.max_width = 580;
    fixed.min_height = fixed.max_height = 280;
    gtk_window_set_geometry_hints(GTK_WINDOW(quick_), nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_decorated(GTK_WINDOW(quick_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(quick_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(quick_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(quick_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(quick_), GDK_WINDOW_TYPE_HINT_UTILITY);
    quickView_ = newView(ctx, mainView_);
    gtk_container_add(GTK_CONTAINER(quick_), quickView_);
    // Closing only hides the window, so quick_ stays valid and the page stays loaded for the next
    // toggle.
    g_signal_connect(quick_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(quick_, "key-press-event", G_CALLBACK(onQuickKey), this);
    g_signal_connect(quick_, "focus-in-event", G_CALLBACK(onQuickFocusIn), this);
    g_signal_connect(quick_, "focus-out-event", G_CALLBACK(onQuickFocusOut), this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(quickView_), opts_.quickURL.c_str());
  }

  // The callbacks are lambdas without captures, which convert to plain function pointers; the
  // shell reaches them as the signal's data.
  GtkWidget* menuItem(GtkWidget* menu, const char* label, void (*cb)(GtkMenuItem*, gpointer)) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(cb), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  void buildTray() {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = menuItem(menu, "打开主工作台", [](GtkMenuItem*, gpointer s) {
      auto* self = static_cast<GtkShell*>(s);
      if (self->ev_.trayShowMain) self->ev_.trayShowMain();
    });
    menuItem(menu, "唤起快门窗", [](GtkMenuItem*, gpointer s) {
      auto* self = static_cast<GtkShell*>(s);
      if (self->ev_.trayToggleQuick) self->ev_.trayToggleQuick();
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    menuItem(menu, "退出", [](GtkMenuItem*, gpointer s) {
      auto* self = static_cast<GtkShell*>(s);
      if (self->ev_.trayQuit) self->ev_.trayQuit();
    });
    // GTK3 widgets start hidden, so the items would be missing from the menu without this.
    gtk_widget_show_all(menu);
    // The indicator's stand-in tray icon (used where no indicator host runs) looks its folder
    // up in the icon theme's search path and reads past the end when it is missing: add it.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconDir_.c_str());
    tray_ = app_indicator_new("velmora-client", "velmora-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(tray_, iconDir_.c_str());
    app_indicator_set_icon_full(tray_, "velmora-tray", opts_.appName.c_str());
    app_indicator_set_title(tray_, opts_.appName.c_str());
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // Indicators open their menu on a click; the middle click shows the main window.
    app_indicator_set_secondary_activate_target(tray_, show);
    // A new indicator is passive, which hosts do not display; it is made active once its icon and
    // menu are set.
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // The web views show the workbench's own origin only; links elsewhere open in the browser.
  bool allowed(const std::string& uri) const {
    // The added slash matters: with a bare prefix test an origin ending in port 80 would also
    // match port 8080 on the same host.
    if (uri == opts_.origin || startsWith(uri, opts_.origin + "/")) return true;
    return startsWith(uri, "about:") || startsWith(uri, "blob:") || startsWith(uri, "data:");
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer s) {
    auto* self = static_cast<GtkShell*>(s);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // FALSE leaves other decisions, such as those on responses, to WebKit's default.
      return FALSE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
    std::string uri = u ? u : "";
    // Only navigation within a view can be let through here. A request for a new window is dropped
    // even for the own origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->allowed(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    bool web = startsWith(uri, "http://") || startsWith(uri, "https://");
    bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(action);
    // A clicked link to another site is ignored in the view and handed to openExternal; the same
    // navigation started by a script without a user gesture is just dropped.
    if (web && asked && !self->allowed(uri) && self->ev_.openExternal) self->ev_.openExternal(uri);
    return TRUE;
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* err, gpointer s) {
    // Only the error: the address carries no secret, but it says nothing the message does not.
    if (err) static_cast<GtkShell*>(s)->log(std::string("velmora: 页面加载失败：") + err->message);
    // FALSE lets WebKit go on with its default handling, which shows an error page.
    return FALSE;
  }

  static void onMainLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer s) {
    auto* self = static_cast<GtkShell*>(s);
    // The signal comes for every load, so loaded_ limits mainLoaded to the first finish and a
    // reload does not repeat it. WebKit reports a finish after a failed load too.
    if (ev != WEBKIT_LOAD_FINISHED || self->loaded_) return;
    self->loaded_ = true;
    if (self->ev_.mainLoaded) self->ev_.mainLoaded();
  }

  static gboolean onMainDelete(GtkWidget* w, GdkEvent*, gpointer s) {
    auto* self = static_cast<GtkShell*>(s);
    if (self->ev_.mainMayClose && !self->ev_.mainMayClose()) {
      gtk_widget_hide(w);
      // TRUE stops GTK's default, which would destroy the window. With FALSE the window goes and
      // onMainDestroy follows.
      return TRUE;
    }
    return FALSE;
  }

  static void onMainDestroy(GtkWidget*, gpointer s) {
    auto* self = static_cast<GtkShell*>(s);
    // The widgets are gone now; the null pointer makes ShowMain and clampMain return early.
    self->main_ = nullptr;
    self->mainView_ = nullptr;
  }

  static gboolean onQuickKey(GtkWidget* w, GdkEventKey* e, gpointer) {
    // This handler runs before the window passes the key on to the web view, so Escape hides the
    // window whatever the page does with that key.
    if (e->keyval == GDK_KEY_Escape) {
      gtk_widget_hide(w);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean onQuickFocusIn(GtkWidget*, GdkEvent*, gpointer s) {
    static_cast<GtkShell*>(s)->quickFocused_ = true;
    return FALSE;
  }

  static gboolean onQuickFocusOut(GtkWidget*, GdkEvent*, gpointer s) {
    // Only a focus it really had: a window shown without focus stays until toggled. A key grab
    // (the hotkey itself) takes the focus away for a moment; the window hides only when the
    // focus has not come back shortly after.
    if (!static_cast<GtkShell*>(s)->quickFocused_) return FALSE;
    g_timeout_add(
        250,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<GtkShell*>(p);
          // Looks at the state after 250 ms, not at the event: if the focus returned after 100 ms
          // the window is active again and stays.
          if (self->quick_ && gtk_widget_get_visible(self->quick_) && !gtk_window_is_active(GTK_WINDOW(self->quick_))) {
            gtk_widget_hide(self->quick_);
          }
          return G_SOURCE_REMOVE;
        },
        s);
    return FALSE;
  }

  // --- the key grab -------------------------------------------------------------------------
  static constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  std::string grabLocked(unsigned mods, const std::string& keysym) {
    // Only one key is grabbed at a time, and the old one goes first: if the new grab fails, none
    // is left.
    ungrabLocked();
    GdkDisplay* gd = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(gd)) return "当前桌面不支持全局快捷键（需要 X11）";
    Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
    KeySym sym = XStringToKeysym(keysym.c_str());
    // XKeysymToKeycode gives 0 for a symbol that no key carries, so 0 covers both an unknown name
    // and a missing key.
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) return "键盘上没有这个键";
    unsigned mask = 0;
    // Mod1 for Alt and Mod4 for Super follow the usual X11 modifier mapping.
    if (mods & kModAlt) mask |= Mod1Mask;
    if (mods & kModCtrl) mask |= ControlMask;
    if (mods & kModShift) mask |= ShiftMask;
    if (mods & kModSuper) mask |= Mod4Mask;
    Window root = DefaultRootWindow(dpy);
    // X errors arrive later and, without a trap, GDK's handler would end the program. XSync waits
    // until the server has handled the grabs, so their errors fall inside the trap.
    gdk_x11_display_error_trap_push(gd);
    // A grab matches its modifiers exactly, so each lock state needs its own. Ctrl+Alt is 4+8 =
    // 12; with Caps Lock (2) and Num Lock (16) the four grabs are 12, 14, 28 and 30.
    for (unsigned extra : kIgnored) XGrabKey(dpy, code, mask | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    int err = gdk_x11_display_error_trap_pop(gd);
    if (err != 0) {
      gdk_x11_display_error_trap_push(gd);
      // Some of the four grabs may have succeeded, so all are released; errors for the others are
      // ignored.
      for (unsigned extra : kIgnored) XUngrabKey(dpy, code, mask | extra, root);
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(gd);
      return err == BadAccess ? "该组合键已被其他程序占用" : "X11 错误 " + std::to_string(err);
    }
    // Stored only after success: a grabCode_ other than 0 means that a grab is held, and
    // ungrabLocked needs this same mask.
    grabCode_ = code;
    grabMask_ = mask;
    // The filter is added once and stays through later grabs; while grabCode_ is 0 it passes
    // events on.
    if (!filterAdded_) {
      // Held keys repeat as presses only, so that one long press toggles once.
      XkbSetDetectableAutoRepeat(dpy, True, nullptr);
      gdk_window_add_filter(nullptr, onXEvent, this);
      filterAdded_ = true;
    }
    return {};
  }

  void ungrabLocked() {
    if (grabCode_ == 0) return;
    GdkDisplay* gd = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(gd)) {
      Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
      gdk_x11_display_error_trap_push(gd);
      for (unsigned extra : kIgnored) XUngrabKey(dpy, grabCode_, grabMask_ | extra, DefaultRootWindow(dpy));
      XSync(dpy, False);
      gdk_x11_display_error_trap_pop_ignored(gd);
    }
    grabCode_ = 0;
    grabMask_ = 0;
  }

  static GdkFilterReturn onXEvent(GdkXEvent* xe, GdkEvent*, gpointer s) {
    auto* self = static_cast<GtkShell*>(s);
    auto* ev = static_cast<XEvent*>(xe);
    if ((ev->type != KeyPress && ev->type != KeyRelease) || self->grabCode_ == 0) return GDK_FILTER_CONTINUE;
    if (ev->xkey.keycode != self->grabCode_) return GDK_FILTER_CONTINUE;
    // Tested before the modifiers, because the user may let go of Ctrl or Alt first; held_ would
    // otherwise stay set and block the next press.
    if (ev->type == KeyRelease) {
      self->held_ = false;
      return GDK_FILTER_CONTINUE;
    }
    // Removes the lock bits that the extra grabs let in: with Num Lock on, Ctrl+Alt arrives as 28
    // and becomes 12, equal to grabMask_.
    unsigned state = ev->xkey.state & ~(LockMask | Mod2Mask);
    if (state != self->grabMask_) return GDK_FILTER_CONTINUE;
    // Fires on the first press only. Repeats find held_ set and are swallowed by the return below.
    if (!self->held_ && self->ev_.hotkeyPressed) self->ev_.hotkeyPressed();
    self->held_ = true;
    return GDK_FILTER_REMOVE;
  }

  std::thread::id ui_;
  // True only while Run is in progress; onUI drops calls from other threads when it is false.
  std::atomic<bool> running_{false};
  std::atomic<bool> quitAsked_{false};
  ShellOptions opts_;
  ShellEvents ev_;
  GdkPixbuf* icon_ = nullptr;
  std::string iconDir_;
  GtkWidget* main_ = nullptr;
  GtkWidget* mainView_ = nullptr;
  GtkWidget* quick_ = nullptr;
  GtkWidget* quickView_ = nullptr;
  AppIndicator* tray_ = nullptr;
  bool loaded_ = false;
  bool quickFocused_ = false;
  // The minimum size last given to GTK, kept so that clampMain sets the hints only on a change.
  int minW_ = 0, minH_ = 0;
  unsigned grabCode_ = 0, grabMask_ = 0;
  bool filterAdded_ = false;
  bool held_ = false;
};

}  // namespace
}  // namespace velmora::desktop

// C linkage and default visibility keep the symbol findable by its plain name. A different abi
// number gives null, as the two sides could disagree on the layout of Shell and its structs;
// otherwise the caller receives a new object.
extern "C" __attribute__((visibility("default"))) velmora::desktop::Shell* velmora_desktop_shell_new(int abi) {
  if (abi != velmora::desktop::kShellABI) return nullptr;
  return new velmora::desktop::GtkShell();
}
