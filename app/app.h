// The running application as the shell's own operations see it: the desktop
// shell, the shared state objects, the compiled configuration and the per-user
// folders. Cheap to copy; the pointees live until the process ends.
#pragma once

#include "app/process/config.h"
#include "app/process/paths.h"
#include "app/shell/host.h"
#include "app/state.h"

namespace paperloom_lib {

struct AppHandle {
  shell::ShellHost* host = nullptr;  // null without a desktop (paperloom-invoke)
  AppState* state = nullptr;
  const AppConfig* config = nullptr;
  AppPaths paths;
};

}  // namespace paperloom_lib
