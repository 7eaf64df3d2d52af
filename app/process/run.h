#pragma once

#include "app/shell/assets.h"

namespace paperloom_lib {

// Runs the application on the embedded front end; returns the process's exit status.
int run(int argc, char** argv, const shell::AssetTable& assets);

}  // namespace paperloom_lib
