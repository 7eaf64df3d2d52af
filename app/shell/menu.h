// The application's native menu bar as the rest of the program sees it: a tree of
// plain descriptions that the shell turns into the desktop's menu, and a few
// changes by item id afterwards. Every call may come from any thread; the shell
// carries it out on the main thread and waits for it there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::shell {

enum class MenuNodeKind { Item, Check, Separator, Submenu };

struct MenuNodeSpec {
  MenuNodeKind kind = MenuNodeKind::Item;
  std::string id;  // unique in the menu bar; empty for separators
  std::string label;
  bool enabled = true;
  bool checked = false;                     // check items
  std::optional<std::string> accelerator;   // registered with the desktop ("CmdOrCtrl+W")
  // Shown beside the label only: the key goes to the page, which handles it.
  std::optional<std::string> shown_accelerator;
  std::vector<MenuNodeSpec> children;       // submenus
};

class MenuSurface {
 public:
  virtual ~MenuSurface() = default;
  // Installs the menu bar (its top submenus in order) as the application menu.
  virtual paperloom_core::Status install(const std::vector<MenuNodeSpec>& menubar) = 0;
  virtual paperloom_core::Status set_enabled(std::string_view id, bool enabled) = 0;
  virtual paperloom_core::Status set_checked(std::string_view id, bool checked) = 0;
  // Changes the key shown beside an item's label (none: nothing shown); nothing is registered.
  virtual paperloom_core::Status set_shown_accelerator(std::string_view id, const std::optional<std::string>& accel) = 0;
  // Replaces every child of the submenu `id`.
  virtual paperloom_core::Status set_children(std::string_view id, const std::vector<MenuNodeSpec>& children) = 0;
};

}  // namespace paperloom_lib::shell
