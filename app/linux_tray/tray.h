// The notification-area icon: its state (the front end's open tabs and whether
// "Import…" is enabled), the menu built from it, and the pushes of a refresh to
// the running tray service. The service answers D-Bus calls on a thread of its
// own; what it runs here only posts window work to the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace paperloom_lib::linux_tray {

struct TrayTab {
  std::string id;
  std::string title;
  bool active = false;
  bool operator==(const TrayTab&) const = default;
};

// One entry of the tray menu as the service renders it through dbusmenu.
struct TrayMenuEntry {
  enum class Kind { Standard, Separator, Submenu };
  Kind kind = Kind::Standard;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string menu_id;  // empty: clicking does nothing
  std::vector<TrayMenuEntry> children;
};

// What the running service offers back: a request to read the item again and
// announce what changed. Must not wait for the service's own calls.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  virtual void refresh() = 0;
};

struct TrayState {
  std::mutex tab_mu;
  std::vector<TrayTab> tabs;
  bool import_enabled = false;
  std::mutex handle_mu;
  std::shared_ptr<TrayHandle> handle;
};

struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string argb;  // ARGB32, network byte order, rows from the top
};

// The tray's pixmaps: the embedded icons decoded once, at first use.
const std::vector<Pixmap>& icons();
// Decodes PNG files into ARGB32 pixmaps, leaving out those that do not decode.
std::vector<Pixmap> decode_icons(const std::vector<std::string>& pngs);

// Doubles every "_" so dbusmenu shows the label as written, with no access key.
std::string escape_label(std::string_view label);
std::vector<TrayMenuEntry> build_menu(const AppHandle& app);

// How the service starts; plugged in by the D-Bus layer (none: no tray).
using StartFn = std::function<paperloom_core::Result<std::shared_ptr<TrayHandle>>(const AppHandle&)>;
void set_starter(StartFn fn);

// Registers the state, with "Import…" enabled as asked (whether a library is
// open), and starts the tray in the background.
void build(const AppHandle& app, bool import_enabled);
void set_import_enabled(const AppHandle& app, bool enabled);
void set_tabs(const AppHandle& app, std::vector<TrayTab> tabs);
// Pushes a refresh through the running service's handle, not waiting for it.
void update(const AppHandle& app);

}  // namespace paperloom_lib::linux_tray
