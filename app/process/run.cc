// The process from start to end: environment, log and panic record, the desktop
// shell with its hooks, the setup step, the event loop and the ordered exit.
#include "app/process/run.h"

#include "app/git/status.h"
#include "app/voice/commands.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/account/sign_in.h"
#include "app/alphaxiv/oauth.h"
#include "app/menu/app_menu.h"
#include "app/linux_gestures/gestures.h"
#include "app/linux_tray/sni.h"
#include "app/linux_tray/tray.h"
#include "app/menu/menu.h"
#include "app/diagnostics/analytics.h"
#include "app/browser_extension/browser_extension.h"
#include "app/servers/import_server.h"
#include "app/zoom/zoom.h"
#include "app/webviews/zoom_views.h"
#include "app/openreview/account.h"
#include "app/pty/pty.h"
#include "app/quick_entry/quick_entry.h"
#include "app/mcp/server.h"
#include "app/linux_tray/actions.h"
#include "app/routines/routines.h"
#include "app/crash_watch/crash_watch.h"
#include "app/widgets/router.h"
#include "app/process/config.h"
#include "app/ipc/dispatcher.h"
#include "app/ipc/events.h"
#include "app/git_push_relay/startup.h"
#include "app/process/launcher.h"
#include "app/process/library.h"
#include "app/process/lifecycle.h"
#include "app/process/logging.h"
#include "app/process/panic.h"
#include "app/process/restart.h"
#include "app/windows/session.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/services.h"
#include "app/windows/session.h"
#include "app/windows/windows.h"
#include "core/db/index.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/watch/service.h"

