// The GTK 3 + WebKitGTK 4.1 desktop shell. This header is free of toolkit types so
// that the application's start-up can own a shell without including GTK.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/host.h"

namespace paperloom_lib::shell::gtk {

// A key press on a main window, for the menu's key bridge.
struct KeyPress {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::uint32_t key = 0;                    // lower-cased key value
  std::vector<std::uint32_t> other_groups;  // the same key in the keymap's other groups (non-Latin keys only)
};

enum class PinchPhase { Begin, Update, End, Cancel };

// Why a web view's own page process ended while the program runs on.
enum class PageProcessEnd { Crashed, OutOfMemory, Stopped };

struct Hooks {
  // All hooks run on the main thread.
  std::function<Status()> setup;  // once, before the event loop; an error stops start-up
  // Once, when the main window's page has first loaded (or a few seconds after
  // set-up, should it never load): services the first frame need not wait for.
  std::function<void()> started;
  // Application commands of a page. False: unknown name, the shell answers "not found".
  std::function<bool(IncomingCall)> command;
  std::function<void(const std::string& webview_label)> page_load_started;
  // The page process of a window's web view ended (a crash of the web engine,
  // its memory limit, a kill); the shell loads the page again on its own.
  std::function<void(const std::string& webview_label, PageProcessEnd why)> page_process_ended;
  // Returns true to refuse the event's default action (only for CloseRequested).
  std::function<bool(const std::string& label, WindowEvent event)> window_event;
  std::function<void(std::vector<std::string> args, std::string cwd)> second_start;
  std::function<void()> exit_requested;
  std::function<void()> exit;
  // A chosen menu item; true when a key press was taken as one (the page does
  // not see it); a touchpad pinch on a main window's page.
  std::function<void(const std::string& id)> menu_activated;
  std::function<bool(const std::string& label, const KeyPress& press)> key_press;
  std::function<void(const std::string& label, PinchPhase phase, double scale)> pinch;
};

struct Options {
  std::string app_id = "com.paperloom";
  std::string product_name = "Orvanta";
  std::string version;
  std::string scheme = "paperloom-app";  // serves the embedded front end under <scheme>://localhost/
  AssetTable assets;
  std::optional<std::string> dev_server_url;  // development builds load the pages from here
  bool automation = false;                    // allow WebDriver to drive the main window
  std::filesystem::path data_dir;             // the application's own data folder (web storage)
  std::filesystem::path cache_dir;
  std::filesystem::path window_state_file;
  std::filesystem::path store_dir;  // the key-value store's files
  bool developer_extras = false;
  // Which addresses a main window may navigate to; all others are refused and
  // reported to the page as "pl:main-window:external-nav".
  std::function<bool(const std::string& url)> navigation_allowed;
  // Shown to the pages with their window label.
  std::string default_library;
  // A PNG given to every window that sets no icon of its own.
  std::string_view default_icon_png;
};

class GtkShell : public ShellHost {
 public:
  // Runs the application; returns the process's exit status.
  virtual int run(const std::vector<std::string>& argv) = 0;
  // The URL under which a template's page is shown.
  virtual std::string page_url(const std::string& relative) const = 0;
  // Makes this program the desktop's handler of links of the schemes.
  virtual Status register_url_schemes(const std::vector<std::string>& schemes) = 0;
};

// The longest a quit waits, from its exit_requested hook, for the pages to
// answer "app:quitting" and for the saves they started; then the loop ends.
inline constexpr std::chrono::milliseconds kQuitSettleLimit{3000};

std::unique_ptr<GtkShell> create_shell(Options options, Hooks hooks);

// Whether a page address belongs to the application's own origin.
bool is_own_origin(std::string_view url, std::string_view scheme, const std::optional<std::string>& dev_server_url);

}  // namespace paperloom_lib::shell::gtk
