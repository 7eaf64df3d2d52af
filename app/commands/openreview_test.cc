/*
 * Runs the openreview_* commands and paper_attach_openreview by name against a fake of the site,
 * with temporary folders and a test clock in place of the real ones. The base fixture publishes
 * two submissions, one review and one open comment invitation; the library fixture adds a paper
 * library and a PDF to download. A test usually changes what the fake serves, calls a command
 * through ok() or failed(), then checks the JSON answer together with the requests the fake
 * recorded or the files left on disk. Session and time limit live in the api namespace, outside
 * the fixture, so they are reset around each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_cache.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands {
namespace {

namespace api = paperloom_core::fetch::openreview_api;
namespace stdfs = std::filesystem;
using paperloom_testing::FakeOpenReview;
using paperloom_testing::OpenReviewTestClock;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

// Milliseconds: after the clock moves on ten minutes, the tests expect kNow + 600'000.
constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kVenue = "ICLR.cc/2025/Conference";
// Built from kVenue during start-up, which runs top to bottom within a file, so kVenue has to stay
// above these two.
const std::string kAuthors = kVenue + "/Submission7/Authors";
const std::string kComment = kVenue + "/Submission7/-/Official_Comment";

// Takes plain content and wraps each field the way the second API version nests it: {"rating": "5:
// weak"} becomes {"rating": {"value": "5: weak"}}. The note replies straight to the forum, and its
// creation and modification times are both `at`.
Json v2note(std::string id, std::string forum, std::string invitation, std::string signer, Json content, std::int64_t at) {
  Json wrapped = Json::object();
  for (auto it = content.begin(); it != content.end(); ++it) wrapped[it.key()] = Json{{"value", it.value()}};
  return Json{{"id", id},       {"forum", forum},        {"replyto", forum}, {"invitations", {invitation}},
              {"signatures", {signer}}, {"readers", {"everyone"}}, {"tcdate", at},   {"tmdate", at},
              {"content", wrapped}};
}

// Each test starts signed out; those that need a session call sign_in() themselves.
class OpenReviewCommands : public ::testing::Test {
 protected:
  OpenReviewTestClock clock{kNow};
  FakeOpenReview fake;
  paperloom_testing::TempDir config;
  paperloom_testing::TempDir scratch;
  CommandContext ctx;

  void SetUp() override {
    // Comes first, so that a session or time limit set earlier in the same process can't reach
    // this test.
    api::reset_for_tests();
    // The forum cache is kept under this folder, so a test can look for config/openreview to learn
    // whether anything was cached.
    ctx.paths.config_dir = config.path();
    Json sub = {{"id", "F1"},
                {"forum", "F1"},
                {"number", 7},
                {"domain", kVenue},
                {"invitations", {kVenue + "/-/Submission"}},
                {"readers", {"everyone"}},
                {"tcdate", kNow - 10},
                {"content",
                 {{"title", {{"value", "Sparse Graphs"}}},
                  {"authors", {{"value", {"Ada Lovelace"}}}},
                  {"authorids", {{"value", {"~Ada_Lovelace1"}}}},
                  {"venueid", {{"value", kVenue + "/Submission"}}},
                  {"pdf", {{"value", "/pdf/F1.pdf"}}}}}};
    put(sub);
    Json other = sub;
    // F2 is a copy of F1 that is 5 ms newer and carries the other author id. It therefore belongs
    // first in a newest-first list, and its author is the session's second id.
    other["id"] = other["forum"] = "F2";
    other["tcdate"] = kNow - 5;
    other["content"]["authorids"]["value"] = {"~Ada_L2"};
    put(other);
    put(v2note("R1", "F1", kVenue + "/Submission7/-/Official_Review", kVenue + "/Submission7/Reviewer_ab12",
               {{"rating", "5: weak"}}, kNow));
    // The comment field allows 20 characters, the limit the reply test steps over with 21. AUTHORS
    // only holds a place: the id and the signature depend on constants that a raw string can't
    // contain, so they are filled in below.
    Json inv = Json::parse(R"({"invitees":["~"],"edit":{"signatures":{"param":{"items":[{"value":"AUTHORS"}]}},
      "readers":["everyone"],"note":{"forum":"F1","replyto":{"param":{"withForum":"F1"}},
      "content":{"comment":{"order":1,"value":{"param":{"type":"string","maxLength":20}}}}}}})");
    inv["id"] = kComment;
    inv["edit"]["signatures"]["param"]["items"][0]["value"] = kAuthors;
    fake.set_invitations("F1", Json{{"invitations", {inv}}}.dump());
    // Puts the signed-in profile in the authors group, the one signature the invitation offers.
    fake.add_group(kAuthors, {"~Ada_Lovelace1"});
  }
  void TearDown() override { api::reset_for_tests(); }
  // Putting a note whose id is already there replaces it for later reads; the refresh test changes
  // the rating of R1 this way.
  void put(const Json& n) { fake.add_note(api::ApiVersion::V2, n["id"].get<std::string>(), n.dump()); }
  // The token gives its time in seconds and the session in milliseconds, but both mean the same
  // instant, 100,000,000 seconds after kNow. Advancing the clock by minutes never reaches it.
  void sign_in() {
    api::set_session(api::Session{FakeOpenReview::jwt(1'800'000'000), "~Ada_Lovelace1", {"~Ada_L2"}, "Ada", "",
                                  1'800'000'000'000});
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed command
  // is recorded with its error text and the caller goes on with a null value.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    auto r = call(ctx, name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << error_text(r);
    return r ? *r : Json();
  }
  // The commands' errors are JSON text with a code and a message. Parsing is told not to throw, so
  // an error that is plain text gives a discarded value here. An unexpected success gives null.
  Json failed(std::string_view name, const Json& args = Json::object()) {
    auto r = call(ctx, name, args);
    EXPECT_FALSE(r.has_value()) << name;
    return r ? Json() : Json::parse(error_text(r), nullptr, false);
  }
  // A reply that the invitation accepts as long as the body does; tests spoil one key at a time.
  // Unlike the forum commands, which read forumId at the top level, this one takes its record
  // under "args".
  Json post_args(std::string body) {
    return Json{{"args",
                 {{"forumId", "F1"}, {"invitation", kComment}, {"replyto", "F1"}, {"signature", kAuthors},
                  {"readers", {"everyone"}}, {"title", nullptr}, {"body", body}, {"extra", Json::object()}, {"noteId", nullptr}}}};
  }
};

TEST_F(OpenReviewCommands, SignedOutForumCommandsAskForSignInAndTheCacheIsEmpty) {
  for (std::string name : {"openreview_refresh_forum", "openreview_reply_options"}) {
    Json e = failed(name, {{"forumId", "F1"}});
    EXPECT_EQ(e["code"], "signin-required") << name;
    EXPECT_EQ(e["message"], "OpenReview needs you to sign in. Sign in under Settings → OpenReview.");
  }
  EXPECT_EQ(failed("openreview_list_submissions")["code"], "signin-required");
  // Without a cached copy these commands answer null or an empty list, not an error, so they work
  // signed out.
  EXPECT_TRUE(ok("openreview_cached_forum", {{"forumId", "F1"}}).is_null());
  EXPECT_EQ(ok("openreview_cached_digests"), Json::array());
  EXPECT_TRUE(ok("openreview_mark_seen", {{"forumId", "F1"}}).is_null());
  // The sign-in check comes before any request for notes, and neither reading nor marking an empty
  // cache creates its folder.
  EXPECT_TRUE(fake.requests_to(fake.api2, "/notes").empty());
  EXPECT_FALSE(stdfs::exists(config.path() / "openreview"));
}

TEST_F(OpenReviewCommands, RefreshCachesTheForumThatTheListAndTheCacheCommandsThenShow) {
  sign_in();
  Json outcome = ok("openreview_refresh_forum", {{"forumId", "F1"}});
  // True because no earlier copy was cached to compare with.
  EXPECT_TRUE(outcome["first"].get<bool>());
  // The rating is the number in front of the colon: "5: weak" gives 5.0.
  EXPECT_EQ(outcome["forum"]["view"]["replies"][0]["rating"]["value"], 5.0);

  // A new review and a changed rating are both reported, and announced.
  clock.advance(std::chrono::minutes(10));
  // Same id and same creation time as before, only the rating moves from 5 to 7, so this has to
  // count as a change and not as a new review.
  put(v2note("R1", "F1", kVenue + "/Submission7/-/Official_Review", kVenue + "/Submission7/Reviewer_ab12",
             {{"rating", "7: good"}}, kNow));
  put(v2note("R2", "F1", kVenue + "/Submission7/-/Official_Review", kVenue + "/Submission7/Reviewer_cd34",
             {{"rating", "6: fine"}}, kNow + 600'000));
  Json second = ok("openreview_refresh_forum", {{"forumId", "F1"}});
  ASSERT_EQ(second["toNotify"].size(), 2u);
  EXPECT_EQ(second["toNotify"][0]["kind"], "ratingChanged");
  EXPECT_EQ(second["toNotify"][1]["kind"], "newReview");

  Json cached = ok("openreview_cached_forum", {{"forumId", "F1"}});
  EXPECT_EQ(cached["view"]["forumId"], "F1");
  EXPECT_GE(cached["digest"]["unseen"].get<int>(), 1);
  Json digests = ok("openreview_cached_digests");
  // Only F1 was refreshed, so F2 has no digest yet.
  ASSERT_EQ(digests.size(), 1u);
  Json seen = ok("openreview_mark_seen", {{"forumId", "F1"}});
  // Marking stamps the clock's present time, ten minutes after kNow, and brings the unseen count
  // down to zero.
  EXPECT_EQ(seen["seenAtMs"], kNow + 600'000);
  EXPECT_EQ(seen["unseen"], 0);
  EXPECT_TRUE(ok("openreview_mark_seen", {{"forumId", "Never1234"}}).is_null());

  // Both author ids are asked, the profile id first; rows newest first, the
  // refreshed forum with its digest.
  Json rows = ok("openreview_list_submissions");
  // The refreshes read /notes as well, so the author queries are picked out by their
  // content.authorids parameter.
  auto asked = fake.requests_to(fake.api2, "/notes");
  std::vector<std::string> ids;
  for (const auto& r : asked)
    if (!r.param("content.authorids").empty()) ids.push_back(r.param("content.authorids"));
  EXPECT_EQ(ids, (std::vector<std::string>{"~Ada_Lovelace1", "~Ada_L2"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["summary"]["forumId"], "F2");
  EXPECT_TRUE(rows[0]["digest"].is_null());
  EXPECT_EQ(rows[1]["summary"]["status"]["label"], "Under review");
  EXPECT_EQ(rows[1]["digest"]["forumId"], "F1");

  // A rate-limited second query fails the list with its Retry-After.
  fake.api2.on("GET", "/notes", [](const FakeOpenReview::Request& r) {
    // The first id gets a valid empty list and only the second is refused, which shows that the
    // command reports the failure instead of a list that is silently incomplete.
    if (r.param("content.authorids") == "~Ada_L2") return FakeOpenReview::error(429, "RateLimitError", "slow", "30");
    return paperloom_testing::FakeHttpServer::json(R"({"notes":[]})");
  });
  clock.clear();
  Json limited = failed("openreview_list_submissions");
  EXPECT_EQ(limited["code"], "rate-limited");
  EXPECT_EQ(limited["retryAfterSecs"], 30);
}

TEST_F(OpenReviewCommands, RepliesAreCheckedThenPostedOnceAndALostAnswerIsFoundInTheForum) {
  sign_in();
  Json options = ok("openreview_reply_options", {{"forumId", "F1"}});
  ASSERT_EQ(options["options"].size(), 1u);
  EXPECT_EQ(options["options"][0]["signatures"][0]["value"], kAuthors);

  EXPECT_EQ(failed("openreview_post_reply", post_args("   "))["message"], "The reply is empty.");
  // One character over the limit of 20 set in the fixture's invitation.
  EXPECT_EQ(failed("openreview_post_reply", post_args(std::string(21, 'x')))["message"],
            "The reply is 21 characters; this venue allows 20.");
  Json wrong = post_args("Thanks");
  wrong["args"]["signature"] = "~Someone_Else1";
  EXPECT_EQ(failed("openreview_post_reply", wrong)["message"], "You can't post under that name here.");
  wrong = post_args("Thanks");
  wrong["args"]["invitation"] = kVenue + "/-/Closed";
  EXPECT_EQ(failed("openreview_post_reply", wrong)["message"],
            "This reply isn't open any more. Refresh to see what you can post.");
  // All four refusals were decided before posting: nothing was sent to the site.
  EXPECT_EQ(fake.api2.count("POST", "/notes/edits"), 0u);

  Json posted = ok("openreview_post_reply", post_args("Thanks"));
  EXPECT_EQ(posted["noteId"], "edit-1");
  EXPECT_FALSE(posted["confirmedAfterTimeout"].get<bool>());
  bool shown = false;
  // The answer carries the forum read again after the post, so the new reply must already be in
  // it.
  for (const auto& r : posted["refreshed"]["forum"]["view"]["replies"]) shown = shown || r["id"] == "edit-1";
  EXPECT_TRUE(shown);
  EXPECT_EQ(fake.posts().back()["note"]["content"]["comment"]["value"], "Thanks");

  // The answer is lost after the site took the post: the reply is found, not sent again.
  clock.advance(std::chrono::seconds(10));
  // The time limit also holds for the reads that look for the reply afterwards,
  // which must succeed: room enough for them on a loaded machine, the post well past it.
  fake.post_delay_ms = 2500;
  // The fake waits 2500 ms and the limit is 700 ms, so the post times out although the fake has
  // stored it.
  api::set_request_timeout(std::chrono::milliseconds(700));
  Json late = ok("openreview_post_reply", post_args("Again"));
  EXPECT_TRUE(late["confirmedAfterTimeout"].get<bool>());
  EXPECT_EQ(late["noteId"], "edit-2");
  // One for "Thanks" and one for "Again"; sending the second a second time would make three.
  EXPECT_EQ(fake.api2.count("POST", "/notes/edits"), 2u);
  // Lost, and not in the forum either: the time-out is the error.
  fake.land_posts = false;
  clock.advance(std::chrono::seconds(10));
  Json lost = failed("openreview_post_reply", post_args("Third"));
  // Set back before the next post, so that the refusal below is received as an answer and not cut
  // off by the short limit.
  api::set_request_timeout(std::chrono::seconds(45));
  EXPECT_EQ(lost["code"], "network");
  EXPECT_EQ(lost["message"], "OpenReview didn't answer in time.");
  fake.post_delay_ms = 0;

  fake.post_status = 429;
  fake.post_retry_after = "30";
  // A 429 is a definite answer, unlike a time-out, so it is reported as such, with the header text
  // "30" turned into the number 30.
  Json refused = failed("openreview_post_reply", post_args("Fourth"));
  EXPECT_EQ(refused["code"], "rate-limited");
  EXPECT_EQ(refused["retryAfterSecs"], 30);
}

class OpenReviewLibraryCommands : public OpenReviewCommands {
 protected:
  paperloom_testing::TempLibrary lib;
  std::string pdf;
  void SetUp() override {
    // This override hides the base SetUp, which must still run to reset the api and fill the fake.
    OpenReviewCommands::SetUp();
    lib.paper_dir("seed");
    // Kept as bytes, so the tests can compare the saved file with exactly what the fake served.
    pdf = read_file(paperloom_testing::pdf::write_pdf(scratch.path() / "p.pdf", {{paperloom_testing::pdf::text_page({"x"})}}));
    fake.api2.respond("GET", "/pdf", {200, pdf, "application/pdf"});
  }
  // Goes through ok() even for refusals: the command itself succeeds, and a failed attach is told
  // by "ok" and "code" inside its result.
  Json attach(std::string root, std::string paper, std::string link = "https://openreview.net/forum?id=F1xxxxxxxx") {
    return ok("paper_attach_openreview", {{"args", {{"rootPath", root}, {"paperId", paper}, {"urlOrId", link}}}});
  }
};

TEST_F(OpenReviewLibraryCommands, ImportMakesAPaperInsideALibraryOnly) {
  Json sub = Json::parse(R"({"id":"F1xxxxxxxx","forum":"F1xxxxxxxx","content":{"title":{"value":"Sparse Graph Transformers"},
    "authors":{"value":["Ada Lovelace"]},"pdf":{"value":"/pdf/x.pdf"}}})");
  put(sub);
  // The same id is accepted below as a link; on its own it is refused, even with a valid parent
  // folder.
  Json bare = ok("openreview_import", {{"urlOrId", "F1xxxxxxxx"}, {"parentDir", lib.root().string()}});
  EXPECT_EQ(bare["code"], "parse-error");
  Json outside = ok("openreview_import", {{"urlOrId", "https://openreview.net/forum?id=F1xxxxxxxx"}, {"parentDir", scratch.path().string()}});
  EXPECT_EQ(outside["code"], "parse-error");
  // Being under the library root is not enough: its hidden folder is refused too.
  Json hidden = ok("openreview_import", {{"urlOrId", "https://openreview.net/forum?id=F1xxxxxxxx"}, {"parentDir", lib.hidden().string()}});
  EXPECT_EQ(hidden["code"], "parse-error");
  Json done = ok("openreview_import", {{"urlOrId", "https://openreview.net/forum?id=F1xxxxxxxx"}, {"parentDir", lib.root().string()}});
  ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_EQ(read_file(done["pdfPath"].get<std::string>()), pdf);
  EXPECT_NE(read_file(done["metadataPath"].get<std::string>()).find("openreview_id: \"F1xxxxxxxx\""), std::string::npos);
}

TEST_F(OpenReviewLibraryCommands, AttachMergesIntoOnePaperFolderAndRefusesWhatItCannotKeep) {
  Json sub = Json::parse(R"({"id":"F1xxxxxxxx","forum":"F1xxxxxxxx","content":{"title":{"value":"From the note"},
    "authors":{"value":["Ada Lovelace"]},"venue":{"value":"ICLR 2025"},"venueid":{"value":"ICLR.cc/2025/Conference"},
    "pdf":{"value":"/pdf/x.pdf"}}})");
  put(sub);
  const stdfs::path paper = lib.paper_dir("p1");
  // Each key shows one merge rule: the title is kept although the note has another, the venue is
  // replaced by the note's, the id becomes the folder name and the unknown key survives.
  write_file(paper / "metadata.yaml", "id: old\ntitle: Kept title\nvenue: Elsewhere\ncustom_key: stays\n");
  Json r = attach(lib.root().string(), "p1");
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_TRUE(r["downloadedPdf"].get<bool>());
  std::string yaml = read_file(paper / "metadata.yaml");
  EXPECT_NE(yaml.find("title: \"Kept title\""), std::string::npos);
  EXPECT_NE(yaml.find("venue: \"ICLR 2025\""), std::string::npos);
  // The newline ties the key to the start of a line, so a longer key that ends in "id" can't
  // match.
  EXPECT_NE(yaml.find("\nid: \"p1\""), std::string::npos);
  EXPECT_NE(yaml.find("custom_key: stays"), std::string::npos);
  EXPECT_EQ(read_file(paper / "p1.pdf"), pdf);
  // The list synthesised from the folder already names the PDF: nothing to write.
  EXPECT_FALSE(stdfs::exists(paper / "attachments.json"));
  // A second attach finds the PDF and downloads nothing.
  EXPECT_FALSE(attach(lib.root().string(), "p1")["downloadedPdf"].get<bool>());

  // Names that are not one folder of the library, and roots that are not libraries.
  stdfs::create_directories(scratch.path() / "elsewhere");
  // The folder looks like a paper, so the refusals below come from where it lies and not from what
  // it lacks.
  write_file(scratch.path() / "elsewhere" / "metadata.yaml", "title: x\n");
  stdfs::create_directory_symlink(scratch.path() / "elsewhere", lib.root() / "linked");
  struct Case {
    std::string root, paper, code;
  };
  const Case cases[] = {{lib.root().string(), "../elsewhere", "parse-error"},
                        {lib.root().string(), "a/b", "parse-error"},
                        {lib.root().string(), "", "parse-error"},
                        {lib.root().string(), ".paperloom", "parse-error"},
                        {lib.root().string(), "linked", "parse-error"},
                        {scratch.path().string(), "elsewhere", "parse-error"},
                        {lib.root().string(), "missing", "not-found"}};
  for (const auto& c : cases) {
    Json f = attach(c.root, c.paper);
    EXPECT_FALSE(f["ok"].get<bool>()) << c.paper;
    EXPECT_EQ(f["code"], c.code) << c.paper << ": " << f.dump();
  }
  // The linked folder's file is unchanged, so nothing was written through the link.
  EXPECT_EQ(read_file(scratch.path() / "elsewhere" / "metadata.yaml"), "title: x\n");

  // A metadata.yaml that is not UTF-8, or cannot be read, fails and stays as it was.
  const stdfs::path bad = lib.paper_dir("p2");
  // The byte E9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, which the newline after
  // it breaks.
  const std::string latin1 = "title: Caf\xE9\n";
  write_file(bad / "metadata.yaml", latin1);
  Json not_text = attach(lib.root().string(), "p2");
  EXPECT_EQ(not_text["code"], "unknown");
  EXPECT_EQ(read_file(bad / "metadata.yaml"), latin1);
  // Unreadable to its owner: root (as CI runs) meets the bits once the powers
  // that pass over them are set aside, in every thread (the command runs on the pool).
  ::chmod((bad / "metadata.yaml").c_str(), 0);
  {
    paperloom_testing::WithoutFilePowers ordinary;
    ASSERT_EQ(ordinary.problem(), "");
    EXPECT_EQ(attach(lib.root().string(), "p2")["code"], "unknown") << ordinary.kept();
  }
  ::chmod((bad / "metadata.yaml").c_str(), 0644);
  EXPECT_EQ(read_file(bad / "metadata.yaml"), latin1);
  // Neither failed attach left a PDF behind.
  EXPECT_FALSE(stdfs::exists(bad / "p2.pdf"));
}

}  // namespace
}  // namespace paperloom_lib::commands
