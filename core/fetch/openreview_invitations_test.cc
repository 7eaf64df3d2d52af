/*
 * Tests the reply forms in layers. The first tests feed hand-built JSON straight to
 * parse_reply_options, validate_post and build_post_body with a fixed time. The fixture
 * OpenReviewReplyOptions then runs the service and the API client against a fake site with a
 * signed-in session, where groups decide which signatures are offered and what a venue calls its
 * replies. The last test, in the service's own namespace, covers how long venue settings are
 * cached. Many inputs sit exactly on a limit, so changing a comparison from < to <= is meant to
 * show up here.
 */
#include "core/fetch/openreview_invitations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_cache.h"
#include "core/fetch/openreview_forum.h"
#include "core/fetch/openreview_service.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"

namespace paperloom_core::fetch::openreview_invitations {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::FakeOpenReview;
using paperloom_testing::OpenReviewTestClock;

// The present moment for these tests. Invitations dated kNow or kNow + 1 lie right at the edges of
// their window.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Makes a fillable content field in the nesting read_invitation_field expects, with the type and
// limits under value.param.
Json field(int order, bool markdown = false, std::optional<int> max = std::nullopt) {
  Json param = {{"type", "string"}};
  if (markdown) param["markdown"] = true;
  if (max) param["maxLength"] = *max;
  return Json{{"order", order}, {"value", {{"param", param}}}};
}

// The entries of extra go on the invitation itself, beside "edit", and replace a key of the same
// name. Without a replyto in the note, the forum's own note becomes the target.
Json invitation(std::string id, Json content, Json extra = Json::object()) {
  Json inv = {{"id", std::move(id)}, {"edit", {{"signatures", Json::array({"~Ada_Lovelace1"})}, {"note", {{"content", std::move(content)}}}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) inv[it.key()] = it.value();
  return inv;
}

// Fixes the forum as F1 and the time as kNow, so a test varies the invitations and the notes.
std::vector<ReplyOption> parse(Json invitations, std::vector<Json> notes = {}) {
  return parse_reply_options(Json{{"invitations", std::move(invitations)}}, "F1", notes, classify_by_words, kNow);
}

// Five of the seven invitations drop out, each for its own reason: a review kind, a cdate one
// millisecond ahead, an expdate already reached, "writable" given as a string instead of a
// boolean, and content whose one field is const. The public comment has the same reached expdate
// but is writable, so it stays.
TEST(OpenReviewReplyForms, OnlyOpenCommentAndRebuttalInvitationsWithABodyBecomeForms) {
  EXPECT_TRUE(parse_reply_options(Json::object(), "F1", {}, classify_by_words, kNow).empty());
  const Json content = {{"title", field(1)}, {"comment", field(2, true, 5000)}};
  auto options = parse(Json::array({
      invitation("V/-/Official_Review", content),
      invitation("V/-/Official_Comment", content, {{"cdate", kNow + 1}}),
      invitation("V/-/Official_Comment", content, {{"cdate", kNow}, {"expdate", kNow}}),
      invitation("V/-/Public_Comment", content, {{"expdate", kNow}, {"details", {{"writable", true}}}}),
      invitation("V/-/Official_Comment", content, {{"expdate", kNow}, {"details", {{"writable", "true"}}}}),
      invitation("V/-/Official_Comment", {{"fixed", {{"value", {{"param", {{"const", "x"}}}}}}}}),
      invitation("V/-/Rebuttal", content),
  }));
  ASSERT_EQ(options.size(), 2u);
  // The rebuttal was listed last and is moved ahead of the comment.
  EXPECT_EQ(options[0].invitation, "V/-/Rebuttal");  // rebuttals first
  EXPECT_EQ(options[1].invitation, "V/-/Public_Comment");
  // The expdate is kept on the option although it has been reached.
  EXPECT_EQ(options[1].expdate_ms, kNow);
  EXPECT_EQ(options[1].label, "Public Comment");
  EXPECT_EQ(options[1].body_field, "comment");
  EXPECT_EQ(options[1].body_max_length, 5000u);
  ASSERT_TRUE(options[1].title_field.has_value());
  EXPECT_TRUE(options[1].extra_fields.empty());
  // The helper sets no replyto, so the target falls back to the forum id.
  EXPECT_EQ(options[1].targets, std::vector<std::string>{"F1"});
}

// None of the four fields has a usual body name, so the choice falls to the markdown ones with the
// largest limit. The order 2.5 is not an integer and counts as 100, like the missing order of
// zeta, so alpha and zeta come last and are sorted by key.
TEST(OpenReviewReplyForms, FieldsOrderBodyChoiceAndFieldReading) {
  auto options = parse(Json::array({invitation("V/-/Comment", {
      {"details", field(2, true, 5000)}, {"summary", field(3, true, 5000)}, {"zeta", Json{{"value", {{"param", Json::object()}}}}},
      {"alpha", Json{{"order", 2.5}, {"description", "  help  "},
                     {"value", {{"param", {{"enum", Json::array({1, "a", {{"value", 2}, {"description", "b"}}})},
                                           {"maxLength", 5000000000LL}, {"minLength", -1}, {"optional", true}}}}}}}})}));
  ASSERT_EQ(options.size(), 1u);
  const auto& o = options[0];
  EXPECT_EQ(o.body_field, "summary");  // the later of two equal maxima
  std::vector<std::string> keys;
  for (const auto& f : o.extra_fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"details", "alpha", "zeta"}));
  const ReplyField& alpha = o.extra_fields[1];
  // The number 1 is dropped. The object's value 2 is not a string, so its description "b" is used.
  EXPECT_EQ(alpha.choices, (std::vector<std::string>{"a", "b"}));
  // 5000000000 is capped at the uint32 maximum, and the negative minLength below is treated as
  // absent.
  EXPECT_EQ(alpha.max_length, 4294967295u);
  EXPECT_EQ(alpha.min_length, std::nullopt);
  EXPECT_EQ(alpha.description, "help");
  EXPECT_TRUE(alpha.optional);
  EXPECT_EQ(o.extra_fields[2].value_type, "string");
}

// Gives five comment invitations, which keep their input order, so the index of an option tells
// which replyto shape it came from.
TEST(OpenReviewReplyForms, TargetsReadersSignaturesAndTheReplyLimit) {
  const Json content = {{"comment", field(1)}};
  auto note = [&](Json replyto, Json extra = Json::object()) {
    Json inv = invitation("V/-/Comment", content, extra);
    inv["edit"]["note"]["replyto"] = std::move(replyto);
    return inv;
  };
  // The bare number 3 stands for a malformed note. It must be skipped even by withForum, which
  // takes the other notes.
  std::vector<Json> notes = {Json{{"id", "F1"}, {"invitations", {"V/-/Submission"}}},
                             Json{{"id", "R1"}, {"invitations", {"V/Submission1/-/Official_Review"}}}, Json(3)};
  // Combines most of the optional parts in one invitation: a target found by invitation, a deleted
  // earlier reply, readers and signatures to choose from, and a forum param.
  Json limited = note({{"param", {{"withInvitation", "V/Submission1/-/Official_Review"}}}},
                      {{"maxReplies", 1}, {"details", {{"repliedNotes", Json::array({Json{{"id", "old"}, {"ddate", 5}}})}}}});
  limited["edit"]["note"]["readers"] = {{"param", {{"items", Json::array({Json{{"value", "V/Program_Chairs"}, {"optional", false}},
                                                                         Json{{"value", "everyone"}}, Json{{"value", "${x}"}}})}}}};
  // The empty object has neither a value nor a prefix, so two candidates are left out of three.
  limited["edit"]["signatures"] = {{"param", {{"items", Json::array({Json{{"prefix", "V/Submission1/Reviewer_.*"}},
                                                                     Json{{"value", "~Ada_Lovelace1"}, {"optional", false}},
                                                                     Json::object()})}}}};
  limited["edit"]["note"]["forum"] = {{"param", Json::object()}};
  // The placeholder replyto can't be used literally and falls back to F1. The null ddate leaves
  // "mine" alive, which uses up the limit of 1.
  auto full = note("${2/note/id}", {{"maxReplies", 1}, {"details", {{"repliedNotes", Json::array({Json{{"id", "mine"}, {"ddate", nullptr}}})}}}});
  auto options = parse(Json::array({limited, note({{"param", {{"withForum", "F1"}}}}), note({{"param", Json::object()}}), full,
                                    note({{"param", {{"withInvitation", "nothing"}}}}, {{"maxReplies", -1}})}),
                       notes);
  ASSERT_EQ(options.size(), 5u);
  EXPECT_EQ(options[0].targets, std::vector<std::string>{"R1"});
  EXPECT_TRUE(options[0].can_post_new);  // the deleted reply does not count
  EXPECT_TRUE(options[0].send_forum);
  ASSERT_EQ(options[0].reader_choices.size(), 2u);
  EXPECT_TRUE(options[0].reader_choices[0].mandatory);
  EXPECT_EQ(options[0].reader_choices[0].label, "Program Chairs");
  EXPECT_FALSE(options[0].reader_choices[1].mandatory);
  EXPECT_EQ(options[0].reader_choices[1].label, "Everyone");
  ASSERT_EQ(options[0].signature_candidates.size(), 2u);
  EXPECT_TRUE(options[0].signature_candidates[0].is_prefix);
  EXPECT_TRUE(options[0].signature_candidates[0].optional);
  EXPECT_FALSE(options[0].signature_candidates[1].optional);
  EXPECT_EQ(options[1].targets, (std::vector<std::string>{"F1", "R1"}));
  // A param that names neither withInvitation nor withForum selects nothing, and it doesn't fall
  // back to the forum.
  EXPECT_TRUE(options[2].targets.empty());
  EXPECT_EQ(options[3].targets, std::vector<std::string>{"F1"});
  EXPECT_FALSE(options[3].can_post_new);
  // A negative maxReplies reads as no limit at all.
  EXPECT_EQ(options[4].max_replies, std::nullopt);
  EXPECT_TRUE(options[4].targets.empty());
  // Compares the text rather than parsed JSON, so it also pins the order of the first keys.
  EXPECT_EQ(to_json(options[3]).dump().substr(0, 48), R"({"invitation":"V/-/Comment","label":"Comment","k)");
}

// A form with one example of each case the posting code treats differently: a required integer, an
// optional list, an optional text, a required title and one mandatory reader among three. The body
// limit of 10 and the expiry one millisecond after kNow let the tests cross either edge with a
// small change.
ReplyOption sample_option() {
  ReplyOption o;
  o.invitation = "V/-/Comment";
  o.targets = {"F1"};
  o.body_field = "comment";
  o.body_max_length = 10;
  o.title_field = ReplyField{"title", "Title", std::nullopt, false, false, {}, {}, {}, "string"};
  o.extra_fields = {ReplyField{"rating", "Rating", std::nullopt, false, false, {}, {}, {}, "integer"},
                    ReplyField{"tags", "Tags", std::nullopt, true, false, {}, {}, {}, "string[]"},
                    ReplyField{"note", "Note", std::nullopt, true, false, {}, {}, {}, "string"}};
  o.reader_choices = {{"A", "A", true}, {"B", "B", false}, {"C", "C", false}};
  o.expdate_ms = kNow + 1;
  return o;
}

// Starts from a reply that passes and breaks it in one way per case, on fresh copies, so that the
// cases can't affect each other.
TEST(OpenReviewPosting, ValidationGivesTheFirstFailingMessage) {
  const ReplyOption o = sample_option();
  // The body is exactly at the limit of 10, and the readers are given out of form order, which
  // validation accepts.
  PostReplyArgs ok{"F1", o.invitation, "F1", "~Ada_Lovelace1", {"C", "A"}, "T", "0123456789", {{"rating", "7"}}, std::nullopt};
  EXPECT_EQ(validate_post(o, ok, kNow), std::nullopt);
  struct Case {
    std::function<void(PostReplyArgs&, ReplyOption&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& a, auto&) { a.body = " \n\t"; a.replyto = "x"; }, "The reply is empty."},
      {[](auto& a, auto&) { a.body = "0123456789  "; }, "The reply is 12 characters; this venue allows 10."},
      {[](auto& a, auto&) { a.body = "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"; },
       "The reply is 12 characters; this venue allows 10."},
      {[](auto& a, auto&) { a.replyto = "R9"; }, "This kind of reply can't go under that note."},
      {[](auto&, auto& o) { o.targets.clear(); }, "This kind of reply can't go under that note."},
      {[](auto&, auto& o) { o.can_post_new = false; }, "A reply of this kind has already been posted here. Edit it instead."},
      {[](auto&, auto& o) { o.expdate_ms = kNow; }, "This reply window has closed."},
      {[](auto& a, auto&) { a.extra["rating"] = "   "; }, "Fill in \u201cRating\u201d."},
      {[](auto& a, auto&) { a.title = "  "; }, "Add a title."},
      {[](auto& a, auto&) { a.readers = {"A", "V/Everyone_Else"}; }, "This kind of reply can't be shown to \u201cEveryone Else\u201d."},
  };
  for (const auto& c : cases) {
    PostReplyArgs a = ok;
    ReplyOption changed = o;
    c.change(a, changed);
    EXPECT_EQ(validate_post(changed, a, kNow), c.message) << c.message;
  }
  PostReplyArgs emoji = ok;
  // Five emoji make 10 units, exactly the limit, and pass.
  emoji.body = "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600";
  EXPECT_EQ(validate_post(o, emoji, kNow), std::nullopt);
  // With new replies used up, the same content is still accepted once note_id marks it as an edit
  // of an existing reply.
  ReplyOption closed = o;
  closed.can_post_new = false;
  PostReplyArgs edit = ok;
  edit.note_id = "N1";
  EXPECT_EQ(validate_post(closed, edit, kNow), std::nullopt);
}

