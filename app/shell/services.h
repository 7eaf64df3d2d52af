// The shell's own service commands ("plugin:<service>|<command>"), which page code
// uses for windows, events, dialogs, the store and the opener. They never reach the
// command guard: the access table of the application windows decides instead.
#pragma once

#include <string_view>

#include "app/shell/host.h"

namespace paperloom_lib::shell {

struct ServiceInfo {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};

// Whether the window may call the service command: "main" and "main-*" windows get
// the compiled grants for pages of the application's own origin; "quick-entry" the
// four event commands; every other window nothing.
bool service_command_allowed(std::string_view full_name, std::string_view window_label, bool local_content);

// Number of commands the compiled grants allow the main windows.
std::size_t granted_service_command_count();

// Handles a call whose name begins with "plugin:"; false for every other name.
bool handle_service_command(IncomingCall& call, ShellHost& host, const ServiceInfo& info);

}  // namespace paperloom_lib::shell
