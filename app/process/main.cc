#include <cstdio>
#include <cstdlib>

#include "app/process/run.h"
#include "core/runtime.h"

int main(int argc, char** argv) {
  const int status = paperloom_lib::run(argc, argv, paperloom_assets::table());
  // The exit hooks have saved and released everything by now. Background work
  // gets a moment to finish; what is still stuck after it (a keychain prompt
  // nobody answers) must not keep the program from ending, so the process ends
  // here instead of in static destructors that would wait for it.
  (void)paperloom_core::runtime::finish_within(std::chrono::seconds(3));
  std::fflush(nullptr);
  std::_Exit(status);
}
