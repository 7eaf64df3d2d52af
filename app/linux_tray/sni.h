// The tray service on the session bus: a StatusNotifierItem at
// "/StatusNotifierItem" with its dbusmenu menu at "/MenuBar", served on a thread
// of its own with its own main context, so no D-Bus call ever runs on the
// toolkit's thread.
#pragma once

#include <memory>
#include <string>

#include "app/linux_tray/tray.h"

namespace paperloom_lib::linux_tray {

// Makes `build` start this service.
void install_dbus_service();

// Starts one service for the application on the session bus (or the bus at
// `address` when given); fails when the bus or the watcher cannot be reached.
paperloom_core::Result<std::shared_ptr<TrayHandle>> start_dbus_service(const AppHandle& app,
                                                                       const std::string& address = {});

}  // namespace paperloom_lib::linux_tray