// Compares the whole edit as text, so both the values and the sorted keys inside content and note
// are pinned.
TEST(OpenReviewPosting, TheBodyCarriesTypedValuesAndOnlyOfferedReaders) {
  ReplyOption o = sample_option();
  o.send_forum = true;
  PostReplyArgs a{"F1", o.invitation, "F1", "~Ada_Lovelace1", {"C", "X", "A"}, "  T  ", " body ",
                  {{"rating", " 42 "}, {"tags", "a, b"}, {"note", "   "}, {"unknown", "z"}}, "N1"};
  // The title is trimmed but the body is not. "rating" becomes the number 42 and "tags" a list of
  // one. The blank "note" and the unknown key are gone, the unoffered reader X is dropped, and A
  // and C appear in form order.
  EXPECT_EQ(build_post_body(o, a).dump(),
            R"({"invitation":"V/-/Comment","note":{"content":{"comment":{"value":" body "},"rating":{"value":42},"tags":{"value":["a, b"]},"title":{"value":"T"}},"forum":"F1","id":"N1","readers":["A","C"],"replyto":"F1"},"signatures":["~Ada_Lovelace1"]})");
  // The mandatory A was not given and must be added, and the double B must shrink to one.
  a.readers = {"B", "B"};
  // A decimal in an integer field stays a string instead of being cut to 4.
  a.extra = {{"rating", "4.2"}};
  a.note_id.reset();
  a.title = "   ";
  o.send_forum = false;
  EXPECT_EQ(build_post_body(o, a).dump(),
            R"({"invitation":"V/-/Comment","note":{"content":{"comment":{"value":" body "},"rating":{"value":"4.2"}},"readers":["A","B"],"replyto":"F1"},"signatures":["~Ada_Lovelace1"]})");
  // Without reader choices the key must be missing altogether, rather than hold an empty list.
  o.reader_choices.clear();
  EXPECT_FALSE(build_post_body(o, a)["note"].contains("readers"));
}

