#include "app/git_push_relay/startup.h"

#include <gtest/gtest.h>

#include "core/account/session.h"
#include "app/git_cli/run.h"
#include "app/git_push_relay/relay.h"

namespace paperloom_lib::git_push_relay {
namespace {

namespace session = paperloom_core::account::session;

TEST(RelayStartup, PublishesTheRelayAndRoutesBackendPushesThroughIt) {
  start_with_app();
  const Endpoint* e = endpoint();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->base_url.starts_with("http://127.0.0.1:"));
  // The session holds the first address published in this process (another
  // test of this binary may have set one already); git is routed through it.
  const auto published = session::relay_endpoint();
  ASSERT_TRUE(published);
  start_with_app();  // a second start changes nothing
  EXPECT_EQ(endpoint()->base_url, e->base_url);

  session::store_session("tok-123", "https://backend.example");
  const std::vector<std::string> push{"push", "https://backend.example/git/notes.git"};
  bool via_relay = false;
  for (const auto& p : git_cli::backend_config_for(push)) {
    via_relay = via_relay || p.key == "url." + published->base_url + "/.pushInsteadOf";
  }
  EXPECT_TRUE(via_relay);
  EXPECT_EQ(git_cli::hide_push_relay("To " + published->base_url + "/git/notes.git"),
            "To https://backend.example/git/notes.git");
  session::store_session(std::nullopt, std::nullopt);
  EXPECT_TRUE(git_cli::backend_config_for(push).empty());
  git_cli::set_backend_hooks(nullptr, nullptr);
}

}  // namespace
}  // namespace paperloom_lib::git_push_relay
