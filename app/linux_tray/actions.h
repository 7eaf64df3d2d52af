// Namespace paperloom_lib::commands::tray, the path its callers name; it lives in app/linux_tray/.
// The tray menu's actions and labels, and the one way windows are brought forward
// from the tray and the quick entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/linux_tray/tray.h"

namespace paperloom_lib::commands::tray {

std::string truncate_label(std::string_view text, std::size_t max);
std::string tab_label(const linux_tray::TrayTab& tab);
// Shows, unminimises and focuses the window; each failure is ignored.
void show_window(const AppHandle& app, const std::string& label);
void on_menu_item(const AppHandle& app, std::string_view id);

// Shows or hides the quick-entry window; plugged in by the quick entry. Until
// then the tray's toggle does nothing.
void set_quick_entry_toggle(std::function<void(const AppHandle&)> toggle);
void toggle_quick_entry(const AppHandle& app);

}  // namespace paperloom_lib::commands::tray
