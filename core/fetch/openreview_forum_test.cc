/*
 * Builds small forums as JSON notes and checks how they are parsed, written, read back, stored and
 * compared. The parser and record tests call the functions directly on notes made by the shared
 * builders, while the refresh tests put the same notes on a fake server and go through the service
 * and its cache files in temporary directories. Times hang on one fixed base, so order, edits and
 * change keys can be foretold exactly. The API session state is shared by the process, so the
 * refresh fixture resets it before and after each test.
 */
#include "core/fetch/openreview_forum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_cache.h"
#include "core/fetch/openreview_service.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"

namespace paperloom_core::fetch::openreview_forum {
namespace {

using openreview_api::ApiVersion;
using paperloom_testing::FakeOpenReview;
using paperloom_testing::OpenReviewTestClock;
namespace service = openreview_service;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kVenue = "ICLR.cc/2025/Conference";

// A note of the second generation: every content value wrapped in {"value": ...}.
Json note(std::string id, std::string invitation, std::string signer, Json content, std::int64_t cdate,
          std::optional<std::int64_t> tmdate = std::nullopt) {
  // Without the wrapping, a test could pass here on content shaped for the first generation, whose
  // values stand bare. Callers pass plain values and get the nested form, so {"rating", 3} becomes
  // {"rating": {"value": 3}}.
  Json wrapped = Json::object();
  for (auto it = content.begin(); it != content.end(); ++it) wrapped[it.key()] = Json{{"value", it.value()}};
  // The note answers F1 directly, and its invitation path carries the venue and Submission7. A
  // test that needs another target or a deletion mark sets that key on the returned object.
  Json n = {{"id", id},          {"forum", "F1"},
            {"replyto", "F1"},   {"invitations", Json::array({std::string(kVenue) + "/Submission7/-/" + invitation})},
            {"signatures", Json::array({signer})},
            {"readers", Json::array({"everyone"})},
            {"tcdate", cdate},   {"content", wrapped}};
  // With no time given the modification equals the creation, so the note does not count as edited.
  // Tests of edits have to pass a later time themselves.
  n["tmdate"] = tmdate.value_or(cdate);
  return n;
}

// The default venueid ends in "/Submission", which reads as under review. Another venueid turns
// the status without touching the rest, as the withdrawal test does. The spaces around the title
// and the blank second author are there to be trimmed and dropped by the parser.
Json submission(std::string venueid = "ICLR.cc/2025/Conference/Submission") {
  return Json{{"id", "F1"},
              {"forum", "F1"},
              {"number", 7},
              {"domain", kVenue},
              {"invitations", Json::array({std::string(kVenue) + "/-/Submission"})},
              {"readers", Json::array({"everyone"})},
              {"tcdate", kNow - 1000},
              {"content",
               {{"title", {{"value", " Sparse Graphs "}}},
                {"authors", {{"value", Json::array({"Ada Lovelace", " ", "Grace Hopper"})}}},
                {"abstract", {{"value", "An abstract."}}},
                {"TL;DR", {{"value", "Short."}}},
                {"venueid", {{"value", venueid}}},
                {"venue", {{"value", "ICLR 2025 Conference Submission"}}}}}};
}

// The last path segment decides the role: "Reviewer_ab12" starts with the default reviewers_anon
// "Reviewer_", and what follows, "ab12", becomes the anonymous id.
const std::string kReviewer = std::string(kVenue) + "/Submission7/Reviewer_ab12";
const std::string kAuthors = std::string(kVenue) + "/Submission7/Authors";

TEST(OpenReviewForumParser, AForumBecomesItsViewWithKindsSignersScoresAndStatus) {
  // Each content key takes a different way through the parser: rating and confidence become
  // scores, pdf, _private and blob yield no field, and the others become fields of differing kind
  // and rank. The modification lies 60001 ms after creation, which is enough for the note to be
  // marked edited.
  Json review = note("R1", "Official_Review", kReviewer,
                     {{"rating", "8: accept, good paper"},
                      {"confidence", 4},
                      {"summary", "Fine work."},
                      {"weaknesses", std::string(130, 'w')},
                      {"code_of_conduct", "Yes"},
                      {"flag_for_ethics_review", true},
                      {"pdf", "/pdf/x"},
                      {"_private", "x"},
                      {"tags", Json::array({"a", 3, 2.5, true})},
                      {"blob", Json::object()}},
                     kNow, kNow + 60001);
  // The invitation's own form travels with the note and supplies the scale. Confidence is the bare
  // number 4, so its wording "sure" can only come from the choice "4: sure", and its maximum 5
  // from the highest choice. The order of -1 moves tags ahead of the fields that have no order
  // here.
  review["details"] = {{"invitation",
                        {{"edit",
                          {{"note",
                            {{"content",
                              {{"confidence",
                                {{"value", {{"param", {{"enum", Json::array({Json{{"value", 4}, {"description", "4: sure"}},
                                                                                 Json{{"value", 5}, {"description", "5: certain"}}})}}}}}}},
                               {"tags", {{"order", -1}}}}}}}}}}}};
  Json meta = note("M1", "Meta_Review", std::string(kVenue) + "/Submission7/Area_Chair_Xy", {{"recommendation", "Accept"}, {"metareview", "ok"}}, kNow + 5);
  // Two decisions with opposite outcomes, one millisecond apart: the later one has to win whatever
  // the earlier one said.
  Json decision1 = note("D1", "Decision", std::string(kVenue) + "/Program_Chairs", {{"decision", "Reject"}}, kNow + 6);
  Json decision2 = note("D2", "Decision", std::string(kVenue) + "/Program_Chairs", {{"decision", "Accept (poster)"}}, kNow + 7);
  Json rebuttal = note("B1", "Rebuttal", kAuthors, {{"rebuttal", "We disagree."}}, kNow + 2);
  // Created at the same millisecond as the rebuttal B1, so only the id can order the two: "B1"
  // comes before "C2".
  Json comment = note("C2", "Official_Comment", "~Grace_Hopper1", {{"comment", "Thanks"}}, kNow + 2);
  Json gone = note("X1", "Official_Comment", kReviewer, {{"comment", "gone"}}, kNow + 3);
  // A ddate marks a note as deleted though the server still sends it; the parser must leave it out
  // of the replies.
  gone["ddate"] = kNow + 4;
  // "Review_Revision" is not the venue's review name, so the invitation alone does not settle the
  // kind. Signer and rating do.
  Json other = note("O1", "Review_Revision", kReviewer, {{"rating", 6}}, kNow + 8);
  // The submission stands last and the replies are out of time order, so the parser may neither
  // take the first note for the submission nor keep the order it was given.
  Json body = {{"notes", Json::array({review, meta, decision1, decision2, rebuttal, comment, gone, other, submission()})}};

  auto view = parse_forum(body, "F1", true, VenueInfo::fallback(kVenue));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->title, "Sparse Graphs");
  EXPECT_EQ(view->authors, (std::vector<std::string>{"Ada Lovelace", "Grace Hopper"}));
  EXPECT_EQ(view->tldr, "Short.");
  EXPECT_EQ(view->number, 7);
  EXPECT_TRUE(view->is_public);
  // The last decision decides, even after an earlier reject.
  EXPECT_EQ(view->status.kind, StatusKind::Accepted);
  EXPECT_EQ(view->status.label, "Accept (poster)");

