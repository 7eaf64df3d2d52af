// A submission's OpenReview forum as the program holds it once parsed: the
// submission, its replies with their fields, scores and signers, its status,
// the rows of a submission list and the settings of a venue. Everything here is
// a pure function over JSON already received; malformed input is absorbed
// (a note that cannot be used is left out, a value that cannot be read takes
// its default). The JSON writers fix the form the cache files and the front end
// read: every key always written, in a fixed order, absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_invitations.h"

namespace paperloom_core::fetch::openreview_forum {

using Json = nlohmann::ordered_json;
using openreview_invitations::NoteKind;

enum class FieldKind { Markdown, Text, Score };
enum class AuthorRole { Reviewer, AreaChair, SeniorAreaChair, Authors, ProgramChairs, EthicsReviewer, Person, Other };
enum class StatusKind { UnderReview, Accepted, Rejected, Withdrawn, DeskRejected, Unknown };

std::string_view field_kind_name(FieldKind k);
std::string_view role_name(AuthorRole r);
std::string_view status_name(StatusKind s);

struct Score {
  double value = 0;  // always finite: parse_score refuses anything else
  std::string label;
  std::optional<double> max;
  bool operator==(const Score&) const = default;
};

struct NoteField {
  std::string key;
  std::string label;
  FieldKind kind = FieldKind::Text;
  std::string text;
  std::optional<Score> score;
  bool secondary = false;
};

struct NoteAuthor {
  AuthorRole role = AuthorRole::Other;
  std::string label;
  std::optional<std::string> anon_id;
  std::string signature;
};

struct SubmissionStatus {
  StatusKind kind = StatusKind::Unknown;
  std::string label;
};

struct VenueInfo {
  std::string id;
  std::string short_name;
  std::string review_name = "Official_Review";
  std::string rating_field = "rating";
  std::string confidence_field = "confidence";
  std::string meta_review_name = "Meta_Review";
  std::string meta_recommendation_field = "recommendation";
  std::string decision_name = "Decision";
  std::string decision_field = "decision";
  std::string rebuttal_name = "Rebuttal";
  std::string reviewers_anon = "Reviewer_";
  std::string area_chairs_anon = "Area_Chair_";
  std::optional<std::string> submission_venue_id;
  std::optional<std::string> withdrawn_venue_id;
  std::optional<std::string> desk_rejected_venue_id;
  std::optional<std::string> rejected_venue_id;

  // The defaults of a venue that cannot be read.
  static VenueInfo fallback(std::string_view venue_id);
  // From the answer of "/groups?id=" (either generation's content form); never fails.
  static VenueInfo from_group(std::string_view venue_id, const Json& body);
};

struct ForumNote {
  std::string id;
  std::optional<std::string> replyto;
  NoteKind kind = NoteKind::Other;
  std::string invitation;
  std::string invitation_label;
  NoteAuthor author;
  std::optional<std::string> title;
  std::vector<NoteField> fields;
  std::optional<Score> rating;
  std::optional<Score> confidence;
  std::optional<std::string> recommendation;
  bool is_public = false;
  std::vector<std::string> readers;
  std::int64_t cdate_ms = 0;
  std::int64_t tmdate_ms = 0;
  bool edited = false;
  bool by_authors = false;
};

struct ForumView {
  std::string forum_id;
  openreview_api::ApiVersion api = openreview_api::ApiVersion::V2;
  VenueInfo venue;
  std::optional<std::int64_t> number;
  std::string title;
  std::vector<std::string> authors;
  std::string abstract_text;
  std::optional<std::string> tldr;
  std::vector<std::string> keywords;
  std::optional<std::string> venue_label;
  SubmissionStatus status;
  bool is_public = false;
  std::string forum_url;
  std::int64_t cdate_ms = 0;
  std::vector<ForumNote> replies;
};

struct SubmissionSummary {
  std::string forum_id;
  openreview_api::ApiVersion api = openreview_api::ApiVersion::V2;
  std::string venue_id;
  std::string venue_short;
  std::optional<std::string> venue_label;
  std::optional<std::int64_t> number;
  std::string title;
  SubmissionStatus status;
  std::int64_t cdate_ms = 0;
  std::int64_t tmdate_ms = 0;
  std::string forum_url;
};

// One note of a submission listing, between parse_submissions and summarize.
struct RawSubmission {
  std::string id;
  std::string venue_id;
  std::optional<std::string> venueid_text;
  std::optional<std::string> venue_text;
  std::optional<std::int64_t> number;
  std::string title;
  std::int64_t cdate_ms = 0;
  std::int64_t tmdate_ms = 0;
  bool v2 = true;
  SubmissionSummary summarize(const VenueInfo& venue) const;
};

Json to_json(const Score& s);
Json to_json(const NoteField& f);
Json to_json(const NoteAuthor& a);
Json to_json(const SubmissionStatus& s);
Json to_json(const VenueInfo& v);
Json to_json(const ForumNote& n);
Json to_json(const ForumView& v);
Json to_json(const SubmissionSummary& s);

// The readers of the writers' form, for the cache files: the whole record or an
// error naming the key or value at fault, never a part-filled record. Keys may
// come in any order, unknown keys are skipped (inside nested records too), an
// optional key may be missing or null; a required key missing, a value of
// another type (a fraction for an integer, a number for a text), or a value
// outside an enumeration's names fails the read, and with it every record
// around it. A key given twice is refused by the strict parse of the files.
Result<Score> read_score(const Json& value);
Result<NoteField> read_note_field(const Json& value);
Result<NoteAuthor> read_note_author(const Json& value);
Result<SubmissionStatus> read_status(const Json& value);
Result<VenueInfo> read_venue_info(const Json& value);
Result<ForumNote> read_forum_note(const Json& value);
Result<ForumView> read_forum_view(const Json& value);
Result<NoteKind> read_note_kind(const Json& value);
Result<FieldKind> read_field_kind(const Json& value);
Result<AuthorRole> read_author_role(const Json& value);
Result<StatusKind> read_status_kind(const Json& value);

// Venue settings as stored in the venue cache; none when they do not read.
std::optional<VenueInfo> venue_from_json(const Json& value);

std::string short_name_from_id(std::string_view venue_id);
SubmissionStatus status_of(std::optional<std::string_view> venueid_text, std::optional<std::string_view> venue_text,
                           std::optional<std::string_view> decision, const VenueInfo& venue);

// One choice of a field's scale: its number and wording.
struct Choice {
  double value = 0;
  std::string description;
};
// A score from a content value: a number, or text "8: accept". Never a value
// that is not finite ("inf", "nan", "1e999"): such a score has no JSON form,
// and one in a view would make its snapshot unreadable.
std::optional<Score> parse_score(const Json& value, const std::vector<Choice>& choices);

NoteKind classify(std::string_view invitation, const VenueInfo& venue);
NoteAuthor author_of(std::string_view signature, const VenueInfo& venue);
std::string reader_label(std::string_view group);
std::string field_label(std::string_view key);
// The venue id of a note: its "domain", else its first invitation's venue path.
std::optional<std::string> venue_id_of(const Json& note);

std::optional<ForumNote> parse_reply(const Json& note, bool v2, const VenueInfo& venue);
// None when the body has no notes or none of them is the forum's submission.
std::optional<ForumView> parse_forum(const Json& body, std::string_view forum_id, bool v2, VenueInfo venue);
std::vector<RawSubmission> parse_submissions(const Json& body, bool v2);

// "<site>/forum?id=<id>".
std::string forum_url(std::string_view id);

}  // namespace paperloom_core::fetch::openreview_forum
