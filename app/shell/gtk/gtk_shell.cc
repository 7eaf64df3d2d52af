// GTK 3 + WebKitGTK 4.1 implementation of the shell. Every toolkit object is
// touched on the main thread only; calls from other threads are posted there, and
// queries wait for their answer.
#include "app/shell/gtk/gtk_shell.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/shell/gtk/bridge_script.h"
#include "app/shell/gtk/child_views.h"
#include "app/shell/gtk/clipboard.h"
#include "app/shell/gtk/engine_menu.h"
#include "app/shell/gtk/file_drops.h"
#include "app/shell/gtk/file_chooser.h"
#include "app/shell/gtk/gio_opener.h"
#include "app/shell/gtk/key_order.h"
#include "app/shell/gtk/menu_bar.h"
#include "app/shell/gtk/window_bridges.h"
#include "app/shell/gtk/permissions.h"
#include "app/shell/dropped_files.h"
#include "app/shell/kv_store.h"
#include "app/shell/page_reload.h"
#include "app/shell/window_state.h"
#include "core/fs/read.h"
#include "core/json/output.h"
#include "core/log.h"
#include "core/json/bounded.h"

namespace paperloom_lib::shell::gtk {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::shell";

using paperloom_core::Error;

std::string dump_lossy(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Milliseconds since the process started (the kernel's start time, so dynamic
// loading counts too); for the start-up figures in the log.
long long ms_since_process_start() {
  const std::string content = paperloom_core::files::read_all("/proc/self/stat").value_or("");
  const auto close = content.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<long long>((uptime - static_cast<double>(start_ticks) / ticks) * 1000.0);
}

Status gone(const std::string& label) { return std::unexpected(Error::msg("window " + label + " is gone")); }

// A monitor's bounds in physical pixels: GDK gives them in application pixels,
// each of which is scale-factor device pixels.
Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return Monitor{Position{g.x * s, g.y * s}, g.width * s, g.height * s, static_cast<double>(s)};
}

class Shell;

// One top-level window with its web view.
class MainWindow final : public Window, public std::enable_shared_from_this<MainWindow> {
 public:
  MainWindow(Shell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Status show() override {
    return act([](GtkWindow* w) {
      gtk_widget_show(GTK_WIDGET(w));
      gtk_window_present(w);
    });
  }
  Status hide() override { return act([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
  Status unminimize() override { return act([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  Status minimize() override { return act([](GtkWindow* w) { gtk_window_iconify(w); }); }
  Status set_focus() override { return act([](GtkWindow* w) { gtk_window_present(w); }); }
  Status close() override { return act([](GtkWindow* w) { gtk_window_close(w); }); }
  Status toggle_maximize() override {
    return act([](GtkWindow* w) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    });
  }
  Status set_fullscreen(bool on) override {
    return act([on](GtkWindow* w) {
      if (on) gtk_window_fullscreen(w);
      else gtk_window_unfullscreen(w);
    });
  }
  Status set_title(std::string title) override {
    return act([title = std::move(title)](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
  }
  Status start_dragging() override;
  Status move_to(Position p) override {
    return act([p](GtkWindow* w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
      gtk_window_move(w, p.x / scale, p.y / scale);
    });
  }
  Status set_inner_size(std::int32_t width, std::int32_t height) override {
    return act([width, height](GtkWindow* w) {
      // A window that is not resizable takes its default size as its fixed size.
      gtk_window_set_default_size(w, width, height);
      gtk_window_resize(w, width, height);
    });
  }

  Result<bool> is_focused() const override {
    return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_window_is_active(w)); });
  }
  Result<bool> is_fullscreen() const override {
    return query<bool>([this](GtkWindow*) { return fullscreen_.load(); });
  }
  Result<bool> is_maximized() const override {
    return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_window_is_maximized(w)); });
  }
  Result<bool> is_visible() const override {
    return query<bool>([](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))); });
  }
  Result<Position> outer_position() const override {
    return query<Position>([](GtkWindow* w) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
      return Position{x * scale, y * scale};
    });
  }
  std::optional<Monitor> current_monitor() const override {
    auto r = query<std::optional<Monitor>>([](GtkWindow* w) -> std::optional<Monitor> {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      if (!gw) return std::nullopt;  // never shown: not on any monitor yet
      GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), gw);
      if (!m) return std::nullopt;
      return monitor_of(m);
    });
    return r ? *r : std::nullopt;
  }

  // Main thread only.
  GtkWindow* gtk_window() const { return win_; }
  WebKitWebView* view() const { return view_; }
  void attach(GtkWindow* win, WebKitWebView* view) {
    win_ = win;
    view_ = view;
  }
  void detach() {
    win_ = nullptr;
    view_ = nullptr;
  }
  WindowRole role = WindowRole::Main;
  PageReloadPacer reload_pacer;  // main thread only
  std::string first_url;         // the page it was built with
  bool accept_first_mouse = false;
  // The script of its first load, taken out once that load has finished.
  WebKitUserScript* first_load_script = nullptr;
  std::atomic<bool> fullscreen_{false};
  int last_width = 0, last_height = 0;
  int last_x = 0, last_y = 0;

 private:
  template <class F>
  Status act(F f);
  template <class R, class F>
  Result<R> query(F f) const;

  Shell* shell_;
  std::string label_;
  GtkWindow* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

struct MainJob {
  std::function<void()> job;
};

gboolean run_main_job(gpointer data) {
  auto* j = static_cast<MainJob*>(data);
  j->job();
  return G_SOURCE_REMOVE;
}

void free_main_job(gpointer data) { delete static_cast<MainJob*>(data); }

class Shell final : public GtkShell {
 public:
  Shell(Options options, Hooks hooks)
      : options_(std::move(options)),
        hooks_(std::move(hooks)),
        store_(std::make_unique<FileKeyValueStore>(options_.store_dir)),
        states_(options_.window_state_file) {}

  ~Shell() override {
    if (ctx_) g_object_unref(ctx_);
    if (app_) g_object_unref(app_);
  }

