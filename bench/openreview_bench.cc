// The refresh of a 1,000-note OpenReview forum (reviews with ratings and
// confidence, rebuttals, comments) against the local fake, with the client's
// rate limiter on an injected clock so that no wait is real:
//
//   refresh: openreview_service::refresh_forum (the paged forum read, the venue
//            settings from the cache, the parse into the forum view, the
//            comparison with the stored snapshot and its rewrite);
//   floor:   the same GET of the forum through the client, with the JSON parse
//            of the answer.
//
// Each is the median of repeated runs in the same process. Ends with one line:
//   openreview_bench: refresh_ratio=R
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_service.h"
#include "core/net/http.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"

namespace {

namespace api = paperloom_core::fetch::openreview_api;
namespace service = paperloom_core::fetch::openreview_service;
using Json = api::Json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kVenue = "ICLR.cc/2025/Conference";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json wrap(const Json& content) {
  Json out = Json::object();
  for (auto it = content.begin(); it != content.end(); ++it) out[it.key()] = Json{{"value", it.value()}};
  return out;
}

// The forum: its submission and 999 replies, a fifth of them reviews.
void fill(paperloom_testing::FakeOpenReview& fake) {
  Json sub = {{"id", "F1"}, {"forum", "F1"}, {"number", 7}, {"domain", kVenue},
              {"invitations", {kVenue + "/-/Submission"}}, {"readers", {"everyone"}}, {"tcdate", kNow},
              {"content", wrap({{"title", "Sparse Graphs"}, {"authors", {"Ada Lovelace"}}, {"abstract", std::string(800, 'a')},
                                {"venueid", kVenue + "/Submission"}})}};
  fake.add_note(api::ApiVersion::V2, "F1", sub.dump());
  for (int i = 0; i < 999; ++i) {
    const std::string id = fmt::format("N{:04}", i);
    const bool review = i % 5 == 0;
    const std::string who = kVenue + (review ? fmt::format("/Submission7/Reviewer_{:04}", i) : "/Submission7/Authors");
    Json content = review ? Json{{"rating", fmt::format("{}: fine", i % 10)}, {"confidence", 3},
                                 {"summary", std::string(600, 's')}, {"strengths", std::string(400, 't')},
                                 {"weaknesses", std::string(400, 'w')}, {"code_of_conduct", "Yes"}}
                          : Json{{"comment", std::string(300, 'c')}};
    Json n = {{"id", id}, {"forum", "F1"}, {"replyto", i % 3 == 0 ? "F1" : fmt::format("N{:04}", i / 2)},
              {"invitations", {kVenue + (review ? "/Submission7/-/Official_Review" : "/Submission7/-/Official_Comment")}},
              {"signatures", {who}}, {"readers", {"everyone"}}, {"tcdate", kNow + i}, {"tmdate", kNow + i},
              {"content", wrap(content)}};
    fake.add_note(api::ApiVersion::V2, id, n.dump());
  }
  fake.add_group(kVenue, {}, R"({"review_rating":{"value":"rating"}})");
}

}  // namespace

int main() {
  const int runs = std::getenv("OPENREVIEW_BENCH_RUNS") ? std::atoi(std::getenv("OPENREVIEW_BENCH_RUNS")) : 15;
  paperloom_testing::OpenReviewTestClock clock{kNow};
  paperloom_testing::FakeOpenReview fake;
  paperloom_testing::TempDir account;
  api::reset_for_tests();
  api::set_session(api::Session{"tok", "~Ada_Lovelace1", {}, "Ada", "", kNow + 100 * 3'600'000});
  fill(fake);

  const std::string path = "/notes?forum=F1&details=invitation&trash=true&limit=1000";
  std::vector<double> floor, refresh;
  // One refresh first, so the venue settings are cached and every timed run
  // compares with a stored snapshot, as a refresh does after the first visit.
  if (auto r = service::refresh_forum(account.path(), "F1"); !r) {
    std::fprintf(stderr, "openreview_bench: %s\n", r.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto answer = api::get_json(path, api::AuthMode::Required, api::ApiVersion::V2);
    auto t1 = Clock::now();
    if (!answer || (*answer)["notes"].size() != 1000) {
      std::fprintf(stderr, "openreview_bench: the floor's read failed\n");
      return 1;
    }
    auto r = service::refresh_forum(account.path(), "F1");
    auto t2 = Clock::now();
    if (!r || (*r)["forum"]["view"]["replies"].size() != 999) {
      std::fprintf(stderr, "openreview_bench: the refresh failed\n");
      return 1;
    }
    floor.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    refresh.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Where a refresh's time goes: the paged read of the notes, and the rest.
  std::vector<double> fetch;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto notes = service::fetch_forum_notes("F1");
    fetch.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!notes) return 1;
  }
  std::printf("paged read of the forum's notes:          median %.2f ms\n", median(fetch));
  const double f = median(floor), r = median(refresh);
  std::printf("floor (GET + JSON parse of 1,000 notes): median %.2f ms over %d runs\n", f, runs);
  std::printf("refresh_forum of the same forum:          median %.2f ms over %d runs\n", r, runs);
  std::printf("openreview_bench: refresh_ratio=%.2f\n", r / f);
  api::reset_for_tests();
  return 0;
}
