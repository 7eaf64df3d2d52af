// Usage events: the queue in analytics.db (one worker thread owning its
// connection), kept whether or not an endpoint is set, and its delivery in
// batches of at most 200 to the account site's events endpoint once the front
// end has given the site and a key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"

namespace paperloom_core::net {
class Client;
}
namespace paperloom_lib {
struct AppPaths;
}

namespace paperloom_lib::diagnostics::analytics {

struct QueuedEvent {
  std::int64_t id = 0;
  std::int64_t ts_ms = 0;
  std::string event_type;
  std::optional<std::string> props_json;
};

// Stores the database path of the application's data folder and starts the
// loop that sends a batch every minute, or at once when the queue has grown.
void spawn(const AppPaths& paths, const paperloom_core::net::Client& client);
// The process's own client, which the two calls below send with: the command
// layer's shared one, plugged in as its table is built into the program. Before
// it is plugged they do nothing.
void set_process_client(const paperloom_core::net::Client& (*client)());
void spawn(const AppPaths& paths);
std::optional<std::filesystem::path> analytics_db_path();
std::int64_t now_ms();

// Queues one event of the page: a type of 1 to 64 bytes once trimmed (others
// are dropped), its properties as compact JSON with sorted keys. A queue that
// cannot be opened drops the event, and says so in the debug log.
void emit(std::string_view event_type, const std::optional<paperloom_core::json::Json>& props);
// Empties the queue; fails when the queue cannot be opened.
paperloom_core::Status purge();

// Where batches go. A site or key that is absent or blank stops uploads; a
// version or platform that is absent or blank keeps the one set before.
struct Endpoint {
  std::optional<std::string> site_url, api_key, app_version, platform;
};
void set_endpoint(const Endpoint& endpoint);

paperloom_core::Result<std::int64_t> insert_event(std::int64_t ts_ms, const std::string& type,
                                                  const std::optional<std::string>& props);
paperloom_core::Result<std::vector<QueuedEvent>> load_batch();
paperloom_core::Status delete_events(const std::vector<std::int64_t>& ids);
paperloom_core::Status purge_events();

// One flush; serialised with every other flush of the process.
void flush_once(const paperloom_core::net::Client& client);
void flush_once();

// What the site says of a key: `reason` is "ok", "missing_key", "insecure_site",
// "network", "http_<status>", the site's own reason, or "invalid".
struct KeyCheck {
  bool valid = false;
  std::string reason;
  std::optional<std::int64_t> user_id, key_id;
  std::optional<std::string> name;
};
KeyCheck verify_key(const paperloom_core::net::Client& client, std::string_view site_url, std::string_view api_key);

// Tests: where the queue lives (closing the open connection), the clock, and
// whether a wake-up is pending (taking it).
void set_db_path_for_tests(std::optional<std::filesystem::path> path);
void set_clock_for_tests(std::function<std::int64_t()> now_ms);
bool take_wake_for_tests();
void clear_endpoint_for_tests();

}  // namespace paperloom_lib::diagnostics::analytics