  // ---- ShellHost -------------------------------------------------------------

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(windows_.size());
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  WindowPtr window(std::string_view label) const override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  Result<WindowPtr> build_window(const WindowConfig& config, const BuildOptions& options) override {
    return on_main<Result<WindowPtr>>([&]() { return build_on_main(config, options); });
  }

  Status restore_window_state(std::string_view label, unsigned flags) override {
    auto saved = states_.get(std::string(label));
    if (!saved) return {};
    std::string l(label);
    return on_main<Status>([&, l]() -> Status {
      auto w = find_window(l);
      if (!w || !w->gtk_window()) return gone(l);
      GtkWindow* gw = w->gtk_window();
      if ((flags & window_state::kSize) && saved->width > 0 && saved->height > 0)
        gtk_window_resize(gw, saved->width, saved->height);
      if ((flags & window_state::kPosition) && saved->x && saved->y) gtk_window_move(gw, *saved->x, *saved->y);
      if ((flags & window_state::kMaximized) && saved->maximized) gtk_window_maximize(gw);
      if ((flags & window_state::kFullscreen) && saved->fullscreen) gtk_window_fullscreen(gw);
      // Restoring shows a window that was visible; it never hides one (a main
      // window hidden by a close request would otherwise start hidden next time).
      if ((flags & window_state::kVisible) && saved->visible) gtk_widget_show(GTK_WIDGET(gw));
      return {};
    });
  }

