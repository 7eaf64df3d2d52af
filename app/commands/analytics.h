// The usage-event commands over the queue of app/diagnostics/analytics.h, and
// the process's start of its delivery, on the command layer's HTTP client.
#pragma once

namespace paperloom_lib {
struct AppPaths;
}

namespace paperloom_lib::commands::analytics {

// Stores the database path of the application's data folder and starts the loop.
void spawn(const AppPaths& paths);

// One flush; serialised with every other flush of the process.
void flush_once();

}  // namespace paperloom_lib::commands::analytics
