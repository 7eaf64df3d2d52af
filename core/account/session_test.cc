/*
 * Exercises the session module through its public functions, from storing and clearing to git
 * pairs, URL matching and output rewriting. The session and the relay endpoint are process-wide,
 * so each case stores the session it needs before checking and does not rely on the order of the
 * cases. The endpoint is set during static initialisation, before any case runs, and cannot be
 * changed afterwards.
 */
#include "core/account/session.h"

#include <gtest/gtest.h>

namespace paperloom_core::account::session {
namespace {

// The relay endpoint is set once per process: every case here runs with it set.
const bool relay_started = set_relay_endpoint({"http://127.0.0.1:4711", "0123456789abcdef0123456789abcdef"});

const ConfigPair kAuth{"http.https://h.example.extraHeader", "Authorization: Bearer tok"};

TEST(BackendSession, StoringTrimsAndClears) {
  store_session("  tok \n", " https://h.example// ");
  auto s = current_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->token, "tok");
  EXPECT_EQ(*s->site_url, "https://h.example");
  EXPECT_EQ(git_auth_config(), kAuth);

  // Either field blank is enough to lose the session. With the token gone even a push gets no
  // pairs, although the relay is set.
  store_session("  ", "https://h.example");
  EXPECT_FALSE(current_session());
  EXPECT_TRUE(git_config_for({"push"}).empty());
  store_session("tok", "///");
  EXPECT_FALSE(current_session());
  store_session(std::nullopt, std::nullopt);
  EXPECT_FALSE(current_session());
}

// The refused list includes hosts that only begin with a loopback name, and the accepted one an
// upper-case scheme, since the check ignores case.
TEST(BackendSession, TheTokenNeverGoesToAnAddressInTheClear) {
  for (const char* site : {"http://h.example", "ftp://h.example", "h.example", "http://127.0.0.1.evil.example",
                           "http://localhost.evil.example"}) {
    store_session("tok", site);
    EXPECT_FALSE(current_session()) << site;
    EXPECT_TRUE(git_config_for({"fetch"}).empty()) << site;
  }
  for (const char* site : {"https://h.example", "HTTPS://h.example", "http://127.0.0.1:8080", "http://localhost:3000",
                           "http://[::1]:9000"}) {
    store_session("tok", site);
    EXPECT_TRUE(current_session()) << site;
  }
}

TEST(BackendSession, PairsForAGitCommand) {
  ASSERT_TRUE(relay_started);
  EXPECT_FALSE(set_relay_endpoint({"http://127.0.0.1:1", "x"}));  // never replaced
  store_session("tok", "https://h.example");
  // The order counts, because vectors are compared element by element: site header, rewrite, relay
  // header.
  const std::vector<ConfigPair> push = {kAuth,
                                        {"url.http://127.0.0.1:4711/.pushInsteadOf", "https://h.example/"},
                                        {"http.http://127.0.0.1:4711/.extraHeader",
                                         "X-Orvanta-Relay: 0123456789abcdef0123456789abcdef"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<ConfigPair> pairs;
  };
  // The edge cases are an empty argument, which ends the search before "push" is reached, and a
  // lone "-c", whose skipped value lies past the end of the list.
  const Case cases[] = {
      {{"-c", "x=y", "fetch", "origin"}, {kAuth}},
      {{"-C", "/repo", "push"}, push},
      {{"--no-pager", "pull"}, {kAuth}},
      {{"status"}, {}},
      {{"gc"}, {}},
      {{}, {}},
      {{"", "push"}, {}},
      {{"-c"}, {}},
      {{"ls-remote"}, {kAuth}},
      {{"clone", "https://h.example/git/u/r.git"}, {kAuth}},
  };
  for (const auto& c : cases) EXPECT_EQ(git_config_for(c.args), c.pairs) << (c.args.empty() ? "" : c.args.back());

  // Here the session itself is accepted and only the git pairs are withheld: the line break sits
  // inside the token, and the spaced address still starts with https.
  store_session("t\nok", "https://h.example");
  EXPECT_TRUE(git_config_for({"push"}).empty());
  EXPECT_FALSE(git_auth_config());
  store_session("tok", "https://h.ex ample");
  EXPECT_TRUE(git_config_for({"fetch"}).empty());
}

TEST(BackendSession, BackendUrlsAndTheHiddenRelay) {
  store_session("tok", "https://h.example");
  EXPECT_TRUE(is_backend_url("https://www.H.example/git/u/r.git"));
  EXPECT_TRUE(is_backend_url("ssh://me@h.example:22/x/git/r"));
  EXPECT_FALSE(is_backend_url("https://h.example/gitweb/r"));
  EXPECT_FALSE(is_backend_url("me@h.example:git/r.git"));
  EXPECT_FALSE(is_backend_url("https://WWW.h.example/git/r"));
  EXPECT_EQ(host_and_path("https://www.www.h.example/p/q"), std::make_pair(std::string("h.example"), std::string("p/q")));
  EXPECT_FALSE(host_and_path("no scheme"));

  const std::string text = "To http://127.0.0.1:4711/git/u/r.git\n ! http://127.0.0.1:4711/git/u/r.git";
  EXPECT_EQ(hide_push_relay(text), "To https://h.example/git/u/r.git\n ! https://h.example/git/u/r.git");
  EXPECT_EQ(hide_push_relay("nothing here"), "nothing here");
  // Without a session there is no site address to put in the relay's place, so the text comes back
  // unchanged.
  store_session(std::nullopt, std::nullopt);
  EXPECT_EQ(hide_push_relay(text), text);
  EXPECT_FALSE(is_backend_url("https://h.example/git/u/r.git"));
}

}  // namespace
}  // namespace paperloom_core::account::session