  Status emit_all(std::string_view event, const Json& payload) override {
    if (!is_valid_event_name(event)) return std::unexpected(Error::invalid("invalid event name: " + std::string(event)));
    deliver(std::nullopt, "pl:bridge-event", dump_lossy(Json{{"event", event}, {"payload", payload}}));
    return {};
  }

  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    if (!is_valid_event_name(event)) return std::unexpected(Error::invalid("invalid event name: " + std::string(event)));
    deliver(std::string(label), "pl:bridge-event", dump_lossy(Json{{"event", event}, {"payload", payload}}));
    return {};
  }

  Status send_channel(std::string_view webview_label, std::uint64_t channel_id, std::uint64_t index, const Json& message,
                      bool end) override {
    if (!window(webview_label)) return gone(std::string(webview_label));
    Json detail{{"id", channel_id}, {"index", index}};
    if (!(end && message.is_null())) detail["message"] = message;
    if (end) detail["end"] = true;
    deliver(std::string(webview_label), "pl:bridge-channel", dump_lossy(detail));
    return {};
  }

  void post_main(std::function<void()> job) override {
    if (on_main_thread()) {
      job();
      return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, new MainJob{std::move(job)}, free_main_job);
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  bool request_exit(int code) override {
    if (!app_) return false;
    exit_code_ = code;
    // Always from the loop, a moment later, so that answers already on their way
    // to the pages (the one of the quit command among them) get out first.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 100, run_main_job, new MainJob{[this] {
                         if (exiting_) return;
                         exiting_ = true;
                         if (hooks_.exit_requested) hooks_.exit_requested();
                         save_all_window_states();
                         // Ending the loop ends the pages without their own unload:
                         // each page hears first that the program quits on purpose.
                         const auto until = std::chrono::steady_clock::now() + kQuitSettleLimit;
                         tell_pages_then(kQuittingEvent, kQuittingAnswerMs, [this, until] { quit_once_settled(until); });
                       }},
                       free_main_job);
    return true;
  }

  Opener& opener() override { return opener_; }

  std::optional<Position> cursor_position() const override {
    return ask_main<std::optional<Position>>([]() -> std::optional<Position> {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::nullopt;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
      const int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
      return Position{x * s, y * s};
    });
  }
  std::optional<Monitor> monitor_at(Position p) const override {
    return ask_main<std::optional<Monitor>>([p]() -> std::optional<Monitor> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      // GDK answers the nearest monitor for a point outside all of them; only
      // one that holds the point counts.
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        const Monitor m = monitor_of(gdk_display_get_monitor(display, i));
        if (p.x >= m.position.x && p.y >= m.position.y && p.x - m.position.x < m.width && p.y - m.position.y < m.height) {
          return m;
        }
      }
      return std::nullopt;
    });
  }
  std::optional<Monitor> primary_monitor() const override {
    return ask_main<std::optional<Monitor>>([]() -> std::optional<Monitor> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::nullopt;
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // X servers without a configured primary output name none: the first stands in.
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      if (!m) return std::nullopt;
      return monitor_of(m);
    });
  }

  MenuSurface* menu_surface() override { return menu_bar_.get(); }
  Status set_page_zoom(std::string_view webview_label, double factor) override {
    const std::string label(webview_label);
    if (!find_window(label)) return ShellHost::set_page_zoom(webview_label, factor);
    post_main([this, label, factor] {
      if (auto w = find_window(label); w && w->view()) webkit_web_view_set_zoom_level(w->view(), factor);
    });
    return {};
  }
  Dialogs& dialogs() override { return dialogs_; }
  KeyValueStore& store() override { return *store_; }
  Clipboard* clipboard() override { return &clipboard_; }
  ChildWebViews* child_webviews() override { return &child_views_; }

  Status focus_and_paste(std::string_view webview_label, bool native_paste) override {
    const std::string label(webview_label);
    if (!find_window(label)) return std::unexpected(Error::msg("webview '" + label + "' not found"));
    post_main([this, label, native_paste] {
      auto w = find_window(label);
      if (!w || !w->view()) return;
      gtk_widget_grab_focus(GTK_WIDGET(w->view()));
      if (native_paste) webkit_web_view_execute_editing_command(w->view(), WEBKIT_EDITING_COMMAND_PASTE);
    });
    return {};
  }

  Status run_script(std::string_view webview_label, std::string script) override {
    const std::string label(webview_label);
    if (!find_window(label)) return std::unexpected(Error::msg("webview '" + label + "' not found"));
    post_main([this, label, script = std::move(script)] {
      auto w = find_window(label);
      if (!w || !w->view()) return;
      webkit_web_view_evaluate_javascript(w->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }

  // ---- GtkShell --------------------------------------------------------------

  std::string page_url(const std::string& relative) const override {
    std::string rel = relative;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (options_.dev_server_url) {
      std::string base = *options_.dev_server_url;
      if (!base.ends_with('/')) base += '/';
      return base + rel;
    }
    return options_.scheme + "://localhost/" + rel;
  }

  Status register_url_schemes(const std::vector<std::string>& schemes) override {
    const char* data = g_get_user_data_dir();
    if (!data || schemes.empty()) return {};
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::unexpected(Error::msg("cannot find the program's own path"));
    exe[n] = '\0';
    std::string mime;
    for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
    const std::string name = options_.app_id + ".desktop";
    const std::string dir = std::string(data) + "/applications";
    const std::string file = dir + "/" + name;
    std::string exec = exe;
    // Exec keys quote with double quotes; the few characters that need it are escaped.
    std::string quoted = "\"";
    for (char c : exec) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + options_.product_name + "\nExec=" + quoted +
                              " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
    g_mkdir_with_parents(dir.c_str(), 0755);
    GError* err = nullptr;
    if (!g_file_set_contents(file.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), &err)) {
      std::string m = err ? err->message : "cannot write the desktop entry";
      if (err) g_error_free(err);
      return std::unexpected(Error::msg(m));
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (!info) return std::unexpected(Error::msg("the desktop entry does not load"));
    for (const auto& s : schemes) {
      const std::string type = "x-scheme-handler/" + s;
      if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &err)) {
        paperloom_core::log::warn(kTarget, "could not register the link scheme",
                                  {{"scheme", s}, {"error", err ? err->message : "unknown"}});
        if (err) g_clear_error(&err);
      }
    }
    g_object_unref(info);
    return {};
  }

  int run(const std::vector<std::string>& argv) override {
    main_thread_ = std::this_thread::get_id();
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without a session bus there is nobody to hand a second start to.
    GError* bus_err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err);
    if (!bus) {
      paperloom_core::log::warn(kTarget, "no session bus; single instance is off",
                                {{"error", bus_err ? bus_err->message : "unknown"}});
      if (bus_err) g_error_free(bus_err);
      flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    } else {
      g_object_unref(bus);
    }
    // The desktop's notifications and window lists name the program by this,
    // not by the executable's file name. GLib takes it once per process.
    static std::once_flag named;
    std::call_once(named, [&] { g_set_application_name(options_.product_name.c_str()); });
    app_ = gtk_application_new(options_.app_id.c_str(), flags);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Shell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) {
                       return static_cast<Shell*>(self)->on_command_line(cl);
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size()), args.data());
    dialogs_.cancel_all();
    if (!primary_) return status;  // a second start: the running process took over
    if (hooks_.exit) hooks_.exit();
    return setup_failed_ ? 1 : (status != 0 ? status : exit_code_.load());
  }

 private:
  template <class R, class F>
  R on_main(F&& f) {
    if (on_main_thread()) return f();
    std::promise<R> done;
    auto fut = done.get_future();
    post_main([&]() { done.set_value(f()); });
    return fut.get();
  }
  // The same for queries of the desktop, which change nothing of the shell.
  template <class R, class F>
  R ask_main(F&& f) const {
    return const_cast<Shell*>(this)->on_main<R>(std::forward<F>(f));
  }

 public:
  template <class R, class F>
  Result<R> window_query(const std::string& label, F f) {
    auto run = [&]() -> Result<R> {
      auto w = find_window(label);
      if (!w || !w->gtk_window()) return std::unexpected(Error::msg("window " + label + " is gone"));
      return f(w->gtk_window());
    };
    if (on_main_thread()) return run();
    std::promise<Result<R>> done;
    auto fut = done.get_future();
    post_main([&]() { done.set_value(run()); });
    return fut.get();
  }

  template <class F>
  Status window_act(const std::string& label, F f) {
    if (!window(label)) return gone(label);
    post_main([this, label, f = std::move(f)]() mutable {
      auto w = find_window(label);
      if (w && w->gtk_window()) f(w->gtk_window());
    });
    return {};
  }

  // The main window (or, without one, any main-role window) whose page process
  // a panel's page shares.
  std::shared_ptr<MainWindow> main_for_panel() const {
    std::lock_guard lock(mu_);
    std::shared_ptr<MainWindow> any;
    for (const auto& [label, w] : windows_) {
      if (!w || w->role != WindowRole::Main || !w->view()) continue;
      if (label == "main") return w;
      if (!any) any = w;
    }
    return any;
  }
  WebKitWebView* main_view_for_panel() const {
    auto w = main_for_panel();
    return w ? w->view() : nullptr;
  }

  std::shared_ptr<MainWindow> find_window(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

 private:
  // ---- start-up --------------------------------------------------------------

  void on_startup() {
    primary_ = true;
    // The application stays up while its windows are hidden.
    g_application_hold(G_APPLICATION(app_));
    set_default_icon();
    create_web_context();
    if (hooks_.setup) {
      auto st = hooks_.setup();
      if (!st) {
        paperloom_core::log::error(kTarget, "building the application failed", {{"error", st.error().display()}});
        setup_error_ = st.error().display();
        setup_failed_ = true;
        g_application_quit(G_APPLICATION(app_));
        return;
      }
    }
    // A window started hidden, or a page that never loads, still gets them.
    schedule_started(kStartedFallbackMs);
  }

  static constexpr guint kStartedFallbackMs = 3000;

 public:
  // Runs the started hook once, after `delay_ms` on an otherwise idle loop:
  // the frame and the page's first requests go ahead of it.
  void schedule_started(guint delay_ms) {
    auto fire = +[](gpointer p) -> gboolean {
      auto* self = static_cast<Shell*>(p);
      if (!self->started_ran_ && !self->setup_failed_) {
        self->started_ran_ = true;
        if (self->hooks_.started) self->hooks_.started();
      }
      return G_SOURCE_REMOVE;
    };
    if (delay_ms == 0) g_idle_add_full(G_PRIORITY_LOW, fire, this, nullptr);
    else g_timeout_add_full(G_PRIORITY_LOW, delay_ms, fire, this, nullptr);
  }

 private:
  bool started_ran_ = false;

  void set_default_icon() {
    if (options_.default_icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* err = nullptr;
    const auto* data = reinterpret_cast<const guchar*>(options_.default_icon_png.data());
    if (loader && gdk_pixbuf_loader_write(loader, data, options_.default_icon_png.size(), &err) &&
        gdk_pixbuf_loader_close(loader, &err)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    } else {
      // A window without an icon is still a window: noted, not fatal.
      paperloom_core::log::warn(kTarget, "the default window icon does not decode",
                                {{"error", err ? err->message : "no PNG loader"}});
    }
    if (err) g_error_free(err);
    if (loader) g_object_unref(loader);
  }

  int on_command_line(GApplicationCommandLine* cl) {
    if (!first_command_line_seen_) {
      first_command_line_seen_ = true;
      return 0;  // our own start
    }
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    if (hooks_.second_start) hooks_.second_start(std::move(args), cwd ? cwd : "");
    return 0;
  }

  void create_web_context() {
    const std::string data = (options_.data_dir / "webkit").string();
    const std::string cache = (options_.cache_dir / "webkit").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    ctx_ = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    seed_notification_permissions(ctx_, options_.scheme);
    webkit_web_context_set_cache_model(ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, options_.scheme.c_str());
    webkit_web_context_register_uri_scheme(
        ctx_, options_.scheme.c_str(),
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<Shell*>(self)->serve(req); }, this, nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(ctx_, TRUE);
      g_signal_connect(ctx_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<Shell*>(self)->on_automation(session);
                       }),
                       this);
    }
  }

  void on_automation(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, options_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       auto w = static_cast<Shell*>(self)->find_window("main");
                       return w ? w->view() : nullptr;
                     }),
                     this);
  }

  // ---- the embedded front end ------------------------------------------------

  void serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!is_own_origin(uri ? uri : "", options_.scheme, std::nullopt)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto asset = resolve_asset(options_.assets, path ? path : "");
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- windows ---------------------------------------------------------------

  Result<WindowPtr> build_on_main(const WindowConfig& config, const BuildOptions& options) {
    if (config.label.empty()) return std::unexpected(Error::invalid("a window needs a label"));
    if (find_window(config.label)) {
      return std::unexpected(Error::msg("a webview with label `" + config.label + "` already exists"));
    }
    auto mw = std::make_shared<MainWindow>(this, config.label);
    mw->role = config.role;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, kBridgeHandler, kBridgeWorld);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);
    const std::string meta = "window.__plWindow=Object.freeze(" +
                             dump_lossy(Json{{"label", config.label},
                                             {"version", options_.version},
                                             {"defaultLibrary", options_.default_library}}) +
                             ");";
    WebKitUserScript* meta_script = webkit_user_script_new(meta.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, meta_script);
    webkit_user_script_unref(meta_script);
    if (options.init_script) {
      WebKitUserScript* init = webkit_user_script_new(options.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, init);
      mw->first_load_script = init;  // the reference is handed over
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.developer_extras);

    // A panel's page runs in the web process of a main window when there is one:
    // a web process of its own would hold a second copy of the toolkit's heaps
    // and script engine (about 150 MiB) for a page of a few controls. Both pages
    // are the program's own; the bridge still tells them apart by their views.
    WebKitWebView* related = config.role == WindowRole::Panel ? main_view_for_panel() : nullptr;
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", ucm, "settings", settings,
                                                        "is-controlled-by-automation",
                                                        options_.automation ? TRUE : FALSE, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_,
                                                        "user-content-manager", ucm, "settings", settings,
                                                        "is-controlled-by-automation",
                                                        options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    // See-through only where a compositor blends the window with what lies below:
    // on a bare X screen an RGBA window shows whatever its pixels last held, and
    // the panel left copies of its earlier, smaller frames above itself. There the
    // window is opaque and the page draws over the toolkit's window background.
    const bool see_through = config.transparent && gdk_screen_is_composited(gdk_screen_get_default());
    if (config.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    } else if (config.background_color) {
      const auto& c = *config.background_color;
      GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(view, &rgba);
    }

    GtkWidget* win = gtk_application_window_new(app_);
    const bool menubar = menubar_installed_ && config.role == WindowRole::Main;
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), menubar ? TRUE : FALSE);
    gtk_window_set_title(GTK_WINDOW(win), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), config.width, config.height);
    if (config.min_width || config.min_height) {
      GdkGeometry geom{};
      geom.min_width = config.min_width.value_or(0);
      geom.min_height = config.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(win), config.closable);
    // Hints of the window manager, set before the window is first mapped so that
    // they are part of its initial state.
    gtk_window_set_keep_above(GTK_WINDOW(win), config.always_on_top);
    if (config.always_on_top) gtk_window_set_keep_below(GTK_WINDOW(win), FALSE);
    if (config.all_workspaces) gtk_window_stick(GTK_WINDOW(win));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), config.skip_taskbar);
    if (see_through) {
      // An RGBA visual where the screen has one; without it the window is opaque
      // but the page still draws no background of its own.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }
    mw->accept_first_mouse = config.accept_first_mouse;
    // Child web views are laid over the page as further children of the overlay.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(win), overlay);
    gtk_widget_show(overlay);
    mw->attach(GTK_WINDOW(win), view);

    {
      std::lock_guard lock(mu_);
      windows_[config.label] = mw;
    }
    connect_window_signals(mw.get(), GTK_WINDOW(win), view);
    connect_view(mw.get(), GTK_WINDOW(win), view);
    if (config.role == WindowRole::Main) {
      take_file_drops(view, [this, label = config.label](TakenDrop drop) { files_dropped(label, drop); });
    }

    gtk_widget_show(GTK_WIDGET(view));
    if (config.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    mw->first_url = page_url(config.url);
    webkit_web_view_load_uri(view, mw->first_url.c_str());
    if (config.visible) {
      gtk_widget_show(win);
      if (config.focus) gtk_window_present(GTK_WINDOW(win));
    }
    return mw;
  }

  struct SignalCtx {
    Shell* shell;
    std::string label;
  };

  // What a window's web view is connected to, for its first view and for one
  // that replaces it. Main thread.
  void connect_view(MainWindow* mw, GtkWindow* win, WebKitWebView* view) {
    auto* ctx = static_cast<SignalCtx*>(g_object_get_data(G_OBJECT(win), "paperloom-signal-ctx"));
    // The first click on an unfocused window both focuses it and reaches the
    // page. A window manager may or may not give the focus on a click (with none,
    // X never does), so the window asks for it itself, with the click's time, and
    // lets the click go on to the page.
    if (mw->accept_first_mouse) {
      g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* ev, gpointer) -> gboolean {
                         GtkWidget* top = gtk_widget_get_toplevel(widget);
                         if (GTK_IS_WINDOW(top) && !gtk_window_is_active(GTK_WINDOW(top))) {
                           gtk_window_present_with_time(GTK_WINDOW(top), ev->time);
                         }
                         return FALSE;
                       }),
                       nullptr);
    }
    // A click puts the page's tooltip away until the page names another one:
    // the engine sets a tooltip's text only when the pointer moves, so one
    // shown again under a resting pointer kept the text from before the click
    // and stayed drawn over a dialog the click opened.
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton*, gpointer) -> gboolean {
                       gtk_widget_set_has_tooltip(widget, FALSE);
                       return FALSE;
                     }),
                     nullptr);
    connect_view_signals(ctx, view);
    guard_permission_requests(view, options_.scheme);
    keep_input_in_order(view);
    limit_engine_menu(view);
  }

  void connect_window_signals(MainWindow* mw, GtkWindow* win, WebKitWebView* view) {
    auto* ctx = new SignalCtx{this, mw->label()};
    // The context lives as long as the window's widget.
    g_object_set_data_full(G_OBJECT(win), "paperloom-signal-ctx", ctx,
                           +[](gpointer p) { delete static_cast<SignalCtx*>(p); });

    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* c = static_cast<SignalCtx*>(p);
                       c->shell->save_window_state(c->label);
                       const bool refuse = c->shell->window_event(c->label, WindowEvent::CloseRequested);
                       return refuse ? TRUE : FALSE;
                     }),
                     ctx);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                       auto* c = static_cast<SignalCtx*>(p);
                       c->shell->on_destroyed(c->label);
                     }),
                     ctx);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* c = static_cast<SignalCtx*>(p);
                       c->shell->window_event(c->label, WindowEvent::FocusGained);
                       return FALSE;
                     }),
                     ctx);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* c = static_cast<SignalCtx*>(p);
                       c->shell->window_event(c->label, WindowEvent::FocusLost);
                       return FALSE;
                     }),
                     ctx);
    g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                       auto* c = static_cast<SignalCtx*>(p);
                       auto w = c->shell->find_window(c->label);
                       if (!w) return FALSE;
                       const bool resized = e->width != w->last_width || e->height != w->last_height;
                       const bool moved = e->x != w->last_x || e->y != w->last_y;
                       w->last_width = e->width;
                       w->last_height = e->height;
                       w->last_x = e->x;
                       w->last_y = e->y;
                       if (resized) c->shell->window_event(c->label, WindowEvent::Resized);
                       if (moved) c->shell->window_event(c->label, WindowEvent::Moved);
                       return FALSE;
                     }),
                     ctx);
    g_signal_connect(win, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                       auto* c = static_cast<SignalCtx*>(p);
                       if (auto w = c->shell->find_window(c->label)) {
                         const bool fs = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         if (fs != w->fullscreen_.exchange(fs)) c->shell->window_event(c->label, WindowEvent::Resized);
                       }
                       return FALSE;
                     }),
                     ctx);

    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* c = static_cast<SignalCtx*>(p);
                       static std::atomic<bool> once{false};
                       if (c->label == "main" && !once.exchange(true)) {
                         paperloom_core::log::info(kTarget, "main window shown",
                                                   {{"ms_since_start", std::to_string(ms_since_process_start())}});
                       }
                       return FALSE;
                     }),
                     ctx);
    connect_window_bridges(win, GTK_WIDGET(view), mw->label(),
                           {[this](const std::string& l, const KeyPress& k) {
                              return hooks_.key_press ? hooks_.key_press(l, k) : false;
                            },
                            [this](const std::string& l, PinchPhase phase, double scale) {
                              if (hooks_.pinch) hooks_.pinch(l, phase, scale);
                            }});
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    const std::string signal = std::string("script-message-received::") + kBridgeHandler;
    g_signal_connect(ucm, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                       auto* c = static_cast<SignalCtx*>(p);
                       c->shell->on_bridge_message(c->label, webkit_javascript_result_get_js_value(result));
                     }),
                     ctx);
  }

  // The signals of a view itself (its user content manager outlives it).
  void connect_view_signals(SignalCtx* ctx, WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                       auto* c = static_cast<SignalCtx*>(p);
                       static std::atomic<bool> once{false};
                       if (ev == WEBKIT_LOAD_FINISHED && c->label == "main" && !once.exchange(true)) {
                         paperloom_core::log::info(kTarget, "main page loaded",
                                                   {{"ms_since_start", std::to_string(ms_since_process_start())}});
                         c->shell->schedule_started(0);
                       }
                       if (ev == WEBKIT_LOAD_FINISHED) c->shell->first_load_done(c->label);
                       if (ev == WEBKIT_LOAD_STARTED && c->shell->hooks_.page_load_started) {
                         c->shell->hooks_.page_load_started(c->label);
                       }
                     }),
                     ctx);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer p) {
                       auto* c = static_cast<SignalCtx*>(p);
                       c->shell->page_process_ended(c->label, why);
                     }),
                     ctx);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer p) -> gboolean {
                       return static_cast<SignalCtx*>(p)->shell->decide_policy(static_cast<SignalCtx*>(p)->label, d, type);
                     }),
                     ctx);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer p) -> GtkWidget* {
                       auto* c = static_cast<SignalCtx*>(p);
                       if (c->shell->is_main_role(c->label)) {
                         WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                         const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                         (void)c->shell->emit_to(c->label, "pl:main-window:external-nav", Json(uri ? uri : ""));
                       }
                       return nullptr;  // no window is ever created for a page's request
                     }),
                     ctx);
  }

  // The first load's script has run (it runs at the document's start): later
  // loads of the window go without it. Main thread.
  void first_load_done(const std::string& label) {
    auto w = find_window(label);
    if (!w || !w->first_load_script) return;
    if (WebKitWebView* view = w->view()) {
      webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), w->first_load_script);
    }
    webkit_user_script_unref(w->first_load_script);
    w->first_load_script = nullptr;
  }

  // The page's own process ended, whatever the reason (the engine crashed, it
  // passed its memory limit, someone killed it): the view keeps its last frame
  // and would load nothing by itself, so the shell loads the same address again
  // (a main window's page then reopens its tabs, or the dashboard when it kept
  // stopping). Main thread.
  void page_process_ended(const std::string& label, WebKitWebProcessTerminationReason why) {
    if (exiting_) return;  // the pages end with the program
    auto w = find_window(label);
    if (!w || !w->view()) return;
    const PageProcessEnd end = why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::OutOfMemory
                               : why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? PageProcessEnd::Stopped
                                                                              : PageProcessEnd::Crashed;
    const auto wait = w->reload_pacer.ended(PageReloadPacer::Clock::now());
    paperloom_core::log::warn(kTarget, "a window's page process ended; loading the page again",
                              {{"label", label},
                               {"reason", end == PageProcessEnd::OutOfMemory ? "out of memory"
                                          : end == PageProcessEnd::Stopped  ? "stopped"
                                                                            : "crashed"},
                               {"ends_in_a_minute", std::to_string(w->reload_pacer.recent())},
                               {"wait_ms", std::to_string(wait.count())}});
    if (hooks_.page_process_ended) hooks_.page_process_ended(label, end);
    const auto reload = [this, label] {
      if (exiting_) return;
      auto again = find_window(label);
      WebKitWebView* view = again ? again->view() : nullptr;
      if (!view) return;
      // The address it showed (with its place in the page); a view that had
      // none yet loads its first page.
      const bool shown = webkit_web_view_get_uri(view) != nullptr;
      // The engine starts the process of a reload on its own, but a new load
      // in a view made beside another one in that view's process: a panel's
      // page loads its address anew, so it shares the main window's page
      // process again instead of keeping one more for the rest of the run.
      if (shown && !(again->role == WindowRole::Panel && main_view_for_panel())) {
        webkit_web_view_reload(view);
        return;
      }
      // The view's own address is empty once its process has ended; its
      // history still holds what it showed.
      WebKitBackForwardListItem* item =
          webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
      const char* last = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
      const std::string address = last && *last ? last : again->first_url;
      if (!address.empty()) webkit_web_view_load_uri(view, address.c_str());
    };
    // Never from inside the engine's signal.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), run_main_job, new MainJob{reload},
                       free_main_job);
  }

  gboolean decide_policy(const std::string& label, WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    const std::string address = uri ? uri : "";
    if (options_.navigation_allowed && options_.navigation_allowed(address)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    if (is_main_role(label)) (void)emit_to(label, "pl:main-window:external-nav", Json(address));
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  // What a drop from another program brought, told to the page it landed on,
  // which hands it to the drop target under the point (or says why not).
  void files_dropped(const std::string& label, const TakenDrop& drop) {
    const Json payload = take_dropped_uris(drop.uris, {drop.x, drop.y, drop.width, drop.height});
    paperloom_core::log::info(kTarget, "files dropped on a window",
                              {{"label", label},
                               {"files", std::to_string(payload["paths"].size())},
                               {"links", std::to_string(payload["links"].size())},
                               {"skipped", std::to_string(payload["skipped"].size())}});
    (void)emit_to(label, kFilesDroppedEvent, payload);
  }

  bool is_main_role(const std::string& label) const {
    auto w = find_window(label);
    return !w || w->role == WindowRole::Main;
  }

 public:

  bool window_event(const std::string& label, WindowEvent ev) {
    return hooks_.window_event ? hooks_.window_event(label, ev) : false;
  }

 private:
  void on_destroyed(const std::string& label) {
    std::shared_ptr<MainWindow> w;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(label);
      if (it != windows_.end()) w = it->second;
    }
    // The hook still sees the window among the open ones (the session writer
    // leaves the destroyed label out itself).
    window_event(label, WindowEvent::Destroyed);
    {
      std::lock_guard lock(mu_);
      windows_.erase(label);
    }
    if (w && w->first_load_script) {
      webkit_user_script_unref(w->first_load_script);
      w->first_load_script = nullptr;
    }
    if (w) w->detach();
  }

  // Answers travel back to the page as a reply event dispatched into the
  // bridge's world, like the shell's other events, and never as JavaScript
  // values of this process: a value made here belongs to a virtual machine of
  // this process's own, and handing it to WebKit's reply (which WebKit reads in
  // the context it shares between messages, and lets go by itself later) left
  // that context's strings corrupted, so that its teardown aborted the program.
  // Only WebKit makes, reads and releases JavaScript values in this process.
  void on_bridge_message(const std::string& label, JSCValue* value) {
    char* raw = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string text = raw ? raw : "";
    g_free(raw);
    Json msg = paperloom_core::json::parse_outside_or_discarded<Json>(text);
    // A call without its page's id has no one to answer: the injected script
    // always sends one.
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number()) return;
    const std::string id = msg["id"].dump();
    auto w = find_window(label);
    const char* uri = w && w->view() ? webkit_web_view_get_uri(w->view()) : nullptr;
    const bool trusted = uri && is_own_origin(uri, options_.scheme, options_.dev_server_url);
    // Answers exactly once, on the main thread, whatever thread the command ends on.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto pending = std::make_shared<InFlight>(calls_in_flight_);
    auto answer = [this, label, id, trusted, answered, pending](bool ok, Json v) {
      if (answered->exchange(true)) return;
      std::string body;
      if (auto written = ok ? paperloom_core::json::json_text_of(v) : std::string_view(); !written.empty()) {
        body.reserve(written.size() + 30 + id.size());
        body.append("{\"id\":").append(id).append(",\"ok\":true,\"value\":").append(written).append("}");
      } else if (ok && v.is_binary()) {
        // Bytes travel as Base64 and reach the page as a Uint8Array.
        const auto& bin = v.get_binary();
        gchar* b64 = g_base64_encode(bin.data(), bin.size());
        body = dump_lossy(Json{{"id", Json::parse(id)}, {"ok", true}, {"bytes", b64}});
        g_free(b64);
      } else {
        body = dump_lossy(ok ? Json{{"id", Json::parse(id)}, {"ok", true}, {"value", std::move(v)}}
                             : Json{{"id", Json::parse(id)}, {"ok", false}, {"error", std::move(v)}});
      }
      std::string script = "globalThis.__plBridge&&globalThis.__plBridge.dispatch(\"pl:bridge-reply\"," +
                           dump_lossy(Json(std::move(body))) + ");";
      post_main([this, label, trusted, pending, script = std::move(script)]() {
        // The call ends once its answer is on its way to the page, so that what
        // the page does on hearing it reaches this side before a later round trip.
        struct End {
          InFlight& call;
          ~End() { call.end(); }
        } end{*pending};
        auto w = find_window(label);
        WebKitWebView* view = w ? w->view() : nullptr;
        if (!view) return;
        // A page that went elsewhere meanwhile does not get the answer of the
        // application's page.
        const char* now = webkit_web_view_get_uri(view);
        if (trusted && !(now && is_own_origin(now, options_.scheme, options_.dev_server_url))) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                            nullptr, nullptr, nullptr, nullptr);
      });
    };
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
      answer(false, Json("malformed bridge message"));
      return;
    }
    IncomingCall call;
    call.webview_label = label;
    call.window_label = label;
    call.command = msg["cmd"].get<std::string>();
    if (msg.contains("bytes") && msg["bytes"].is_string()) {
      gsize len = 0;
      guchar* raw = g_base64_decode(msg["bytes"].get_ref<const std::string&>().c_str(), &len);
      call.raw_body = std::string(reinterpret_cast<const char*>(raw), len);
      g_free(raw);
      if (msg.contains("headers") && msg["headers"].is_object()) {
        for (const auto& [k, hv] : msg["headers"].items()) {
          if (!hv.is_string()) continue;
          std::string key = k;
          for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          call.headers[key] = hv.get<std::string>();
        }
      }
    }
    Json args = msg.contains("args") && msg["args"].is_object() ? std::move(msg["args"]) : Json::object();
    call.args = std::make_shared<const Json>(std::move(args));
    call.trusted_origin = trusted;
    call.answer = answer;
    const std::string name = call.command;
    const bool taken = hooks_.command ? hooks_.command(std::move(call)) : false;
    if (!taken) answer(false, Json("Command " + name + " not found"));
  }

  // Events go only to pages of the application's own origin.
  static constexpr std::string_view kQuittingEvent = "app:quitting";
  static constexpr guint kQuittingAnswerMs = 1000;

  // A page call from its arrival until its answer is on its way back (or the
  // call is dropped unanswered).
  struct InFlight {
    explicit InFlight(std::atomic<int>& count) : count(count) { count.fetch_add(1); }
    ~InFlight() { end(); }
    void end() {
      if (!ended.exchange(true)) count.fetch_sub(1);
    }
    std::atomic<int>& count;
    std::atomic<bool> ended{false};
  };

  // The pages' quit listeners send their saves as calls (a note's write, say),
  // which run on the blocking pool; ending the loop under them would lose the
  // edit. So the quit waits until no call is in flight, then makes one more
  // round trip through every page and quits only if still none is. Why that is
  // enough: a page's calls and the answer of an evaluation travel over the same
  // connection from the page's process, in the order the page made them, and an
  // evaluation runs after the answers this side dispatched before it (a call
  // ends only once its answer was dispatched). So a save a page chains on an
  // answer (the next write after the one in flight) is here before the round
  // trip's answer. All within `until`. Main thread only.
  void quit_once_settled(std::chrono::steady_clock::time_point until) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      g_application_quit(G_APPLICATION(app_));
      return;
    }
    if (calls_in_flight_.load() > 0) {
      g_timeout_add_full(G_PRIORITY_DEFAULT, 10, run_main_job, new MainJob{[this, until] { quit_once_settled(until); }},
                         free_main_job);
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    evaluate_in_pages_then("void 0;", static_cast<guint>(std::max<long long>(1, left)), [this, until] {
      if (calls_in_flight_.load() == 0) {
        g_application_quit(G_APPLICATION(app_));
      } else {
        quit_once_settled(until);
      }
    });
  }

  // Dispatches `event` to every page of the program and runs `then` once each
  // page has run its listeners (a page's listeners run within the dispatch, so
  // what they wrote has left the page by then), or after `limit_ms` when a page
  // is busy or does not answer. Main thread only.
  void tell_pages_then(std::string_view event, guint limit_ms, std::function<void()> then) {
    evaluate_in_pages_then(std::string("globalThis.__plBridge&&globalThis.__plBridge.dispatch(") +
                               dump_lossy(Json("pl:bridge-event")) + "," +
                               dump_lossy(Json(dump_lossy(Json{{"event", event}, {"payload", nullptr}}))) + ");",
                           limit_ms, std::move(then));
  }

  // Runs `script` in the bridge's world of every page of the program and `then`
  // once each has answered, or after `limit_ms`. Main thread only.
  void evaluate_in_pages_then(const std::string& script, guint limit_ms, std::function<void()> then) {
    struct Round {
      std::function<void()> then;
      int waiting = 0;
      guint timer = 0;
      void finish() {
        if (!then) return;
        if (timer) g_source_remove(std::exchange(timer, 0));
        std::exchange(then, nullptr)();
      }
    };
    using Held = std::shared_ptr<Round>;
    auto round = std::make_shared<Round>();
    round->then = std::move(then);
    std::vector<WebKitWebView*> views;
    {
      std::lock_guard lock(mu_);
      for (const auto& [l, w] : windows_) {
        WebKitWebView* view = w ? w->view() : nullptr;
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        if (uri && is_own_origin(uri, options_.scheme, options_.dev_server_url)) views.push_back(view);
      }
    }
    round->waiting = static_cast<int>(views.size());
    if (views.empty()) {
      round->finish();
      return;
    }
    round->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, limit_ms,
        +[](gpointer p) -> gboolean {
          Round& r = **static_cast<Held*>(p);
          r.timer = 0;
          r.finish();
          return G_SOURCE_REMOVE;
        },
        new Held(round), +[](gpointer p) { delete static_cast<Held*>(p); });
    for (WebKitWebView* view : views) {
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer p) {
            std::unique_ptr<Held> held(static_cast<Held*>(p));
            // A page that is gone answers with an error: it has nothing left to hear.
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
              g_object_unref(v);
            }
            if (--(*held)->waiting == 0) (*held)->finish();
          },
          new Held(round));
    }
  }

  void deliver(std::optional<std::string> label, const char* type, std::string detail) {
    std::string script = std::string("globalThis.__plBridge&&globalThis.__plBridge.dispatch(") +
                         dump_lossy(Json(type)) + "," + dump_lossy(Json(std::move(detail))) + ");";
    post_main([this, label = std::move(label), script = std::move(script)]() {
      std::vector<std::shared_ptr<MainWindow>> targets;
      {
        std::lock_guard lock(mu_);
        for (const auto& [l, w] : windows_) {
          if (!label || *label == l) targets.push_back(w);
        }
      }
      for (const auto& w : targets) {
        WebKitWebView* view = w->view();
        if (!view) continue;
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || !is_own_origin(uri, options_.scheme, options_.dev_server_url)) continue;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

 public:
  void save_window_state(const std::string& label) {
    if (label == "quick-entry") return;
    auto w = find_window(label);
    // A panel is placed afresh each time it shows; its place is not remembered.
    if (!w || !w->gtk_window() || w->role != WindowRole::Main) return;
    GtkWindow* gw = w->gtk_window();
    SavedWindowState s;
    const bool maximized = gtk_window_is_maximized(gw);
    const bool fullscreen = w->fullscreen_.load();
    auto previous = states_.get(label);
    if ((maximized || fullscreen) && previous) {
      // Keep the restored size of a maximised or full-screen window.
      s.width = previous->width;
      s.height = previous->height;
      s.x = previous->x;
      s.y = previous->y;
    } else {
      gtk_window_get_size(gw, &s.width, &s.height);
      int x = 0, y = 0;
      gtk_window_get_position(gw, &x, &y);
      s.x = x;
      s.y = y;
    }
    s.maximized = maximized;
    s.fullscreen = fullscreen;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(gw));
    states_.put(label, s);
    (void)states_.save();
  }

  void save_all_window_states() {
    for (const auto& label : window_labels()) save_window_state(label);
  }

  Options options_;
  Hooks hooks_;

 private:
  GtkApplication* app_ = nullptr;
  WebKitWebContext* ctx_ = nullptr;
  std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MainWindow>> windows_;
  std::unique_ptr<FileKeyValueStore> store_;
  WindowStateFile states_;
  GioOpener opener_;
  bool menubar_installed_ = false;
  std::unique_ptr<MenuSurface> menu_bar_ = make_menu_bar(
      {[this] { return app_; }, [this](std::function<void()> job) { post_main(std::move(job)); },
       [this] { return on_main_thread(); },
       [this](const std::string& id) {
         if (hooks_.menu_activated) hooks_.menu_activated(id);
       },
       [this] { menubar_installed_ = true; }});
  GtkClipboardService clipboard_{[this](std::function<void()> job) { post_main(std::move(job)); },
                                 [this] { return on_main_thread(); }};
  GtkChildViews child_views_{{[this](std::function<void()> job) { post_main(std::move(job)); },
                              [this] { return on_main_thread(); },
                              [this](const std::string& label) -> GtkOverlay* {
                                auto w = find_window(label);
                                if (!w || !w->gtk_window()) return nullptr;
                                GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->gtk_window()));
                                return child && GTK_IS_OVERLAY(child) ? GTK_OVERLAY(child) : nullptr;
                              },
                              [this] { return ctx_; }}};
  FileChooserDialogs dialogs_{[this](std::function<void()> job) { post_main(std::move(job)); },
                              [this] { return on_main_thread(); },
                              [this](const std::string& label) -> void* {
                                auto w = find_window(label);
                                return w ? static_cast<void*>(w->gtk_window()) : nullptr;
                              }};
  bool primary_ = false;
  bool first_command_line_seen_ = false;
  bool setup_failed_ = false;
  std::string setup_error_;
  bool exiting_ = false;
  std::atomic<int> calls_in_flight_{0};
  std::atomic<int> exit_code_{0};
};

template <class F>
Status MainWindow::act(F f) {
  return shell_->window_act(label_, std::move(f));
}

template <class R, class F>
Result<R> MainWindow::query(F f) const {
  return shell_->window_query<R>(label_, std::move(f));
}

Status MainWindow::start_dragging() {
  return act([](GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  });
}

}  // namespace

std::unique_ptr<GtkShell> create_shell(Options options, Hooks hooks) {
  return std::make_unique<Shell>(std::move(options), std::move(hooks));
}

}  // namespace paperloom_lib::shell::gtk
