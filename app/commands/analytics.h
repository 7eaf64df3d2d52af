// The usage-event queue (analytics.db, one worker thread owning its connection)
// and its delivery in batches to the account site's events endpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_lib {
struct AppPaths;
}

namespace paperloom_lib::commands::analytics {

struct QueuedEvent {
  std::int64_t id = 0;
  std::int64_t ts_ms = 0;
  std::string event_type;
  std::optional<std::string> props_json;
};

// Stores the database path of the application's data folder and starts the loop.
void spawn(const AppPaths& paths);
std::optional<std::filesystem::path> analytics_db_path();
std::int64_t now_ms();

paperloom_core::Result<std::int64_t> insert_event(std::int64_t ts_ms, const std::string& type,
                                                  const std::optional<std::string>& props);
paperloom_core::Result<std::vector<QueuedEvent>> load_batch();
paperloom_core::Status delete_events(const std::vector<std::int64_t>& ids);
paperloom_core::Status purge_events();

// One flush; serialised with every other flush of the process.
void flush_once();

// Tests: where the queue lives (closing the open connection), the clock, and
// whether a wake-up is pending (taking it).
void set_db_path_for_tests(std::optional<std::filesystem::path> path);
void set_clock_for_tests(std::function<std::int64_t()> now_ms);
bool take_wake_for_tests();
void clear_endpoint_for_tests();

}  // namespace paperloom_lib::commands::analytics