  // Id and kind are joined in one string so that a single comparison checks the sort, the
  // classification and the missing X1 together.
  std::vector<std::string> order;
  for (const auto& r : view->replies) order.push_back(r.id + ":" + std::string(openreview_invitations::kind_name(r.kind)));
  // By creation time, equal times by id; the deleted note is gone.
  EXPECT_EQ(order, (std::vector<std::string>{"R1:review", "B1:rebuttal", "C2:comment", "M1:metaReview", "D1:decision",
                                             "D2:decision", "O1:review"}));
  // R1 has the earliest creation time of the replies, so it comes first. The indexes below rest on
  // the order checked just above.
  const ForumNote& r = view->replies[0];
  EXPECT_EQ(r.author.role, AuthorRole::Reviewer);
  EXPECT_EQ(r.author.label, "Reviewer ab12");
  EXPECT_EQ(r.author.anon_id, "ab12");
  ASSERT_TRUE(r.rating && r.confidence);
  EXPECT_EQ(r.rating->value, 8);
  // The text is split at its colon: "8" gives the value, and the rest, trimmed, the label. The
  // comma in the wording does not end it.
  EXPECT_EQ(r.rating->label, "accept, good paper");
  EXPECT_EQ(r.confidence->label, "sure");
  EXPECT_EQ(r.confidence->max, 5);
  EXPECT_TRUE(r.edited);
  std::vector<std::string> fields;
  // The text is cut to 12 characters to keep the expectation short. The tags still show that a
  // boolean inside a list is dropped: with it the cut text would be "a, 3, 2.5, t", not "a, 3,
  // 2.5". A boolean that is the whole value, by contrast, reads as "Yes".
  for (const auto& f : r.fields)
    fields.push_back(f.key + "|" + std::string(field_kind_name(f.kind)) + "|" + (f.secondary ? "2" : "1") + "|" + f.text.substr(0, 12));
  EXPECT_EQ(fields, (std::vector<std::string>{"tags|text|1|a, 3, 2.5", "summary|markdown|1|Fine work.",
                                              "weaknesses|markdown|1|wwwwwwwwwwww", "code_of_conduct|text|2|Yes",
                                              "flag_for_ethics_review|text|2|Yes"}));
  EXPECT_EQ(view->replies[1].author.role, AuthorRole::Authors);
  EXPECT_TRUE(view->replies[1].by_authors);
  EXPECT_EQ(view->replies[2].author.role, AuthorRole::Person);
  EXPECT_EQ(view->replies[3].recommendation, "Accept");
  EXPECT_EQ(view->replies[3].author.label, "Area Chair Xy");
  // The recommendation has moved into its own member, which leaves metareview as the only field.
  // Were it kept in both places it would be shown twice.
  EXPECT_EQ(view->replies[3].fields.size(), 1u);
  // An "other" note signed by a reviewer with a rating is a review.
  EXPECT_EQ(view->replies[6].rating->value, 6);

  // The written form: every key, in order, absent values as null.
  Json j = to_json(*view);
  // Json is the ordered form of the library, so the first key seen is the first key written. With
  // the sorting form this check would say nothing about the writer.
  EXPECT_EQ(j.begin().key(), "forumId");
  EXPECT_TRUE(j["venueLabel"].is_string());
  EXPECT_TRUE(j["replies"][1]["rating"].is_null());
  EXPECT_EQ(j["replies"][0]["author"]["anonId"], "ab12");
  // Objects of the ordered form compare key by key in sequence, so this fixes the order of kind
  // and label as well as their values.
  EXPECT_EQ(j["status"], (Json{{"kind", "accepted"}, {"label", "Accept (poster)"}}));

