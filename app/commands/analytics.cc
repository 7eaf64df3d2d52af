// Usage events: the page's events into the queue, the site and key it is sent
// with, and the check of a key (app/diagnostics/analytics.h does the work).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/http.h"
#include "app/diagnostics/analytics.h"

namespace paperloom_lib::commands::analytics {

namespace room = diagnostics::analytics;

struct EmitArgs {
  std::string event_type;
  // Optional so that an event without properties can be told from one whose properties are an
  // empty object.
  std::optional<Json> props;
};
// All four may be absent, so the page can also report that it has no site or key.
struct SetEndpointArgs {
  std::optional<std::string> site_url, api_key, app_version, platform;
};
struct VerifyKeyArgs {
  std::string site_url, api_key;
};

}  // namespace paperloom_lib::commands::analytics

// props is listed with field, yet a request may leave it out, because its type is optional.
// eventType is a plain string, and without it the request is an argument error.
PL_ARGS_RECORD(paperloom_lib::commands::analytics::EmitArgs, field("eventType", &T::event_type), field("props", &T::props));
PL_ARGS_RECORD(paperloom_lib::commands::analytics::SetEndpointArgs, field("siteUrl", &T::site_url),
               field("apiKey", &T::api_key), field("appVersion", &T::app_version), field("platform", &T::platform));
PL_ARGS_RECORD(paperloom_lib::commands::analytics::VerifyKeyArgs, field("siteUrl", &T::site_url), field("apiKey", &T::api_key));
// valid and reason are part of every answer. The other three are left out when absent, not sent as
// null, so a refused key answers just {"valid": false, "reason": "..."}.
PL_ANSWER_RECORD(paperloom_lib::diagnostics::analytics::KeyCheck, field("valid", &T::valid),
                 field("reason", &T::reason), field("userId", &T::user_id).omit_if_absent(),
                 field("keyId", &T::key_id).omit_if_absent(), field("name", &T::name).omit_if_absent());

namespace paperloom_lib::commands::analytics {

namespace {

// Answers null whether or not the event was stored: a blank or too long type, or a database that
// cannot be written, is no error to the page.
Result<std::nullptr_t> analytics_emit(CommandContext&, const InArgs<EmitArgs>& in) {
  room::emit(in.args.event_type, in.args.props);
  return nullptr;
}

Result<std::nullptr_t> analytics_purge(CommandContext&, const NoArgs&) {
  // Unlike an emit, a purge passes its failure on, so the page does not take stored events for
  // deleted ones.
  PL_TRY(room::purge());
  return nullptr;
}

Result<std::nullptr_t> analytics_set_endpoint(CommandContext&, const SetEndpointArgs& a) {
  // The values are matched by position and all have the same type, so two in the wrong order would
  // still compile. All four go along in each call, the missing ones as absent.
  room::set_endpoint({a.site_url, a.api_key, a.app_version, a.platform});
  return nullptr;
}

// The null says that the attempt is over, not that the events were delivered.
Result<std::nullptr_t> analytics_flush_now(CommandContext&, const NoArgs&) {
  room::flush_once(http::client());
  return nullptr;
}

// A key that does not pass is still a successful command: the verdict is in the KeyCheck, for
// example valid false with reason "http_401" for a 401 answer.
Result<room::KeyCheck> analytics_verify_key(CommandContext&, const InArgs<VerifyKeyArgs>& in) {
  return room::verify_key(http::client(), in.args.site_url, in.args.api_key);
}

// The process's delivery sends with the command layer's shared client; plugged
// in once, as the command table is built into the program.
const bool kClientPlugged = [] {
  // Passes the function and not a client, so this initialiser does not itself ask for one while
  // the program's statics are still being set up.
  room::set_process_client(&http::client);
  return true;
}();

}  // namespace

// Setting the endpoint is the one command here not run through blocking_command. The others go to
// the database or the network.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"analytics_emit", Mode::Async, blocking_command<&analytics_emit>},
      {"analytics_flush_now", Mode::Async, blocking_command<&analytics_flush_now>},
      {"analytics_purge", Mode::Async, blocking_command<&analytics_purge>},
      {"analytics_set_endpoint", Mode::Async, command<&analytics_set_endpoint>},
      {"analytics_verify_key", Mode::Async, blocking_command<&analytics_verify_key>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::analytics
