/*
 * Prints a notice to stderr and returns 0, whatever the arguments.
 */
#include "app/run.h"

#include <cstdio>

namespace paperloom_lib {

int run(int, char**) {
  std::fprintf(stderr, "paperloom: the desktop window is not built yet; use tools/paperloom-invoke for commands.\n");
  return 0;
}

}  // namespace paperloom_lib