namespace paperloom_lib {

namespace fs = std::filesystem;
using paperloom_core::json::Json;

namespace {

constexpr std::string_view kTarget = "paperloom_lib";

// Builds the configuration on a thread with an 8 MiB stack; exits with 101 when
// building it fails.
AppConfig build_config_on_big_stack() {
  struct Job {
    AppConfig config;
    std::string error;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = +[](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "config");
    try {
      j->config = build_context();
      j->ok = true;
    } catch (const std::exception& e) {
      j->error = e.what();
      record_panic(e.what(), "app/config.cc:0:0");
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    pthread_attr_destroy(&attr);
    panic("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "creating the generated context panicked: %s\n", job.error.c_str());
    std::_Exit(101);
  }
  return std::move(job.config);
}

void set_env_default(const char* name, const char* value) {
  if (!std::getenv(name)) ::setenv(name, value, 0);
}

// Routes the links of the program's scheme that the desktop hands over.
void route_deep_links(const AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    // Widget links come first; every other link goes on to the other handlers.
    if (widgets::handle_widget_deep_link(app, url)) continue;
    // The backend account's OAuth return link is claimed and handled no further.
    if (account::handle_oauth_deep_link(url)) continue;
    // alphaXiv's return link likewise: its sign-in completes through the loopback reply.
    if (commands::alphaxiv::handle_oauth_deep_link(url)) continue;
    if (commands::import_server::parse_link(url).host == std::optional<std::string>("excalidraw-lib")) {
      commands::import_server::handle_excalidraw_library_deep_link(app, url);
    } else {
      commands::import_server::handle_deep_link(app, url);
    }
  }
}

}  // namespace

int run(int argc, char** argv, const shell::AssetTable& assets) {
  std::vector<std::string> args(argv, argv + argc);
  set_process_args(args);
  crash_watch::note_process_start();
  set_env_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");

  AppPaths paths = AppPaths::from_environment();
  std::error_code ec;
  fs::create_directories(paths.log_dir, ec);
  if (auto st = install_logging(paths.log_dir); !st) panic(st.error().display());
  install_panic_hook(paths.log_dir / "panic.log");
  paperloom_core::log::info(kTarget, "starting paperloom backend");

  bool automation = false;
  for (const auto& a : args) automation |= a == "--automation";

  static AppState state;
  state.quick_entry = std::make_shared<quick_entry::QuickEntryState>();
  state.menu = std::make_shared<commands::app_menu::AppMenuState>();
  state.mcp = std::make_shared<commands::mcp_server::McpServer>();
  static AppConfig config = build_config_on_big_stack();
  // The application's own folders are named after the configuration's identifier.
  paths = AppPaths::from_environment(config.identifier);
  static std::unique_ptr<shell::gtk::GtkShell> shell;
  static AppHandle app;
  app.state = &state;
  app.config = &config;
  app.paths = paths;
  static Dispatch dispatch;

  auto library = ensure_default_library(paths);
  if (!library) {
    paperloom_core::log::warn(kTarget, "could not create the default library", {{"error", library.error().display()}});
  }

  shell::gtk::Options options;
  options.app_id = config.identifier;
  options.product_name = config.product_name;
  options.version = config.version;
  options.default_icon_png = config.default_icon_png;
  options.scheme = config.asset_scheme;
  options.assets = assets;
#ifdef PAPERLOOM_UI_DEV_SERVER
  options.dev_server_url = config.dev_url;
  options.developer_extras = true;
#endif
  options.automation = automation;
  options.data_dir = paths.app_data_dir;
  options.cache_dir = paths.app_cache_dir;
  options.window_state_file = paths.app_config_dir / ".window-state.json";
  options.store_dir = paths.app_data_dir;
  options.default_library = library ? library->string() : std::string();
  const std::string own_scheme = config.asset_scheme;
  options.navigation_allowed = [own_scheme](const std::string& url) { return is_internal_main_url(url, own_scheme); };

  const shell::ServiceInfo service_info{config.product_name, config.version, config.identifier};

  shell::gtk::Hooks hooks;
  hooks.command = [service_info](shell::IncomingCall call) -> bool {
    if (call.command.starts_with("plugin:")) return shell::handle_service_command(call, *app.host, service_info);
    return ipc_guard::only_app_webviews(std::move(call), dispatch);
  };
  hooks.page_load_started = [](const std::string& label) {
    // A page that loads starts over: its git status subscriptions and its voice
    // sessions end here.
    commands::git::status::drop_webview_subscriptions(label);
    voice::commands::stop_webview_sessions(label);
    crash_watch::note_page_load(label);
  };
  // The page of a window lost its own process and loads again: its next start
  // takes the report of that end.
  hooks.page_process_ended = [](const std::string& label, shell::gtk::PageProcessEnd why) {
    using R = crash_watch::PageEndReason;
    const R reason = why == shell::gtk::PageProcessEnd::OutOfMemory ? R::OutOfMemory
                     : why == shell::gtk::PageProcessEnd::Stopped   ? R::Stopped
                                                                    : R::Crashed;
    (void)crash_watch::record_page_end(label, reason, config.version);
  };
  hooks.window_event = [](const std::string& label, shell::WindowEvent ev) -> bool {
    auto emit_fullscreen = [&] {
      if (auto w = app.host->window(label)) {
        if (auto fs = w->is_fullscreen()) (void)app.host->emit_all("window:fullscreen-changed", Json(*fs));
      }
    };
    if (label == quick_entry::kLabel) return quick_entry::on_window_event(app, ev);
    switch (ev) {
      case shell::WindowEvent::Resized:
        emit_fullscreen();
        break;
      case shell::WindowEvent::FocusGained:
        state.last_focused.set(label);
        commands::app_menu::refresh(app);
        emit_fullscreen();
        break;
      case shell::WindowEvent::FocusLost:
        emit_fullscreen();
        break;
      case shell::WindowEvent::CloseRequested:
        if (label == "main") {
          if (auto w = app.host->window(label)) (void)w->hide();
          return true;
        }
        break;
      case shell::WindowEvent::Destroyed:
        commands::app_menu::window_destroyed(app, label);
        voice::commands::stop_webview_sessions(label);
        if (label != "main") persist_session_windows_excluding(app, label);
        else {
          commands::pty::close_all_ptys();  // terminals live only as long as the main window
          paperloom_core::runtime::post_blocking([] { diagnostics::analytics::flush_once(); });
        }
        break;
      case shell::WindowEvent::Moved:
        break;
    }
    return false;
  };
  hooks.second_start = [](std::vector<std::string> args, std::string) {
    handle_second_start(app, args, [](const std::vector<std::string>& urls) { route_deep_links(app, urls); });
  };
  hooks.exit_requested = [] { persist_session_windows(app); };
  hooks.menu_activated = [](const std::string& id) { menu::dispatch(app, id); };
  hooks.key_press = [](const std::string& label, const shell::gtk::KeyPress& k) {
    if (label == "quick-entry") return false;
    return linux_gestures::on_key_press(app, label, {k.ctrl, k.shift, k.alt, k.super, k.key, k.other_groups});
  };
  hooks.pinch = [](const std::string& label, shell::gtk::PinchPhase phase, double scale) {
    linux_gestures::on_pinch(app, label, static_cast<linux_gestures::PinchPhase>(phase), scale);
  };
  hooks.exit = [] {
    crash_watch::end_session();
    release_universes_for_exit();
    // No file watch reports into a process that is tearing down.
    paperloom_core::watch::shutdown();
  };
  hooks.setup = []() -> paperloom_core::Status {
    crash_watch::begin_session(config.version, app.paths.log_dir);
    // A logout or Ctrl+C saves and quits as File ▸ Exit does (the exit request
    // keeps the session's windows on the loop's thread).
    crash_watch::quit_on_termination([] {
      if (!app.host || !app.host->request_exit(0)) paperloom_core::log::error(kTarget, "failed to exit: the loop is gone");
    });
    // The zoom commands reach the child web views through their registry.
    commands::zoom::set_child_webviews(webviews::zoom_views(app.host));
    // Only what the main window needs to show is made here; the services that
    // the first frame need not wait for start in `hooks.started`.
    // The stored OpenReview session is read from the keychain on the client's first use.
    commands::openreview_account::install(dispatch.events);
    // Closing a library keeps it open while another window still shows it.
    commands::app_menu::install_neighbours(app);
    // The menu bar exists before any window, so every window shows it.
    auto built = menu::build_app_menu(app);
    if (!built) return std::unexpected(built.error());
    if (auto st = menu::install_app_menu(*built); !st) return st;
    commands::app_menu::register_menu(app, *built);
    paperloom_core::runtime::post_blocking([] { menu::refresh_recent_menu(app); });
    const shell::WindowConfig* tmpl = config.main_window();
    if (!tmpl) {
      record_panic("building the application failed: main window config missing", "app/run.cc:0:0");
      return std::unexpected(paperloom_core::Error::msg("main window config missing"));
    }
    auto main = build_orvanta_window(app, *tmpl);
    if (!main) {
      record_panic("building the application failed: " + main.error().display(), "app/run.cc:0:0");
      return std::unexpected(main.error());
    }
    const unsigned flags = started_hidden() ? shell::window_state::kAllButVisible : shell::window_state::kAll;
    (void)app.host->restore_window_state("main", flags);
    restore_session_windows(app);
    return {};
  };
  // After the main page's first load: a bare WebKitGTK window does none of this
  // before its first frame, and none of it is seen in that frame.
  hooks.started = [] {
    // The loopback server (import bridge, Word add-in), then the refresh of the
    // managed browser extension.
    commands::import_server::spawn(app);
    commands::browser_extension::refresh_on_startup();
    // Pushes to the backend go through the local relay from here on.
    paperloom_core::runtime::post([] { git_push_relay::start_with_app(); });
    // The panel is built hidden once the main page stands, so that opening it
    // later only places and shows a loaded page (opened before, it builds itself).
    quick_entry::prepare(app);
    // A folder of an earlier version's embeddings is not used any more.
    paperloom_core::runtime::post_blocking([dir = app.paths.app_data_dir / "embeddings"] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    commands::routines::spawn(app);
    diagnostics::analytics::spawn(app.paths);
    (void)shell->register_url_schemes(config.deep_link_schemes);  // a failure is ignored
    commands::tray::set_quick_entry_toggle(&quick_entry::toggle);
    linux_tray::install_dbus_service();
    linux_tray::build(app, commands::app_menu::any_universe_open(app));
    // Links of the program's scheme given to this start go the same way as those of
    // a later start.
    auto links = deep_links_in(process_args(), config.deep_link_schemes);
    if (!links.empty()) route_deep_links(app, links);
  };

  shell = shell::gtk::create_shell(std::move(options), std::move(hooks));
  app.host = shell.get();
  dispatch.app = app;
  dispatch.events = events::make_app_events(shell.get());
  // An upgraded library's search index is updated in the background, as a task the page shows.
  paperloom_core::db::set_index_task_sink(dispatch.events);

  const int status = shell->run(args);
  paperloom_core::log::info(kTarget, "paperloom backend stopped", {{"status", std::to_string(status)}});
  shutdown_logging();
  // An installed update takes this process's place, with the same arguments.
  if (auto program = take_restart()) {
    exec_restart(*program, args.empty() ? std::vector<std::string>() : std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // The toolkit objects go with the process; tearing them down buys nothing.
  (void)shell.release();
  return status;
}

}  // namespace paperloom_lib
