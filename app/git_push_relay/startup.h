// The push relay as part of the running program: started once at set-up, its
// address handed to the backend session, and git's runner told to ask the
// session for its configuration and to hide the relay's loopback address.
#pragma once

namespace paperloom_lib::git_push_relay {

// Blocks while the relay binds its port; run it on the asynchronous runtime.
void start_with_app();

}  // namespace paperloom_lib::git_push_relay
