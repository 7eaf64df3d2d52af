/*
 * Shuts down what the process runs for a library root, unless another window still shows that
 * root.
 */
#include "app/universe/close.h"

#include "app/universe/lock.h"
#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "core/log.h"

namespace paperloom_lib::universe::close {

bool close_root(const std::string& window_label, const std::string& root) {
  if (neighbours::other_window_uses_root(window_label, root)) {
    paperloom_core::log::info("paperloom_lib::universe::close", "universe close: root still in use by another window",
                              {{"root", root}});
    // Nothing has been stopped yet, so the other window keeps its git loop, README index and lock.
    return false;
  }
  neighbours::stop_git_loop(root);
  readme_index::stop_for_root(root);
  (void)neighbours::flush_workspace(root);  // a failed flush does not keep the root open
  lock::release(root);
  return true;
}

}  // namespace paperloom_lib::universe::close