// The expected labels follow the same rules as reader_label: "Paper7" is shown as a submission,
// "Submission42x" is ignored because of its trailing letter, and a single reviewer's name hides
// the submission number.
TEST(OpenReviewReplyForms, SignatureLabels) {
  using openreview_service::signature_label;
  EXPECT_EQ(signature_label("~Ada_Lovelace1"), "Ada Lovelace");
  EXPECT_EQ(signature_label("ICLR.cc/2025/Conference/Submission42/Authors"), "Submission 42 Authors");
  EXPECT_EQ(signature_label("ICLR.cc/2025/Conference/Paper7/Authors"), "Submission 7 Authors");
  EXPECT_EQ(signature_label("ICLR.cc/2025/Conference/Submission42x/Authors"), "Authors");
  EXPECT_EQ(signature_label("V/Submission42/Reviewer_ab12"), "Reviewer ab12");
  EXPECT_EQ(signature_label("V/Program_Chairs"), "Program Chairs");
}

// Signs in an account with two profile ids against a fake site. The clock is the first member, so
// it is set before the others are built and is destroyed after them.
class OpenReviewReplyOptions : public ::testing::Test {
 protected:
  OpenReviewTestClock clock{kNow};
  FakeOpenReview fake;
  paperloom_testing::TempDir account;
  openreview_api::Session session{"tok", "~Ada_Lovelace1", {"~Ada_Lovelace1", "~Ada_L2"}, "Ada Lovelace", "", kNow + 100 * 3'600'000};
  void SetUp() override {
    // The session is set for the API client as a whole rather than passed to it here, so it is
    // reset before and after a test to keep one test's state out of the next.
    openreview_api::reset_for_tests();
    openreview_api::set_session(session);
  }
  void TearDown() override { openreview_api::reset_for_tests(); }
};

