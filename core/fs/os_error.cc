/*
 * Words an IoError for display, trying its carried text before its code.
 */
#include "core/fs/os_error.h"

namespace paperloom_core::files {

std::string os_error_text(const IoError& err) {
  if (!err.text.empty()) return err.text;
  // Either category can hold errno values; other categories number their errors differently.
  if (err.code.category() == std::generic_category() || err.code.category() == std::system_category()) {
    return err.code.message() + " (os error " + std::to_string(err.code.value()) + ")";
  }
  return err.code.message();
}

}  // namespace paperloom_core::files
