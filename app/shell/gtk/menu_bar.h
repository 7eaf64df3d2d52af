// The application menu bar on GTK: a GMenu model with one GSimpleAction per
// registered item (a boolean state for check items), accelerators through the
// application, and one parametrised action for the entries that carry data
// (Open Recent, Export). The desktop sees the menu and its actions on the bus
// through the application's own org.gtk.Menus and org.gtk.Actions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell/menu.h"

typedef struct _GtkApplication GtkApplication;

namespace paperloom_lib::shell::gtk {

// The action name of a menu id: ":" and any other character an action name
// cannot hold become ".".
std::string action_name_of(std::string_view id);
// "CmdOrCtrl+Shift+=" → "<Control><Shift>equal"; empty when the key is unknown.
std::string gtk_accelerator_of(std::string_view accelerator);

struct MenuBarOptions {
  std::function<GtkApplication*()> app;
  std::function<void(std::function<void()>)> post_main;
  std::function<bool()> on_main_thread;
  std::function<void(const std::string& id)> activated;  // on the main thread
  std::function<void()> installed;                       // on the main thread, after install
};

std::unique_ptr<MenuSurface> make_menu_bar(MenuBarOptions options);

}  // namespace paperloom_lib::shell::gtk
