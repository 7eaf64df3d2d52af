// The shared state objects of the process. They are registered once at start-up,
// live until the process ends, and commands reach them through their context. The
// objects of subsystems that are not part of the program yet join as they land.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace paperloom_lib::commands::app_menu {
struct AppMenuState;
}
namespace paperloom_lib::linux_tray {
struct TrayState;
}
namespace paperloom_lib::quick_entry {
struct QuickEntryState;
}
namespace paperloom_lib::commands::mcp_server {
class McpServer;
}

namespace paperloom_lib {

// Labels of main windows opened fresh; each window's page learns it once.
class FreshWindows {
 public:
  void insert(const std::string& label) {
    std::lock_guard lock(mu_);
    labels_.insert(label);
  }
  // True when the label was there (and takes it out).
  bool take(const std::string& label) {
    std::lock_guard lock(mu_);
    return labels_.erase(label) > 0;
  }
  bool contains(const std::string& label) const {
    std::lock_guard lock(mu_);
    return labels_.count(label) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> labels_;
};

// The main window that last had the focus.
class LastFocusedWindow {
 public:
  void set(std::string label) {
    std::lock_guard lock(mu_);
    label_ = std::move(label);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return label_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> label_;
};

struct AppState {
  FreshWindows fresh;
  LastFocusedWindow last_focused;
  // The quick-entry panel's flags and timing; registered at start-up.
  std::shared_ptr<::paperloom_lib::quick_entry::QuickEntryState> quick_entry;
  // The menu bar's per-window state and the tray's; registered at start-up.
  std::shared_ptr<commands::app_menu::AppMenuState> menu;
  std::shared_ptr<linux_tray::TrayState> tray;
  // The local MCP server (stopped until the front end starts it); registered at start-up.
  std::shared_ptr<commands::mcp_server::McpServer> mcp;
};

}  // namespace paperloom_lib
