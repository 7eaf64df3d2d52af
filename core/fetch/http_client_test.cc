/*
 * Checks how the client names itself to servers: first the user-agent text built from a service
 * and a contact, then the header a built client really sends, read back from a fake server.
 */
#include "core/fetch/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "core/net/endpoints.h"
#include "testing/fake_http.h"

namespace paperloom_core::fetch {
namespace {

using net::ScopedBase;
using paperloom_testing::FakeHttpServer;
namespace endpoints = net::endpoints;

TEST(BuildClient, UserAgentCarriesTheTrimmedContact) {
  ScopedBase site(endpoints::kMakerSite, "https://maker.example");
  EXPECT_EQ(user_agent_for(ClientService::Crossref, std::string_view("  me@example.org \n")),
            "paperloom/1.0 (mailto:me@example.org)");
  // A blank contact counts as none, so the site link takes its place.
  EXPECT_EQ(user_agent_for(ClientService::OpenAlex, std::string_view("   ")), "paperloom/1.0 (+https://maker.example)");
  EXPECT_EQ(user_agent_for(std::nullopt, std::string_view("me@example.org")), "paperloom/1.0 (+https://maker.example)");

  FakeHttpServer server;
  server.respond("GET", "/ua", FakeHttpServer::json("{}"));
  auto c = build_client(ClientService::Arxiv, std::string_view("a@b.c"), std::chrono::seconds(5));
  // Must succeed first, since at(0) below needs a recorded request.
  ASSERT_TRUE(c.get(server.base_url() + "/ua"));
  EXPECT_EQ(server.requests().at(0).header("user-agent"), "paperloom/1.0 (mailto:a@b.c)");
}

}  // namespace
}  // namespace paperloom_core::fetch
