/*
 * Serves the compiled-in PAPERLOOM_SOURCE_DIR as one shared path.
 */
#include <filesystem>

#include "testing/fixtures.h"

namespace paperloom_testing {

const fs::path& source_dir() {
  // Static, so the returned reference outlives the call.
  static const fs::path dir(PAPERLOOM_SOURCE_DIR);
  return dir;
}

}  // namespace paperloom_testing