// Resolves eight signature candidates against the site's groups. V/Missing has no group, ~Other1
// is not one of the session's ids and Reviewer_zz99 has another member, so none of these may be
// offered.
TEST_F(OpenReviewReplyOptions, SignaturesAreResolvedThroughTheSite) {
  fake.add_note(openreview_api::ApiVersion::V2, "F1", R"({"id":"F1","forum":"F1","domain":"V/2025","invitations":["V/-/Submission"]})");
  fake.add_note(openreview_api::ApiVersion::V2, "D1", R"({"id":"D1","forum":"F1","ddate":5,"invitations":["V/-/Comment"]})");
  Json inv = invitation("V/-/Official_Comment", {{"comment", field(1)}});
  // Replaces the fixed signature list of the helper with a mix of exact ids and patterns, among
  // them the very broad "~.*" and ".*".
  inv["edit"]["signatures"] = {{"param", {{"items", Json::array({
      Json{{"value", "~Ada_Lovelace1"}}, Json{{"prefix", "V/Submission1/Reviewer_.*.*"}}, Json{{"value", "V/Submission1/Authors"}},
      Json{{"value", "V/Missing"}}, Json{{"prefix", "~.*"}}, Json{{"prefix", ".*"}}, Json{{"value", "~Ada_L2"}}, Json{{"value", "~Other1"}}})}}}};
  fake.set_invitations("F1", Json{{"invitations", Json::array({inv})}}.dump());
  fake.add_group("V/Submission1/Reviewer_ab12", {"~Ada_Lovelace1"});
  fake.add_group("V/Submission1/Reviewer_zz99", {"~Someone_Else1"});  // not the account's: not offered
  fake.add_group("V/Submission1/Authors", {"~Ada_Lovelace1"});
  auto view = openreview_service::reply_options(account.path(), "F1", session);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  auto inv_req = fake.requests_to(fake.api2, "/invitations").back();
  // The domain comes from the forum note and is percent-encoded, so its slash appears as %2F.
  EXPECT_EQ(inv_req.query, "replyForum=F1&type=note&details=repliedNotes,writable&domain=V%2F2025");
  EXPECT_EQ(inv_req.header("authorization"), "Bearer tok");
  // Every signature lookup asks as the account; the venue's own group is read for its settings.
  for (const auto& g : fake.requests_to(fake.api2, "/groups")) {
    if (g.param("id") != "V/2025") {
      EXPECT_EQ(g.param("signatory"), "~Ada_Lovelace1");
    }
  }
  // The single option must exist before its signatures are read below; ASSERT stops the test here
  // otherwise.
  ASSERT_EQ(view->options.size(), 1u);
  // Equal values merge only as neighbours: the profile id named twice, apart, stays twice.
  std::vector<std::string> values;
  for (const auto& s : view->options[0].signatures) values.push_back(s.value + (s.anonymous ? " (anon)" : ""));
  // The two groups are marked anonymous and come before the plain profile ids.
  EXPECT_EQ(values, (std::vector<std::string>{"V/Submission1/Authors (anon)", "V/Submission1/Reviewer_ab12 (anon)",
                                              "~Ada_Lovelace1", "~Ada_Lovelace1", "~Ada_L2"}));
  EXPECT_EQ(view->options[0].signatures[0].label, "Submission 1 Authors");

  // A group lookup that fails for another reason fails the listing.
  fake.api2.on("GET", "/groups", [](const FakeHttpServer::Request&) { return FakeOpenReview::error(500, "", ""); });
  EXPECT_EQ(openreview_service::reply_options(account.path(), "F1", session).error().code, openreview_api::ApiErrorCode::Server);
}

