// The library folders wired to the windows' workspaces: a window that
// subscribes to a root's workspace starts the root's README upkeep and then its
// git loop; settings saves and closes reach the loop too. The wiring is made
// when the program loads, before anything subscribes.
#pragma once

namespace paperloom_lib::universe {

// True: the wiring is in place. Naming it keeps the wiring in the program.
bool wired();

}  // namespace paperloom_lib::universe