  // No submission note: no view.
  Json without = {{"notes", Json::array({review})}};
  EXPECT_FALSE(parse_forum(without, "F1", true, VenueInfo::fallback(kVenue)).has_value());
  EXPECT_FALSE(parse_forum(Json{{"notes", Json::array()}}, "F1", true, VenueInfo::fallback(kVenue)).has_value());
}

TEST(OpenReviewForumParser, ScoresAreFiniteNumbersOnly) {
  struct Case {
    Json value;
    std::optional<double> want;
    std::string label;
  };
  // The number has to come first: "8: accept" gives 8, while "good: 8" gives nothing. Spaces
  // around it are ignored. A boolean is not taken for 1, and "1e999", which overflows a double, is
  // refused just like the spelled-out infinities.
  const Case cases[] = {
      {"8: accept", 8, "accept"}, {" 3 ", 3, ""},     {7.5, 7.5, ""},         {"good: 8", std::nullopt, ""},
      {"inf: x", std::nullopt, ""}, {"nan", std::nullopt, ""}, {"1e999: huge", std::nullopt, ""},
      {"-infinity", std::nullopt, ""}, {true, std::nullopt, ""}, {Json::array(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = parse_score(c.value, {});
    // This must end the test on a mismatch, since the block below dereferences the wanted value on
    // the strength of both sides agreeing.
    ASSERT_EQ(s.has_value(), c.want.has_value()) << c.value.dump();
    if (s) {
      EXPECT_EQ(s->value, *c.want) << c.value.dump();
      EXPECT_EQ(s->label, c.label);
    }
  }
  // A rating that names infinity is shown as text, never stored as a score, so
  // the snapshot holding it reads back whole.
  Json review = note("R1", "Official_Review", kReviewer, {{"rating", "inf: off the scale"}}, kNow);
  auto view = parse_forum(Json{{"notes", Json::array({submission(), review})}}, "F1", true, VenueInfo::fallback(kVenue));
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->replies[0].rating.has_value());
  // The refused rating is not lost: it stays in the list of fields with its full text, where a
  // readable one would have been lifted out.
  ASSERT_EQ(view->replies[0].fields.size(), 1u);
  EXPECT_EQ(view->replies[0].fields[0].text, "inf: off the scale");
  // The library writes a number that is not finite as null. A score holding one would show up as a
  // null value directly followed by its label key, which is the text searched for here.
  EXPECT_EQ(to_json(*view).dump().find("null,\"label\""), std::string::npos);
}

TEST(OpenReviewVenue, GroupSettingsShortNamesAndEveryStatusRule) {
  // With a four-digit year in second place the name is the first segment without its domain
  // ending, then the year, and the rest is dropped. "25" is not taken for a year, so "TMLR/25/X"
  // keeps all its segments. An underscore becomes a space.
  EXPECT_EQ(short_name_from_id("ICLR.cc/2025/Conference"), "ICLR 2025");
  EXPECT_EQ(short_name_from_id("NeurIPS.cc/2024/Workshop/ML_Safety"), "NeurIPS 2024");
  EXPECT_EQ(short_name_from_id("my_venue"), "my venue");
  EXPECT_EQ(short_name_from_id("-/Main"), "-/Main");
  EXPECT_EQ(short_name_from_id("TMLR/25/X"), "TMLR 25 X");

  // Wrapped and bare values are mixed on purpose, as either form must be read. The blank
  // review_confidence must count as absent, otherwise the field name would be spaces and no
  // confidence would ever be found.
  Json group = {{"groups", Json::array({Json{{"id", kVenue},
                                             {"content",
                                              {{"review_rating", {{"value", "final_rating"}}},
                                               {"review_confidence", "   "},
                                               {"subtitle", "ICLR 25"},
                                               {"withdrawn_venue_id", "V/Gone"},
                                               {"rejected_venue_id", {{"value", "V/Rej"}}}}}}})}};
  VenueInfo v = VenueInfo::from_group(kVenue, group);
  EXPECT_EQ(v.rating_field, "final_rating");
  EXPECT_EQ(v.confidence_field, "confidence");
  EXPECT_EQ(v.short_name, "ICLR 25");
  EXPECT_EQ(v.withdrawn_venue_id, "V/Gone");
  // Only the first entry of the groups is looked at. Here it is a text, so the usable group behind
  // it is ignored and the defaults apply.
  EXPECT_EQ(to_json(VenueInfo::from_group(kVenue, Json{{"groups", Json::array({"x", group["groups"][0]})}})),
            to_json(VenueInfo::fallback(kVenue)));
  EXPECT_EQ(to_json(VenueInfo::from_group(kVenue, Json{{"id", kVenue}})), to_json(VenueInfo::fallback(kVenue)));
  // The comparison goes through JSON because VenueInfo has no equality operator of its own.
  auto back = venue_from_json(to_json(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_json(*back), to_json(v));

  struct Case {
    std::optional<std::string> id, text, decision;
    StatusKind kind;
    std::string label;
  };
  const std::string venue(kVenue);
  // The rows pin the precedence as well as the rules. Withdrawal beats a decision of "Accept";
  // "Accept or reject" counts as accepted, since accept is looked for first; the venue's bare id
  // means accepted, while an id ending in "/Submission" means under review. A text such as
  // "Submitted to ICLR 2025" matches no rule, so the kind stays unknown but the text is kept as
  // the label.
  const Case cases[] = {
      {"V/Gone", std::nullopt, "Accept", StatusKind::Withdrawn, "Withdrawn"},
      {"X/Withdrawn_Submission", std::nullopt, std::nullopt, StatusKind::Withdrawn, "Withdrawn"},
      {std::nullopt, "Withdrawn by authors", std::nullopt, StatusKind::Withdrawn, "Withdrawn"},
      {"X/Desk_Rejected_Submission", std::nullopt, std::nullopt, StatusKind::DeskRejected, "Desk rejected"},
      {std::nullopt, "ICLR desk rejected", std::nullopt, StatusKind::DeskRejected, "Desk rejected"},
      {std::nullopt, std::nullopt, " Accept or reject ", StatusKind::Accepted, "Accept or reject"},
      {std::nullopt, std::nullopt, "Reject", StatusKind::Rejected, "Reject"},
      {"V/Rej", std::nullopt, std::nullopt, StatusKind::Rejected, "Rejected"},
      {"X/Rejected_Submission", std::nullopt, std::nullopt, StatusKind::Rejected, "Rejected"},
      {venue, std::nullopt, std::nullopt, StatusKind::Accepted, "Accepted"},
      {venue, "ICLR 2025 Oral", std::nullopt, StatusKind::Accepted, "ICLR 2025 Oral"},
      {"X/Submission", "whatever", std::nullopt, StatusKind::UnderReview, "Under review"},
      {std::nullopt, std::nullopt, std::nullopt, StatusKind::Unknown, "Unknown"},
      {std::nullopt, "ICLR 2025 Conference SUBMISSION", std::nullopt, StatusKind::UnderReview, "Under review"},
      {std::nullopt, "Submitted to ICLR 2025", std::nullopt, StatusKind::Unknown, "Submitted to ICLR 2025"},
      {std::nullopt, "ICLR 2025 Poster", std::nullopt, StatusKind::Accepted, "ICLR 2025 Poster"},
  };
  for (const auto& c : cases) {
    // status_of receives views into the strings of the case, which outlive the call. The venue is
    // the one read from the group above, without which "V/Gone" and "V/Rej" would have no meaning.
    auto s = status_of(c.id, c.text, c.decision, v);
    EXPECT_EQ(s.kind, c.kind) << c.id.value_or("-") << " / " << c.text.value_or("-");
    EXPECT_EQ(s.label, c.label);
  }
}

// A view holding every kind of value once: optional fields set and unset,
// nested records, empty and full lists, negative and zero integers.
ForumView full_view() {
  // The record is filled by hand, not by the parser, so it may hold combinations no server would
  // send. The failure tests below edit its JSON by position: reply 0 is the full review, reply 1
  // the bare comment. Moving them breaks those tests.
  ForumView v;
  v.forum_id = "F1";
  v.api = ApiVersion::V1;
  v.venue = VenueInfo::fallback(kVenue);
  v.venue.withdrawn_venue_id = std::string(kVenue) + "/Withdrawn_Submission";
  v.number = 0;
  v.title = "Sparse Graphs";
  v.authors = {"Ada Lovelace", "Grace Hopper"};
  v.abstract_text = "An abstract.";
  v.keywords = {};
  v.status = {StatusKind::Accepted, "Accept (oral)"};
  v.is_public = true;
  v.forum_url = "https://openreview.example/forum?id=F1";
  v.cdate_ms = -5;
  ForumNote r;
  r.id = "R1";
  r.replyto = "F1";
  r.kind = NoteKind::Review;
  r.invitation = std::string(kVenue) + "/Submission7/-/Official_Review";
  r.invitation_label = "Official Review";
  r.author = {AuthorRole::Reviewer, "Reviewer ab12", "ab12", kReviewer};
  // The braces fill the members in the order they are declared in NoteField, so a new or moved
  // member there changes what these lines mean. The first field has a score and the second has
  // none, which covers both forms of that key.
  r.fields = {{"rating", "Rating", FieldKind::Score, "8: accept", Score{8, "accept", 10}, false},
              {"code_of_conduct", "Code Of Conduct", FieldKind::Text, "Yes", std::nullopt, true}};
  r.rating = Score{8, "accept", 10};
  // An empty label and a missing maximum differ in JSON: the first is written as "", the second as
  // null. The value 3.5 shows that fractions survive.
  r.confidence = Score{3.5, "", std::nullopt};
  r.readers = {"Everyone"};
  r.cdate_ms = 100;
  r.tmdate_ms = 70'101;
  r.edited = true;
  ForumNote c;  // every optional empty
  c.id = "C1";
  c.kind = NoteKind::Comment;
  c.author = {AuthorRole::Authors, "Authors", std::nullopt, kAuthors};
  c.by_authors = true;
  v.replies = {r, c};
  return v;
}

TEST(OpenReviewForumRecords, EveryRecordReadsBackWhatItsWriterWrote) {
  const ForumView v = full_view();
  const Json written = to_json(v);
  EXPECT_EQ(written["number"], 0);  // 0 is not "absent"
  EXPECT_TRUE(written["tldr"].is_null());
  EXPECT_TRUE(written["replies"][1]["title"].is_null());
  auto back = read_forum_view(written);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Comparing the two JSON forms covers every key the writer knows, including those inside the
  // nested records. A member the writer left out would go unnoticed here, so the checks below also
  // look at the record itself.
  EXPECT_EQ(to_json(*back), written);
  EXPECT_EQ(back->number, std::optional<std::int64_t>(0));
  EXPECT_EQ(back->cdate_ms, -5);
  // Score does have an equality operator, so this one is compared as a record, with the missing
  // maximum included.
  EXPECT_EQ(back->replies[0].confidence, (Score{3.5, "", std::nullopt}));
  EXPECT_FALSE(back->replies[1].rating.has_value());

  // Each nested record on its own, and the enumerations by their names.
  EXPECT_EQ(to_json(*read_forum_note(written["replies"][0])), written["replies"][0]);
  EXPECT_EQ(to_json(*read_note_field(written["replies"][0]["fields"][0])), written["replies"][0]["fields"][0]);
  EXPECT_EQ(to_json(*read_note_author(written["replies"][0]["author"])), written["replies"][0]["author"]);
  EXPECT_EQ(to_json(*read_score(written["replies"][0]["rating"])), written["replies"][0]["rating"]);
  EXPECT_EQ(to_json(*read_status(written["status"])), written["status"]);
  EXPECT_EQ(to_json(*read_venue_info(written["venue"])), written["venue"]);
  EXPECT_EQ(*read_note_kind(Json("metaReview")), NoteKind::MetaReview);
  EXPECT_EQ(*read_field_kind(Json("markdown")), FieldKind::Markdown);
  EXPECT_EQ(*read_author_role(Json("seniorAreaChair")), AuthorRole::SeniorAreaChair);
  EXPECT_EQ(*read_status_kind(Json("deskRejected")), StatusKind::DeskRejected);
}

TEST(OpenReviewForumRecords, ReadsTakeAnyKeyOrderSkipUnknownKeysAndMissingOptionals) {
  const Json written = to_json(full_view());
  // Keys reversed at every level, an unknown key beside each, optional keys left out.
  std::function<Json(const Json&)> shuffle = [&](const Json& j) -> Json {
    // Elements keep their places, because the order of authors, fields and replies is part of the
    // data. Only the keys inside them are turned round.
    if (j.is_array()) {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(shuffle(e));
      return out;
    }
    if (!j.is_object()) return j;
    Json out = Json::object();
    // Placed in every object, nested ones included, so each reader on the way down has to skip a
    // key it does not know, and one whose value is an object at that.
    out["laterVersion"] = Json{{"nested", true}};
    // The pointers refer to values inside j, which stays unchanged while they are used. Reversing
    // them has an effect only because the ordered form keeps insertion order.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::reverse(members.begin(), members.end());
    for (const auto& [key, value] : members)
      if (!value->is_null()) out[key] = shuffle(*value);  // an optional without a value: its key may be missing
    return out;
  };
  auto back = read_forum_view(shuffle(written));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(to_json(*back), written);  // written again in the table order, the unknown keys gone
  // An integer where a float is due reads as that float.
  Json score = {{"value", 8}, {"label", ""}, {"max", 10}};
  // 8 is stored as an integer, yet reads as 8.0. The reverse is refused: a fraction where an
  // integer is due fails, as the next test shows.
  EXPECT_EQ(read_score(score)->value, 8.0);
}

TEST(OpenReviewForumRecords, AReadFailsWholeNamingTheKeyOrValue) {
  const Json written = to_json(full_view());
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string message;  // a part of the error
  };
  // Each row spoils one spot of an otherwise good view, mostly deep inside it, and the error must
  // still surface from the outermost read. The message part names the key, the type or the wrong
  // value; for "ethics" it is "withdrawal", since the error also lists names that would have been
  // accepted.
  const std::vector<Case> cases = {
      {"a reply's kind capitalised", [](Json& j) { j["replies"][0]["kind"] = "Review"; }, "unknown variant `Review`"},
      {"a kind outside the table", [](Json& j) { j["replies"][1]["kind"] = "ethics"; }, "`withdrawal`"},
      {"a reply without edited", [](Json& j) { j["replies"][0].erase("edited"); }, "`edited`"},
      {"a reply without byAuthors", [](Json& j) { j["replies"][1].erase("byAuthors"); }, "`byAuthors`"},
      {"a fraction for an integer", [](Json& j) { j["cdateMs"] = 1.5; }, "i64"},
      {"a text for an integer", [](Json& j) { j["replies"][0]["tmdateMs"] = "70101"; }, "i64"},
      {"null for a required text", [](Json& j) { j["title"] = nullptr; }, "string"},
      {"a number for an enumeration", [](Json& j) { j["status"]["kind"] = 1; }, "variant"},
      {"a text where a record is due", [](Json& j) { j["venue"] = "ICLR"; }, "VenueInfo"},
      {"a missing venue setting", [](Json& j) { j["venue"].erase("decisionField"); }, "`decisionField`"},
      {"a score without its value", [](Json& j) { j["replies"][0]["rating"].erase("value"); }, "`value`"},
      {"a field without secondary", [](Json& j) { j["replies"][0]["fields"][1].erase("secondary"); }, "`secondary`"},
      {"an author's unknown role", [](Json& j) { j["replies"][0]["author"]["role"] = "chair"; }, "`chair`"},
      {"an unknown generation", [](Json& j) { j["api"] = "v3"; }, "`v3`"},
      {"a record given as an array", [](Json& j) { j["status"] = Json::array({"accepted", "Accepted"}); }, "SubmissionStatus"},
  };
  for (const auto& c : cases) {
    // A fresh copy for every row; carried over, the damage of an earlier row could be reported in
    // place of the later one.
    Json j = written;
    c.change(j);
    auto r = read_forum_view(j);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.what << ": " << r.error().display();
  }
  // A reply without a title reads, with no title.
  Json untitled = written;
  // The same key has two rules: a reply may lack its title, whereas the view's own title is
  // required and fails when null.
  untitled["replies"][0].erase("title");
  EXPECT_TRUE(read_forum_view(untitled).has_value());
}

TEST(OpenReviewForumRecords, StoredForumsReadThroughTheRecordsOrNotAtAll) {
  namespace cache = openreview_cache;
  paperloom_testing::TempDir account;
  // The tests below write to this path directly, behind the back of the cache, to stand for a file
  // damaged or written by another version.
  const auto file = *cache::forum_path(account.path(), "F1");
  cache::Snapshot s;
  s.version = 1;
  s.view = to_json(full_view());
  s.fetched_at_ms = 10;
  s.seen_at_ms = 10;
  s.polls = 1;
  ASSERT_TRUE(cache::write_snapshot(file, s).has_value());
  auto text_of = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto put_text = [&](const std::string& t) { std::ofstream(file, std::ios::binary | std::ios::trunc) << t; };
  const std::string good = text_of();
  ASSERT_TRUE(cache::read_snapshot(file).view.has_value());
  // A capitalised kind in one reply: the whole file counts as nothing cached.
  std::string bad = good;
  // The searched text is 15 characters long and its replacement has the same length, so one letter
  // changes and the file remains valid JSON. It is found only while the file is written without
  // spaces. The first match lies in a reply, as neither the status nor a field has that kind.
  bad.replace(bad.find(R"("kind":"review")"), 15, R"("kind":"Review")");
  put_text(bad);
  EXPECT_EQ(cache::read_snapshot(file).version, 0u);
  // The call itself succeeds and the optional inside is empty: a file that cannot be read is
  // treated like a missing one, not as an error, and is not overwritten.
  EXPECT_FALSE(cache::mark_seen(account.path(), "F1", 50)->has_value());
  EXPECT_EQ(text_of(), bad);  // left as it was
  EXPECT_TRUE(cache::digests(account.path()).empty());
  // A key given twice inside a reply fails the read too.
  std::string twice = good;
  // Both values are valid by themselves, and a lenient parse would quietly settle on one of them.
  // The 13 characters replaced are exactly the key, its colon and true.
  twice.replace(twice.find(R"("edited":true)"), 13, R"("edited":true,"edited":false)");
  put_text(twice);
  EXPECT_EQ(cache::read_snapshot(file).version, 0u);
  // A key a later version added inside a reply reads, and is gone after the next write.
  std::string extra = good;
  extra.replace(extra.find(R"("edited":true)"), 13, R"("edited":true,"pinned":{"by":"x"})");
  put_text(extra);
  // Marking a forum as seen reads the file into records and writes it anew. That is why the
  // unknown key disappears, although only the time of the visit, 10 before and 60 after, was meant
  // to change.
  auto seen = cache::mark_seen(account.path(), "F1", 60);
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ(text_of().find("pinned"), std::string::npos);
  EXPECT_EQ(cache::read_snapshot(file).seen_at_ms, 60);
  // A venue file whose settings do not read is not used.
  const auto venue_file = cache::venue_path(account.path(), std::string(kVenue));
  // Storing does not check the settings, so the entry is written, but all the other required keys
  // such as the review name are missing. The read then gives nothing instead of a venue half
  // filled with defaults.
  ASSERT_TRUE(cache::store_venue(venue_file, cache::VenueEntry{Json{{"id", kVenue}, {"shortName", "ICLR 2025"}}, 1}).has_value());
  EXPECT_FALSE(cache::read_venue(venue_file).has_value());
}

TEST(OpenReviewForumParser, ALargeForumParsesAndWritesAsEachNoteAlone) {
  // Enough notes that the parse and the writer split the work; created newest
  // first, every seventh deleted, so order and gaps both matter.
  Json notes = Json::array({submission()});
  const auto venue = VenueInfo::fallback(kVenue);
  // Holds the notes expected to survive, in the order they were made, which is newest first. It
  // has to be reversed before it can be compared with the view.
  std::vector<Json> live;
  for (int i = 0; i < 600; ++i) {
    const bool review = i % 4 == 0;
    // Creation times are 10 ms apart and never equal, so the order depends on time alone. Every
    // fourth note is a review, whose rating runs with the last digit of i: note 12 gets "2: r".
    Json n = note("N" + std::to_string(1000 + i), review ? "Official_Review" : "Official_Comment", review ? kReviewer : kAuthors,
                  review ? Json{{"rating", std::to_string(i % 10) + ": r"}, {"summary", "s" + std::to_string(i)}}
                         : Json{{"comment", "c" + std::to_string(i)}},
                  kNow - i * 10);
    // Of the 600 notes, 86 are deleted (i = 3, 10, up to 598), which leaves 514 replies. The gaps
    // do not line up with the reviews, so both kinds are affected.
    if (i % 7 == 3) n["ddate"] = kNow;
    else live.push_back(n);
    notes.push_back(n);
  }
  auto view = parse_forum(Json{{"notes", notes}}, "F1", true, venue);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->replies.size(), live.size());
  // Oldest first; each reply exactly what the note gives on its own.
  std::reverse(live.begin(), live.end());
  const Json written = to_json(*view);
  for (std::size_t i = 0; i < live.size(); ++i) {
    // Parsing one note by itself is the yardstick: a reply of the large forum may not depend on
    // its neighbours or on how the work was divided.
    auto alone = parse_reply(live[i], true, venue);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(to_json(view->replies[i]), to_json(*alone)) << i;
    // The writer of the whole view is checked apart from the writer of a single reply, since it is
    // the former that handles many at once.
    ASSERT_EQ(written["replies"][i], to_json(*alone)) << i;
  }
}

TEST(OpenReviewForumParser, SubmissionListingsKeepOnlyLiveSubmissions) {
  // A listing can hold more than submissions. This reply, the deleted F2 and the plain text "junk"
  // must each be passed over without spoiling the one good row.
  Json reply = note("R1", "Official_Review", kReviewer, {{"rating", 3}}, kNow);
  Json gone = submission();
  gone["id"] = "F2";
  gone["forum"] = "F2";
  gone["ddate"] = kNow;
  // A first-generation note has a single invitation and no domain, so the venue is the part of the
  // invitation before "/-/". With cdate as its only time, the modification time falls back to it
  // and is 5 too.
  Json v1 = {{"id", "F3"}, {"invitation", "Old.org/2019/Conference/-/Blind_Submission"}, {"cdate", 5}};
  auto rows = parse_submissions(Json{{"notes", Json::array({reply, submission(), gone, "junk"})}}, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].venue_id, kVenue);
  auto s = rows[0].summarize(VenueInfo::fallback(kVenue));
  EXPECT_EQ(s.status.kind, StatusKind::UnderReview);
  EXPECT_EQ(s.venue_short, "ICLR 2025");
  auto old = parse_submissions(Json{{"notes", Json::array({v1})}}, false);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].venue_id, "Old.org/2019/Conference");
  EXPECT_EQ(old[0].tmdate_ms, 5);
}

