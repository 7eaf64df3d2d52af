#pragma once

namespace paperloom_lib {

// Runs the application; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace paperloom_lib