// Runs the same answer through the service, which knows the venue's names, and through
// classify_by_words, which doesn't, and expects different forms.
TEST_F(OpenReviewReplyOptions, TheVenuesOwnNamesTellWhatEachReplyIs) {
  fake.add_note(openreview_api::ApiVersion::V2, "F1", R"({"id":"F1","forum":"F1","domain":"W/2026","invitations":["W/2026/-/Submission"]})");
  // This venue calls its rebuttal "Authors_Reply" and its expert reviews "Expert_Comment".
  fake.add_group("W/2026", {}, R"({"rebuttal_name":{"value":"Authors_Reply"},"review_name":"Expert_Comment"})");
  auto signed_by_me = [](Json inv) {
    inv["edit"]["signatures"] = {{"param", {{"items", Json::array({Json{{"value", "~Ada_Lovelace1"}}})}}}};
    return inv;
  };
  // The rebuttal is listed last and its field is called "reply", one of the usual body names, so
  // it can become a form once its kind is known.
  const Json answer = {{"invitations", Json::array({signed_by_me(invitation("W/2026/Submission1/-/Official_Comment", {{"comment", field(1)}})),
                                                    signed_by_me(invitation("W/2026/Submission1/-/Expert_Comment", {{"comment", field(1)}})),
                                                    signed_by_me(invitation("W/2026/Submission1/-/Authors_Reply", {{"reply", field(1)}}))})}};
  fake.set_invitations("F1", answer.dump());
  auto view = openreview_service::reply_options(account.path(), "F1", session);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  std::vector<std::string> offered;
  for (const auto& o : view->options) offered.push_back(o.option.invitation + " " + std::string(kind_name(o.option.kind)));
  // The reply is the venue's rebuttal and comes first; its review form is no reply form.
  EXPECT_EQ(offered, (std::vector<std::string>{"W/2026/Submission1/-/Authors_Reply rebuttal",
                                               "W/2026/Submission1/-/Official_Comment comment"}));
  // Told by the usual words alone, the same answer gets both wrong.
  std::vector<std::string> guessed;
  // "Authors_Reply" contains none of the known words, becomes Other and is dropped, while
  // "Expert_Comment" passes as a comment because of its last word.
  for (const auto& o : parse_reply_options(answer, "F1", {}, classify_by_words, kNow))
    guessed.push_back(o.invitation + " " + std::string(kind_name(o.kind)));
  EXPECT_EQ(guessed, (std::vector<std::string>{"W/2026/Submission1/-/Official_Comment comment",
                                               "W/2026/Submission1/-/Expert_Comment comment"}));
  // The venue's settings were read once and kept for the account.
  EXPECT_TRUE(std::filesystem::exists(openreview_cache::venue_path(account.path(), "W/2026")));
  // A second listing at the same clock time must take the venue settings from the file instead of
  // asking again.
  ASSERT_TRUE(openreview_service::reply_options(account.path(), "F1", session).has_value());
  std::size_t venue_reads = 0;
  // Adds up booleans, so it counts the requests for this venue's group and ignores the signature
  // lookups.
  for (const auto& g : fake.requests_to(fake.api2, "/groups")) venue_reads += g.param("id") == "W/2026";
  EXPECT_EQ(venue_reads, 1u);
}

