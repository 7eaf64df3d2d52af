// OpenReview on 127.0.0.1 for tests: both API generations and the web site,
// each a FakeHttpServer reached through the endpoint overrides, with an account
// that signs in (with or without a second factor), unsigned tokens whose expiry
// a test sets, notes and PDFs, and errors in the site's {"name","message"} form.
// Every request is recorded by the server that received it.
//
// OpenReviewTestClock replaces the client's clocks: waits return at once and
// are recorded, time moves only when a test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fetch/openreview_api.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"

namespace paperloom_testing {

class OpenReviewTestClock final : public paperloom_core::fetch::openreview_api::Clock {
 public:
  explicit OpenReviewTestClock(std::int64_t wall_ms = 1'700'000'000'000);
  ~OpenReviewTestClock() override;  // puts the system clock back

  SteadyTime steady_now() override;
  std::int64_t wall_ms() override;
  void sleep_until(SteadyTime deadline) override;

  void set_wall_ms(std::int64_t ms);
  // Moves both clocks.
  void advance(std::chrono::milliseconds d);
  // Every wait asked for, in milliseconds from the steady time it was asked at.
  std::vector<std::int64_t> waits();
  // The steady times waits were asked to end at, in milliseconds from the clock's start.
  std::vector<std::int64_t> wake_times();
  void clear();

 private:
  std::mutex mu_;
  SteadyTime start_;
  SteadyTime now_;
  std::int64_t wall_;
  std::vector<std::int64_t> waits_;
  std::vector<std::int64_t> wakes_;
};

class FakeOpenReview {
 public:
  using Request = FakeHttpServer::Request;
  using Response = FakeHttpServer::Response;

  FakeOpenReview();
  ~FakeOpenReview();

  FakeHttpServer api2, api1, site;

  // An unsigned token (header.payload.signature, URL-safe Base64) whose payload is `payload`.
  static std::string jwt_with_payload(const std::string& payload);
  // An unsigned token expiring at `exp_secs` (seconds since the epoch).
  static std::string jwt(std::int64_t exp_secs);
  // An error answer as the site writes it.
  static Response error(int status, std::string name, std::string message = {},
                        std::optional<std::string> retry_after = std::nullopt);

  // The account. A sign-in with these answers a token (or a second-factor
  // challenge when `mfa_methods` is not empty); a wrong password a 400.
  std::string email = "ada@example.org";
  std::string password = "correct horse";
  std::string profile_id = "~Ada_Lovelace1";
  std::string full_name = "Ada Lovelace";
  std::string preferred_email = "ada@uni.example";
  std::vector<std::string> mfa_methods;  // empty: no second factor
  std::optional<std::string> preferred_method;
  std::string mfa_code = "123456";
  // Expiry of the tokens handed out (seconds since the epoch).
  std::atomic<std::int64_t> token_exp_secs{1'800'000'000};
  // What "/refreshToken" does: a fresh token expiring then, or (none) a 401.
  std::optional<std::int64_t> refresh_exp_secs;
  // The profile answer's status (500 to make it fail).
  std::atomic<int> profile_status{200};

  // A note served by GET /notes?id= of that generation.
  void add_note(paperloom_core::fetch::openreview_api::ApiVersion version, const std::string& id, const std::string& note_json);

  // A group: found by GET /groups?id= (exactly) or ?prefix=, and only for a
  // "signatory" among `members` when the query names one. `content` is what a
  // venue group carries.
  void add_group(const std::string& id, std::vector<std::string> members, const std::string& content_json = "{}");
  // The answer of GET /invitations?replyForum=<forum>.
  void set_invitations(const std::string& forum_id, const std::string& answer_json);
  void remove_note(paperloom_core::fetch::openreview_api::ApiVersion version, const std::string& id);
  // POST /notes/edits answers {"note":{"id":...}} after this many milliseconds.
  std::atomic<int> post_delay_ms{0};
  // Another status (with this Retry-After) refuses the post.
  std::atomic<int> post_status{200};
  std::optional<std::string> post_retry_after;
  // A success answer without a body.
  std::atomic<bool> post_empty_answer{false};
  // A post becomes a note of its forum (generation 2), dated now.
  std::atomic<bool> land_posts{true};
  using Json = paperloom_core::fetch::openreview_api::Json;
  // The bodies of the posts received, in order.
  std::vector<Json> posts();

  // Tokens handed out so far, in order.
  std::vector<std::string> issued_tokens();
  // The requests a generation's server received for `path`.
  std::vector<Request> requests_to(FakeHttpServer& server, std::string_view path);

 private:
  std::string issue_token();
  std::mutex mu_;
  std::map<std::string, std::string> notes_v1_, notes_v2_;
  std::map<std::string, std::pair<std::string, paperloom_core::fetch::openreview_api::Json>> parsed_;
  struct Group {
    std::vector<std::string> members;
    std::string content;
  };
  std::map<std::string, Group> groups_;
  std::map<std::string, std::string> invitations_;
  std::vector<Json> posts_;
  int edits_ = 0;
  std::vector<std::string> issued_;
  int pending_serial_ = 0;
  paperloom_core::net::ScopedBase b2_{paperloom_core::net::endpoints::kOpenReviewApi2, api2.base_url()};
  paperloom_core::net::ScopedBase b1_{paperloom_core::net::endpoints::kOpenReviewApi1, api1.base_url()};
  paperloom_core::net::ScopedBase bs_{paperloom_core::net::endpoints::kOpenReviewSite, site.base_url()};
};

}  // namespace paperloom_testing
