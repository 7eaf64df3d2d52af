// The desktop shell as the rest of the application sees it: a few narrow
// interfaces over windows, web views, events and the desktop's services. Only the
// code under app/shell/gtk/ implements them on GTK and WebKitGTK; commands and
// tests work against these interfaces (tests with small fakes, no display).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace paperloom_lib::shell {

class ChildWebViews;  // app/shell/child_webviews.h

using Json = nlohmann::ordered_json;
using paperloom_core::Result;
using paperloom_core::Status;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What a window is to the shell. A main window shows the menu bar and is told of
// the addresses and new-window requests it was refused ("pl:main-window:external-nav");
// a panel (the quick entry) has no menu bar, and its refused requests are dropped
// without a word, so nothing of them reaches a browser.
enum class WindowRole { Main, Panel };

// One window template of the compiled configuration. Main windows are built from
// a copy of the entry labelled "main"; only label, fullscreen, visible and
// decorations are changed on the copy.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  std::optional<Rgba> background_color;
  bool drag_drop_enabled = true;
  WindowRole role = WindowRole::Main;
  // Requests to the window manager, which honours them as far as it can.
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  // The window and its web view draw nothing under the page's own pixels.
  bool transparent = false;
  // A click on the unfocused window focuses it and reaches the page, instead of
  // only focusing it (or, with no window manager to give the focus, only reaching it).
  bool accept_first_mouse = false;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// A display of the desktop: its bounds in physical pixels (the whole screen area,
// not the work area left by panels) and how many physical pixels one logical
// pixel takes.
struct Monitor {
  Position position;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A top-level window of the shell with the web view it shows. Every operation may
// be called from any thread: it is carried out on the main thread, and queries
// wait for the answer there. A window that is gone answers "no" or fails.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status close() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_title(std::string title) = 0;
  virtual Status start_dragging() = 0;
  virtual Status move_to(Position physical) = 0;
  // The size of the window's content, in logical pixels.
  virtual Status set_inner_size(std::int32_t width, std::int32_t height) = 0;

  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<Position> outer_position() const = 0;  // physical pixels
  // The monitor that holds the window; nothing when it cannot be told.
  virtual std::optional<Monitor> current_monitor() const = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// What a main window is built with beyond its template.
struct BuildOptions {
  // Script run before the page's own scripts on the window's first load only: a
  // reload (the page's process ended, the user reloaded) starts from what the
  // page kept since, as a window without one does.
  std::optional<std::string> init_script;
};

// The desktop's helpers that the shell offers besides windows.
class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the desktop's default handler for a URL or a path without waiting for it.
  virtual Status open(std::string_view url_or_path) = 0;
  // Shows the item selected in the file manager (the session's
  // org.freedesktop.FileManager1, else its folder opened). The path exists.
  virtual Status reveal(std::string_view path);
};

// Per-application key-value store: named JSON files of string keys.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual Result<std::optional<Json>> get(std::string_view store, std::string_view key) = 0;
  virtual Status set(std::string_view store, std::string_view key, const Json& value) = 0;
  virtual Status remove(std::string_view store, std::string_view key) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

enum class DialogKind { OpenFile, OpenFiles, Folder, Save };

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::vector<FileFilter> filters;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
};

// One item chosen in a dialog: a local path, or a URL where the desktop offers
// no local path for it (a file of a remote folder, say).
struct PickedItem {
  std::string value;
  bool is_url = false;
  bool operator==(const PickedItem&) const = default;
};

using DialogAnswer = std::optional<std::vector<PickedItem>>;  // nothing: cancelled

// A question the program asks the researcher itself, in a dialog of the window
// a call came from: what the native side then does was seen by them, not
// merely named by a page.
struct ConfirmRequest {
  std::string window_label = "main";  // the window the dialog belongs to
  std::string title;                  // the dialog's title
  std::string question;               // the whole question, naming every path it concerns
  std::string accept_label;           // the button that says yes; the other is "Cancel"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog on the main thread and waits until the user answers it. A
  // caller on another thread blocks for as long as the user takes, so callers
  // wait on the blocking pool, never on a runtime worker.
  virtual Result<DialogAnswer> run(const DialogRequest& request) = 0;
  // Asks and waits the same way: true when the researcher said yes. A desktop
  // that cannot ask answers no.
  virtual Result<bool> confirm(const ConfirmRequest& request) {
    (void)request;
    return false;
  }
};

