// The key and pinch bridges of a main window: key presses on the top-level
// window (with the same physical key in the keymap's other groups for keys of a
// non-Latin layout) and touchpad pinches on its web view, handed to the program.
#pragma once

#include <functional>
#include <string>

#include "app/shell/gtk/gtk_shell.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace paperloom_lib::shell::gtk {

struct WindowBridges {
  std::function<bool(const std::string& label, const KeyPress& press)> key_press;  // true: taken
  std::function<void(const std::string& label, PinchPhase phase, double scale)> pinch;
};

// Connects both for the lifetime of the widgets.
void connect_window_bridges(GtkWindow* window, GtkWidget* view, const std::string& label, WindowBridges bridges);

}  // namespace paperloom_lib::shell::gtk
