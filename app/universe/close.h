// Closing a library root for one window. The root's background services and its
// lock belong to the process, so they stop only when no other open window still
// shows the root: the git loop and README upkeep first, so no cycle runs while
// the workspace state is written, then the state flush, and the lock last.
#pragma once

#include <string>

namespace paperloom_lib::universe::close {

// True when the root's services were stopped (false: another window uses it).
bool close_root(const std::string& window_label, const std::string& root);

}  // namespace paperloom_lib::universe::close