// The fake site answers after 1500 ms and the client gives up after 200 ms. A single counted
// request shows that the post was not retried, which matters because the site may have accepted it
// and a repeat would post twice.
TEST_F(OpenReviewReplyOptions, APostThatHangsEndsAtTheTimeLimitAndIsNotRepeated) {
  fake.post_delay_ms = 1500;
  openreview_api::set_request_timeout(std::chrono::milliseconds(200));
  auto r = openreview_api::post_json("/notes/edits", Json{{"invitation", "V/-/Comment"}}, openreview_api::ApiVersion::V2,
                                     openreview_api::AuthMode::Required);
  // Restored before the first ASSERT, since a failed ASSERT leaves the test at once and the short
  // limit would stay in place.
  openreview_api::set_request_timeout(std::chrono::seconds(45));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "OpenReview didn't answer in time.");
  EXPECT_EQ(fake.api2.count("POST", "/notes/edits"), 1u);
  // With the delay gone the same call succeeds, so the timeout left the client usable.
  fake.post_delay_ms = 0;
  auto ok = openreview_api::post_json("/notes/edits", Json{{"note", {{"id", "N7"}}}}, openreview_api::ApiVersion::V2,
                                      openreview_api::AuthMode::Required);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["note"]["id"], "N7");
}

// The second-generation API has no such note and the first-generation one does. The view must then
// be read-only and empty, without any request for invitations.
TEST_F(OpenReviewReplyOptions, FirstGenerationForumsAreReadOnly) {
  fake.api2.respond("GET", "/notes", FakeHttpServer::json(R"({"notes":[]})"));
  fake.api1.respond("GET", "/notes", FakeHttpServer::json(R"({"notes":[{"id":"F1"}]})"));
  auto view = openreview_service::reply_options(account.path(), "F1", session);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->read_only);
  EXPECT_EQ(openreview_service::to_json(*view).dump(), R"({"forumId":"F1","options":[],"readOnly":true})");
  EXPECT_EQ(fake.api2.count("GET", "/invitations"), 0u);
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview_invitations

