/*
 * Joins the push relay to the process: git's runner gets its two hooks into the backend session,
 * the relay is spawned, and its address then goes to the session.
 */
#include "app/git_push_relay/startup.h"

#include "core/account/session.h"
#include "app/git_cli/run.h"
#include "app/git_push_relay/relay.h"

namespace paperloom_lib::git_push_relay {

namespace session = paperloom_core::account::session;

void start_with_app() {
  git_cli::set_backend_hooks(
      [](std::span<const std::string> args) {
        std::vector<git_cli::ConfigPair> out;
        for (auto& p : session::git_config_for(std::vector<std::string>(args.begin(), args.end()))) {
          out.push_back({std::move(p.key), std::move(p.value)});
        }
        return out;
      },
      [](std::string text) { return session::hide_push_relay(std::move(text)); });
  spawn([]() -> std::optional<Session> {
    auto s = session::current_session();
    // A session without a token or site counts as signed out.
    if (!s || !s->token || !s->site_url) return std::nullopt;
    return Session{*s->token, *s->site_url};
  });
  // endpoint() is read only after spawn(); when null, nothing is published.
  if (const Endpoint* e = endpoint()) (void)session::set_relay_endpoint({e->base_url, e->secret});
}

}  // namespace paperloom_lib::git_push_relay
