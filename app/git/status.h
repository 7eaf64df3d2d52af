// Namespace paperloom_lib::commands::git::status, the path its callers name; it lives in app/git/.
// Git status subscriptions: one poller per subscribed folder runs git's status
// every 2.5 seconds and sends each snapshot to every channel subscribed to that
// folder. A folder is keyed by the exact text the front end sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace paperloom_lib::commands::git::status {

// Sends one snapshot to a subscriber; false when the subscriber is gone (ignored).
using Send = std::function<bool(const nlohmann::ordered_json& snapshot)>;

std::uint64_t subscribe(const std::string& cwd, const std::string& webview_label, Send send);
void remove_subscription(std::uint64_t id);
// Every subscription the web view made (it started loading a page).
void drop_webview_subscriptions(const std::string& webview_label);
// An extra poll now, or a restart of a poller that found no repository.
void refresh(const std::string& cwd);

// The pause between polls; tests shorten it.
void set_poll_period(std::chrono::milliseconds period);
// Pollers running right now, over all folders.
std::size_t running_pollers();

}  // namespace paperloom_lib::commands::git::status