// The desktop's regular clipboard (X11's CLIPBOARD selection, not the primary
// one). Writes put the content up and return without waiting for another program
// to take it; every operation may be called from any thread. Failure texts carry
// their step: "open clipboard: ", "decode png: ", "write clipboard: ",
// "read clipboard text: ", "read clipboard image: ", "encode clipboard png: ".
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status write_text(std::string_view text) = 0;
  // A PNG file, offered to other programs as an image (image/png among others).
  virtual Status write_png(std::string_view png) = 0;
  // One line of a text/uri-list, offered under that target only.
  virtual Status write_uri_list(std::string_view uri_list) = 0;
  virtual Result<std::optional<std::string>> read_text() = 0;
  // The clipboard's image as a PNG file of 8-bit RGBA; nothing when it holds none.
  virtual Result<std::optional<std::string>> read_png() = 0;
};

class MenuSurface;

// The running application as commands and hooks see it.
class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Labels of the open top-level web-view windows (the quick-entry window included).
  virtual std::vector<std::string> window_labels() const = 0;
  virtual WindowPtr window(std::string_view label) const = 0;
  // Builds a main window from a template; the caller has set its label.
  virtual Result<WindowPtr> build_window(const WindowConfig& config, const BuildOptions& options) = 0;
  // Restores a window's saved size, position and states (flag bits as in WindowStateFlags).
  virtual Status restore_window_state(std::string_view label, unsigned flags) = 0;

  // Events to the pages. A name that is not a valid event name is refused.
  virtual Status emit_all(std::string_view event, const Json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Sends one message of a per-call channel to the web view that created it.
  virtual Status send_channel(std::string_view webview_label, std::uint64_t channel_id, std::uint64_t index,
                              const Json& message, bool end) = 0;

  // Runs `job` on the main thread (at once when already there, else queued).
  virtual void post_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;
  // Asks the event loop to end the application with `code`. False when the
  // request could not be delivered.
  virtual bool request_exit(int code) = 0;

  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual KeyValueStore& store() = 0;
  // Null where the shell offers no clipboard.
  virtual Clipboard* clipboard() { return nullptr; }
  // Null where the shell cannot lay web views over its windows.
  virtual ChildWebViews* child_webviews() { return nullptr; }

  // Gives the web view of `webview_label` the keyboard focus and, when
  // `native_paste`, runs the browser engine's own Paste command in it. Posted to
  // the main thread; fails at once when no web view has the label.
  virtual Status focus_and_paste(std::string_view webview_label, bool native_paste);
  // Starts `script` in the page of that web view (its main world), not waiting for it.
  virtual Status run_script(std::string_view webview_label, std::string script);

  // The application menu bar; null where the shell has none.
  virtual MenuSurface* menu_surface() { return nullptr; }
  // Sets the page zoom factor of a main window's web view.
  virtual Status set_page_zoom(std::string_view webview_label, double factor);

  // The mouse pointer and the monitors, in physical pixels; nothing where the
  // desktop cannot tell. The primary monitor is the one the desktop names so, else
  // its first.
  virtual std::optional<Position> cursor_position() const { return std::nullopt; }
  virtual std::optional<Monitor> monitor_at(Position physical) const {
    (void)physical;
    return std::nullopt;
  }
  virtual std::optional<Monitor> primary_monitor() const { return std::nullopt; }
};

// One call of an application command from a page, as the shell hands it on.
// `answer` may be called from any thread, exactly once: `ok` false carries the
// error value (for the program's commands a JSON string with the error text).
struct IncomingCall {
  std::string webview_label;
  std::string window_label;
  std::string command;
  std::shared_ptr<const Json> args;  // the payload object; never null
  std::optional<std::string> raw_body;  // a bytes payload instead of JSON
  std::map<std::string, std::string> headers;  // the headers of a bytes payload (lower-case names)
  // True when the call came from the top frame of a page of the application's own
  // origin (the embedded front end, or the development server in development builds).
  bool trusted_origin = false;
  std::function<void(bool ok, Json value)> answer;
};

// What the shell reports of a window to the application's window-event hook.
enum class WindowEvent { Resized, Moved, FocusGained, FocusLost, CloseRequested, Destroyed };

// Flags of the window-state service.
namespace window_state {
inline constexpr unsigned kSize = 1u << 0;
inline constexpr unsigned kPosition = 1u << 1;
inline constexpr unsigned kMaximized = 1u << 2;
inline constexpr unsigned kVisible = 1u << 3;
inline constexpr unsigned kDecorations = 1u << 4;
inline constexpr unsigned kFullscreen = 1u << 5;
inline constexpr unsigned kAll = kSize | kPosition | kMaximized | kVisible | kFullscreen;  // 0x2F
inline constexpr unsigned kAllButVisible = kAll & ~kVisible;                             // 0x27
}  // namespace window_state

// Event names are letters and digits of any script and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace paperloom_lib::shell
