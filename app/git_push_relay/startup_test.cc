#include "app/git_push_relay/startup.h"

#include <gtest/gtest.h>

#include "app/commands/session.h"
#include "app/git_cli/run.h"
#include "app/git_push_relay/relay.h"

namespace paperloom_lib::git_push_relay {
namespace {

namespace session = paperloom_lib::commands::session;

TEST(RelayStartup, PublishesTheRelayAndRoutesBackendPushesThroughIt) {
  start_with_app();
  const Endpoint* e = endpoint();
  ASSERT_NE(e, nullptr);
  const auto published = session::relay_endpoint();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->base_url, e->base_url);
  EXPECT_EQ(published->secret, e->secret);
  start_with_app();  // a second start changes nothing
  EXPECT_EQ(endpoint()->base_url, e->base_url);

  session::store_session("tok-123", "https://backend.example");
  const std::vector<std::string> push{"push", "https://backend.example/git/notes.git"};
  const auto pairs = git_cli::backend_config_for(push);
  bool via_relay = false;
  for (const auto& p : pairs) via_relay = via_relay || p.key.find(e->base_url) != std::string::npos;
  EXPECT_TRUE(via_relay);
  EXPECT_EQ(git_cli::hide_push_relay("To " + e->base_url + "/git/notes.git"), "To https://backend.example/git/notes.git");
  session::store_session(std::nullopt, std::nullopt);
  EXPECT_TRUE(git_cli::backend_config_for(push).empty());
  git_cli::set_backend_hooks(nullptr, nullptr);
}

}  // namespace
}  // namespace paperloom_lib::git_push_relay