// Gives each refresh test a server that already holds the submission F1, a signed-in session and
// an empty account directory. Tests add or replace notes with put, call the service, and compare
// its answers.
class OpenReviewForumRefresh : public ::testing::Test {
 protected:
  OpenReviewTestClock clock{kNow};
  FakeOpenReview fake;
  paperloom_testing::TempDir account;
  void SetUp() override {
    openreview_api::reset_for_tests();
    openreview_api::set_session(openreview_api::Session{"tok", "~Ada_Lovelace1", {}, "Ada", "", kNow + 100 * 3'600'000});
    fake.add_group(std::string(kVenue), {}, R"({"review_rating":{"value":"rating"}})");
    put(submission());
  }
  void TearDown() override { openreview_api::reset_for_tests(); }
  // The note is stored under its own id, so putting a changed note with the same id stands for an
  // edit on the server.
  void put(const Json& n, ApiVersion v = ApiVersion::V2) { fake.add_note(v, n["id"].get<std::string>(), n.dump()); }
  // Flattens one list of the answer to "kind:noteId" strings. A change that belongs to no note,
  // such as a new status, gets an empty second half instead of failing on the missing key.
  std::vector<std::string> kinds(const Json& outcome, const char* list = "changes") {
    std::vector<std::string> out;
    for (const auto& c : outcome[list]) out.push_back(c["kind"].get<std::string>() + ":" + c.value("noteId", std::string()));
    return out;
  }
};