namespace paperloom_core::fetch::openreview_service {
namespace {

// Follows one venue through a first read, a cached read, expiry and a new read, counting group
// requests to tell which answers came from the file.
TEST(OpenReviewVenues, TheVenueGroupIsAskedOnceADayAndOnlyOfTheSecondGeneration) {
  paperloom_testing::OpenReviewTestClock clock{1'700'000'000'000};
  paperloom_testing::FakeOpenReview fake;
  paperloom_testing::TempDir account;
  api::reset_for_tests();
  fake.add_group("V/2025", {}, R"({"title":{"value":"Venue 2025"}})");
  VenueSettingsReader reader;
  // The venue file holds whole venue settings: only those read back as current.
  reader.from_group = [](std::string_view id, const api::Json& answer) {
    auto v = openreview_forum::VenueInfo::fallback(id);
    v.short_name = answer["groups"][0]["content"]["title"]["value"].get<std::string>();
    return openreview_forum::to_json(v);
  };
  // The emptied short name makes default settings recognisable, so an empty string in the checks
  // below means that the group was not used.
  reader.fallback = [](std::string_view id) {
    auto v = openreview_forum::VenueInfo::fallback(id);
    v.short_name = "";
    return openreview_forum::to_json(v);
  };
  EXPECT_EQ(venue_info(account.path(), "V/2025", true, reader)["shortName"], "Venue 2025");
  // The same call again, with the request count below still at 1, so this answer came from the
  // cache.
  EXPECT_EQ(venue_info(account.path(), "V/2025", true, reader)["shortName"], "Venue 2025");
  EXPECT_EQ(fake.api2.count("GET", "/groups"), 1u);
  EXPECT_TRUE(std::filesystem::exists(openreview_cache::venue_path(account.path(), "V/2025")));
  // Moves on by exactly 86,400,000 ms, one day, at which point the stored settings already count
  // as stale.
  clock.advance(std::chrono::milliseconds(86'400'000));
  EXPECT_EQ(venue_info(account.path(), "V/2025", false, reader)["shortName"], "");  // stale, and no request
  EXPECT_EQ(fake.api2.count("GET", "/groups"), 1u);
  // Allowed to ask again, the reader fetches the group a second time and the real name is back.
  EXPECT_EQ(venue_info(account.path(), "V/2025", true, reader)["shortName"], "Venue 2025");
  EXPECT_EQ(fake.api2.count("GET", "/groups"), 2u);
  // A venue the site does not know gets the default settings, not cached.
  EXPECT_EQ(venue_info(account.path(), "W/2024", true, reader)["shortName"], "");
  EXPECT_FALSE(std::filesystem::exists(openreview_cache::venue_path(account.path(), "W/2024")));
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview_service