TEST_F(OpenReviewForumRefresh, EveryChangeKindIsFoundBetweenRefreshesAndRecorded) {
  put(note("R1", "Official_Review", kReviewer, {{"rating", "5: weak"}, {"summary", "ok"}}, kNow));
  put(note("C1", "Official_Comment", kReviewer, {{"comment", "A question"}}, kNow + 1));
  // The first read has nothing to compare with, so it reports no changes, even though two replies
  // are there; otherwise opening a forum would announce every old reply as new. It does record the
  // rating of R1 as the start of the history.
  auto first = service::refresh_forum(account.path(), "F1");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE((*first)["first"].get<bool>());
  EXPECT_TRUE((*first)["changes"].empty());
  EXPECT_EQ((*first)["forum"]["history"].size(), 1u);

  clock.advance(std::chrono::minutes(5));
  put(note("R1", "Official_Review", kReviewer, {{"rating", "6: better"}, {"summary", "ok"}}, kNow, kNow + 200'000));
  put(note("R2", "Official_Review", std::string(kVenue) + "/Submission7/Reviewer_cd34", {{"rating", "3: reject"}}, kNow + 250'000));
  put(note("B1", "Rebuttal", kAuthors, {{"rebuttal", "Thanks"}}, kNow + 260'000));
  put(note("M1", "Meta_Review", std::string(kVenue) + "/Submission7/Area_Chair_Q", {{"recommendation", "Accept"}}, kNow + 270'000));
  fake.remove_note(ApiVersion::V2, "C1");
  auto second = service::refresh_forum(account.path(), "F1");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_FALSE((*second)["first"].get<bool>());
  // R1 has a new text and a new rating, but is reported once, as a rating change and not also as
  // an edit. Deletions come last, after the notes still present.
  EXPECT_EQ(kinds(*second), (std::vector<std::string>{"ratingChanged:R1", "newReview:R2", "newRebuttal:B1",
                                                      "metaReview:M1", "deleted:C1"}));
  // The authors' own rebuttal and the deletion are not announced.
  EXPECT_EQ(kinds(*second, "toNotify"), (std::vector<std::string>{"ratingChanged:R1", "newReview:R2", "metaReview:M1"}));
  const Json& history = (*second)["forum"]["history"];
  // The history grows from one entry to three, and the second holds R1's step from 5 to 6.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1]["from"], 5.0);
  EXPECT_EQ(history[1]["to"], 6.0);

  // An edited review without a rating change, then the same forum again.
  put(note("R2", "Official_Review", std::string(kVenue) + "/Submission7/Reviewer_cd34", {{"rating", "3: reject"}, {"summary", "longer"}},
           kNow + 250'000, kNow + 900'000));
  auto third = service::refresh_forum(account.path(), "F1");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(kinds(*third), (std::vector<std::string>{"reviewEdited:R2"}));
  auto fourth = service::refresh_forum(account.path(), "F1");
  // The third refresh stored what it found, so a repeat over the same notes is silent. If the
  // snapshot were not written, the edit of R2 would be reported again and again.
  EXPECT_TRUE((*fourth)["changes"].empty());

  // The decision turns the status.
  put(note("D1", "Decision", std::string(kVenue) + "/Program_Chairs", {{"decision", "Accept (oral)"}}, kNow + 990'000));
  auto fifth = service::refresh_forum(account.path(), "F1");
  // The decision also turns the status to accepted, yet that is not listed as a second change
  // beside it.
  EXPECT_EQ(kinds(*fifth), (std::vector<std::string>{"decision:D1"}));
  EXPECT_EQ((*fifth)["forum"]["view"]["status"]["label"], "Accept (oral)");
}

TEST_F(OpenReviewForumRefresh, ARememberedForumComparesAsItsStoredFile) {
  // The same changes seen twice: once against the copy the process remembers
  // of its last write, once against the file (changed meanwhile by a visit).
  paperloom_testing::TempDir visited;
  put(note("R1", "Official_Review", kReviewer, {{"rating", "5: weak"}, {"summary", "ok"}}, kNow));
  put(note("C1", "Official_Comment", kAuthors, {{"comment", "Our answer"}}, kNow + 1));
  put(note("R2", "Official_Review", std::string(kVenue) + "/Submission7/Reviewer_cd34", {{"rating", "4: meh"}, {"summary", "a"}}, kNow + 2));
  ASSERT_TRUE(service::refresh_forum(account.path(), "F1").has_value());
  // Both accounts read the same server state, so any later difference between them can come only
  // from where the earlier state was taken.
  ASSERT_TRUE(service::refresh_forum(visited.path(), "F1").has_value());
  ASSERT_TRUE(openreview_cache::mark_seen(visited.path(), "F1", kNow + 10).has_value());

  clock.advance(std::chrono::minutes(5));
  put(note("R1", "Official_Review", kReviewer, {{"rating", "6: better"}, {"summary", "ok"}}, kNow, kNow + 200'000));
  put(note("R2", "Official_Review", std::string(kVenue) + "/Submission7/Reviewer_cd34", {{"rating", "4: meh"}, {"summary", "b"}},
           kNow + 2, kNow + 200'000));
  fake.remove_note(ApiVersion::V2, "C1");
  // Replaces the submission itself, with no decision note involved, so the change shows up as one
  // of status.
  put(submission(std::string(kVenue) + "/Withdrawn_Submission"));
  auto remembered = service::refresh_forum(account.path(), "F1");
  auto from_file = service::refresh_forum(visited.path(), "F1");
  ASSERT_TRUE(remembered.has_value() && from_file.has_value());
  std::vector<std::string> keys;
  for (const auto& c : (*remembered)["changes"]) keys.push_back(c["key"].get<std::string>());
  // The keys carry what makes a change unique: the modification time and, for a rating, the new
  // value. A second edit of the same review therefore gets a key of its own, and the same change
  // seen twice keeps the same one.
  EXPECT_EQ(keys, (std::vector<std::string>{"rating:R1:" + std::to_string(kNow + 200'000) + ":6",
                                            "edit:R2:" + std::to_string(kNow + 200'000), "deleted:C1", "status:Withdrawn"}));
  EXPECT_EQ((*remembered)["changes"], (*from_file)["changes"]);
  EXPECT_EQ((*remembered)["toNotify"], (*from_file)["toNotify"]);
  // C1 is no longer on the server, so who wrote it can be known only from the earlier state. Both
  // the remembered copy and the file must keep that.
  EXPECT_EQ((*remembered)["changes"][2]["byAuthors"], true);
  // What is written and answered is the whole forum either way.
  EXPECT_EQ((*remembered)["forum"]["view"], (*from_file)["forum"]["view"]);
}

TEST_F(OpenReviewForumRefresh, ALargeForumIsReadPageByPageAndNoReplyIsTakenForDeleted) {
  for (int i = 0; i < 7; ++i)
    put(note("N" + std::to_string(i), "Official_Comment", kReviewer, {{"comment", "c"}}, kNow + i));
  // The page size of 3 splits the seven comments and the submission into pages of 3, 3 and 2, and
  // the short last page ends the reading. If a page were left out, its replies would look deleted
  // at the next comparison.
  auto read = service::fetch_forum_notes("F1", 3);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->notes.size(), 8u);
  auto pages = fake.requests_to(fake.api2, "/notes");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].param("offset"), "");
  EXPECT_EQ(pages[1].param("offset"), "3");
  EXPECT_EQ(pages[2].param("offset"), "6");
  EXPECT_EQ(pages[0].param("details"), "invitation");
  EXPECT_EQ(pages[0].param("trash"), "true");
}

TEST_F(OpenReviewForumRefresh, TheFirstGenerationServesOldForumsAndMissingOnesAreNotFound) {
  // Takes the submission out of the second generation, so the service has to turn to the first to
  // find the forum.
  fake.remove_note(ApiVersion::V2, "F1");
  Json old = {{"id", "F1"}, {"forum", "F1"}, {"invitation", "Old.org/2019/Conference/-/Blind_Submission"},
              {"content", {{"title", "Old paper"}, {"venue", "Old 2019 Poster"}}}, {"cdate", 5}};
  put(old, ApiVersion::V1);
  // The braces around the single signature make a JSON array of one text. Two texts in such braces
  // would be taken as a key and its value, giving an object instead.
  Json review = {{"id", "R1"}, {"forum", "F1"}, {"invitation", "Old.org/2019/Conference/-/Paper3/Official_Review"},
                 {"signatures", {"Old.org/2019/Conference/Paper3/AnonReviewer2"}}, {"content", {{"rating", "7: good"}}}, {"cdate", 6}};
  put(review, ApiVersion::V1);
  auto r = service::refresh_forum(account.path(), "F1");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Json& view = (*r)["forum"]["view"];
  EXPECT_EQ(view["api"], "v1");
  EXPECT_EQ(view["title"], "Old paper");
  // There is no venueid and no decision here, so the status rests on the venue text "Old 2019
  // Poster" alone.
  EXPECT_EQ(view["status"]["kind"], "accepted");
  // The first generation's "AnonReviewer2" gives the same form of label as the newer "Reviewer_"
  // names.
  EXPECT_EQ(view["replies"][0]["author"]["label"], "Reviewer 2");
  EXPECT_EQ(view["replies"][0]["rating"]["value"], 7.0);
  // No venue group asked for the first generation.
  EXPECT_TRUE(fake.requests_to(fake.api2, "/groups").empty());

  auto missing = service::refresh_forum(account.path(), "Nope12345");
  ASSERT_FALSE(missing.has_value());
  // A forum that neither generation has ends in an error with its own code, not in an empty view
  // that could be stored over earlier data.
  EXPECT_EQ(missing.error().code, openreview_api::ApiErrorCode::NotFound);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "OpenReview has no discussion for this paper, or this account can't see it.");
}

TEST_F(OpenReviewForumRefresh, ALandedReplyIsFoundByItsInvitationTargetSignerAndTime) {
  Json mine = note("C9", "Official_Comment", kAuthors, {{"comment", "Our answer"}}, kNow);
  // The reply answers R1 rather than the submission, so the target in the arguments has to match
  // the note's replyto. R1 itself need not exist on the server.
  mine["replyto"] = "R1";
  put(mine);
  openreview_invitations::PostReplyArgs args;
  args.forum_id = "F1";
  args.invitation = std::string(kVenue) + "/Submission7/-/Official_Comment";
  args.replyto = "R1";
  args.signature = kAuthors;
  // The note was created at kNow, which is after the given start of the post, so it counts as
  // landed. All other details match, and the calls below alter one of them at a time.
  EXPECT_EQ(service::find_landed(args, kNow - 5000), "C9");
  EXPECT_EQ(service::find_landed(args, kNow + 1), std::nullopt);  // older than the post
  args.signature = kReviewer;
  // Same target, invitation and time, but another signer: someone else's comment must not be taken
  // for one's own.
  EXPECT_EQ(service::find_landed(args, kNow - 5000), std::nullopt);
  args.signature = kAuthors;
  args.note_id = "C9";
  // With the id of a note given, the answer is that same note.
  EXPECT_EQ(service::find_landed(args, kNow - 5000), "C9");
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview_forum
