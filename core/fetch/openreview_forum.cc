/*
 * Turns OpenReview forum JSON into typed records and back. The parsers read a response body:
 * parse_forum finds the submission note, parses the other notes through parse_reply, sorts them by
 * creation time, and feeds the newest decision into status_of. Submission lists go through
 * parse_submissions first and become summaries once the venue settings are at hand. VenueInfo
 * carries the names a venue gives its invitations, fields and groups, and steers classification,
 * authorship and status throughout. The to_json writers and the Record and Variants tables
 * describe the same JSON, so a key or name must change in both.
 */
#include "core/fetch/openreview_forum.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json/read.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::openreview_forum {
namespace {

namespace uni = text::unicode;
namespace inv = openreview_invitations;
using api_version = openreview_api::ApiVersion;

// Returns a pointer into `j`, so the result is valid only while `j` lives unchanged. Null covers
// both a missing key and a `j` that is no object, which lets callers probe JSON of unknown shape
// without a type check first. A member holding JSON null still gives a non-null pointer.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A JSON integer in the signed 64-bit range.
std::optional<std::int64_t> json_int(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The content value of `key`; under generation 2 the entry's "value".
const Json* content_value(const Json& note, std::string_view key, bool v2) {
  // Generation 1 stores {"title": "X"} and generation 2 stores {"title": {"value": "X"}}. Both
  // yield a pointer to "X", so the callers only pass `v2` along. A generation 2 entry that is not
  // an object gives null and is not read as a bare value.
  const Json* content = member(note, "content");
  if (!content || !content->is_object()) return nullptr;
  const Json* entry = member(*content, key);
  if (!entry) return nullptr;
  if (!v2) return entry;
  if (!entry->is_object()) return nullptr;
  return member(*entry, "value");
}

// Blank text counts as absent: "  " gives nullopt, so a title or venue label that is present is
// never empty after trimming.
std::optional<std::string> content_str(const Json& note, std::string_view key, bool v2) {
  const Json* v = content_value(note, key, v2);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(uni::trim(v->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Elements that are not strings or are blank are dropped one by one, and the rest keep their
// order. ["A", 3, " "] gives just "A".
std::vector<std::string> content_list(const Json& note, std::string_view key, bool v2) {
  std::vector<std::string> out;
  const Json* v = content_value(note, key, v2);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) continue;
    std::string t(uni::trim(e.get_ref<const std::string&>()));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Reads a top-level member exactly as written. Unlike content_str it neither trims nor treats an
// empty string as absent, which suits ids that are compared verbatim.
std::optional<std::string> str_field(const Json& note, std::string_view key) {
  const Json* v = member(note, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Reads a top-level list of strings untrimmed, keeping empty ones. A missing or non-array member
// gives an empty list.
std::vector<std::string> str_list(const Json& note, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(note, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A "ddate" that is present but null does not count as a deletion; any other value does.
bool deleted(const Json& note) {
  const Json* d = member(note, "ddate");
  return d && !d->is_null();
}

// "tcdate" wins over "cdate". With neither, the time is 0, so in parse_forum such a note sorts
// ahead of those with a positive time.
std::int64_t created_ms(const Json& note) {
  if (auto t = json_int(member(note, "tcdate"))) return *t;
  if (auto c = json_int(member(note, "cdate"))) return *c;
  return 0;
}

// A finite decimal number, the whole text. "inf", "nan" and values past the
// double range are refused: they have no JSON form.
std::optional<double> read_number(std::string_view s) {
  s = uni::trim(s);
  if (s.empty()) return std::nullopt;
  // std::from_chars does not accept a leading plus sign, so "+6" has to become "6" here.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Checking `end` is what demands the whole text: "6 points" stops after the 6 and is refused.
  // The finiteness test is needed because from_chars itself accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Works on the first code point, not the first byte, so a label that begins with a multi-byte
// letter is not cut in half. next_char moves `i` past that code point, and the remainder is
// appended unchanged.
std::string ascii_upper_first(std::string s) {
  if (s.empty()) return s;
  std::size_t i = 0;
  char32_t c = uni::next_char(s, i);
  std::string first;
  uni::append(first, c);
  return uni::to_upper(first) + s.substr(i);
}

// An object with room for `n` members. An object's members live in a vector
// whose growth copies (never moves) the members already in it: a forum view
// put in before its siblings would be copied whole at every growth.
Json object_with(std::size_t n) {
  Json j = Json::object();
  // The reserve relies on Json's object type being backed by a vector. The writers below pass the
  // number of members they set, so a member added to one of them should raise its count as well.
  j.get_ref<Json::object_t&>().reserve(n);
  return j;
}

// Runs `fn(i)` for every i below `n`, the upper half on a second thread when
// there are enough items to be worth one (a forum of a thousand notes). `fn`
// must touch nothing but item i; an exception of either half is rethrown.
template <class Fn>
void each_index(std::size_t n, Fn&& fn) {
  // Below 256 items the loop stays on the calling thread. From there on the halves split at n / 2:
  // 257 items give 0 to 127 here and 128 to 256 on the second thread.
  constexpr std::size_t kWorthAThread = 256;
  if (n < kWorthAThread) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const std::size_t half = n / 2;
  // Written by the second thread and read here only after that thread has been joined, so it needs
  // no lock.
  std::exception_ptr failed;
  {
    // The inner scope ends the jthread's life, and its destructor joins. If the lower half throws,
    // unwinding joins too before the locals the thread refers to go away; the lower half's
    // exception is then the one the caller sees.
    std::jthread upper([&] {
      try {
        // The catch is essential: an exception that escapes a thread's function ends the whole
        // process.
        for (std::size_t i = half; i < n; ++i) fn(i);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    for (std::size_t i = 0; i < half; ++i) fn(i);
  }
  if (failed) std::rethrow_exception(failed);
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// JSON has no form for infinity or NaN, so those become null.
Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty input gives one empty piece. The
// result therefore has at least one element, which reader_label relies on when it calls back().
// The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Whole numbers lose their fraction, so 8.0 gives "8", while 7.5 gives "7.5" by the shortest text
// that reads back to the same double.
std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) {
    // Casting a double outside the signed 64-bit range to an integer is undefined behaviour. The
    // bound is 2^63, which is already one past the largest value, hence `>=` and the clamp to the
    // limit.
    if (v >= 9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (v <= -9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(v));
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Default place of a content field when the invitation gives no order. Unlisted keys share 500,
// which puts them after the listed ones, and parse_reply then orders them by name.
int table_position(std::string_view key) {
  static const std::map<std::string_view, int> table = {
      {"summary", 0},      {"summary_of_the_paper", 1}, {"metareview", 2}, {"decision", 3},
      {"recommendation", 4}, {"soundness", 5},          {"presentation", 6}, {"contribution", 7},
      {"strengths", 8},    {"strengths_and_weaknesses", 9}, {"weaknesses", 10}, {"main_review", 11},
      {"questions", 12},   {"limitations", 13},         {"comment", 14},  {"rebuttal", 15},
      {"rating", 16},      {"confidence", 17}};
  auto it = table.find(key);
  return it == table.end() ? 500 : it->second;
}

// The words match anywhere in the lowercased key, so "acknowledg" covers both spellings of the
// noun and "LLM_usage" matches through "llm". The last two tests are narrower: a prefix and an
// exact name.
bool secondary_key(std::string_view key) {
  const std::string k = uni::ascii_lower(key);
  for (std::string_view w : {"code_of_conduct", "code_of_ethics", "flag_for_ethics", "ethics_review_flag", "acknowledg",
                             "responsible_reviewing", "llm"})
    if (k.find(w) != std::string::npos) return true;
  return k.starts_with("first_time") || k == "details_of_ethics_concerns";
}

// Keys that parse_reply leaves out of a note's field list. The title is among them because it gets
// its own member there. The comparison is case-sensitive.
bool skipped_key(std::string_view key) {
  static constexpr std::string_view skip[] = {"pdf",     "title",    "venue",     "number",  "authors",
                                              "venueid", "_bibtex", "authorids", "paperhash"};
  return key.starts_with('_') || std::find(std::begin(skip), std::end(skip), key) != std::end(skip);
}

// The invitation's description of content field `key`, when it has one.
const Json* field_spec(const Json* invitation, const std::string& key) {
  // Follows edit, note, content and then the key. Once a step is missing `at` stays null for the
  // rest of the walk, so a null invitation is accepted and simply gives null.
  const Json* at = invitation;
  for (std::string_view step : {std::string_view("edit"), std::string_view("note"), std::string_view("content")}) {
    at = at ? member(*at, step) : nullptr;
  }
  return at ? member(*at, key) : nullptr;
}

std::vector<Choice> choices_of(const Json* invitation, const std::string& key) {
  std::vector<Choice> out;
  const Json* at = field_spec(invitation, key);
  // The scale of a field sits under value, param and enum of its description. An entry counts only
  // as an object with a numeric "value" and a string "description", such as {"value": 6,
  // "description": "6: weak accept"}; an enum of plain strings gives no choices.
  for (std::string_view step : {std::string_view("value"), std::string_view("param"), std::string_view("enum")}) {
    at = at ? member(*at, step) : nullptr;
  }
  if (!at || !at->is_array()) return out;
  for (const auto& e : *at) {
    const Json* v = member(e, "value");
    const Json* d = member(e, "description");
    if (v && v->is_number() && d && d->is_string()) out.push_back({v->get<double>(), d->get<std::string>()});
  }
  return out;
}

// Returns nullopt when the field is undescribed or has no integer "order"; parse_reply then falls
// back to table_position.
std::optional<std::int64_t> order_of(const Json* invitation, const std::string& key) {
  const Json* spec = field_spec(invitation, key);
  return spec ? json_int(member(*spec, "order")) : std::nullopt;
}

// Decides whether an ordinary field is shown as a score. Numbers qualify, and so do strings with a
// number before the first colon: "3: good" does, "Note: good" does not. A bare "3" stays text
// here, although parse_score would accept it for the rating and confidence fields.
bool score_like(const Json& v) {
  if (v.is_number()) return true;
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  auto colon = s.find(':');
  return colon != std::string::npos && read_number(std::string_view(s).substr(0, colon)).has_value();
}

}  // namespace

// The spellings must agree with Variants<FieldKind> below, or a written record could not be read
// back. The return after the switch serves a value outside the enumerators.
std::string_view field_kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::Markdown: return "markdown";
    case FieldKind::Text: return "text";
    case FieldKind::Score: return "score";
  }
  return "text";
}

// Must agree with Variants<AuthorRole> below for the same round trip.
std::string_view role_name(AuthorRole r) {
  switch (r) {
    case AuthorRole::Reviewer: return "reviewer";
    case AuthorRole::AreaChair: return "areaChair";
    case AuthorRole::SeniorAreaChair: return "seniorAreaChair";
    case AuthorRole::Authors: return "authors";
    case AuthorRole::ProgramChairs: return "programChairs";
    case AuthorRole::EthicsReviewer: return "ethicsReviewer";
    case AuthorRole::Person: return "person";
    case AuthorRole::Other: return "other";
  }
  return "other";
}

// Must agree with Variants<StatusKind> below. These are the wire names; the text for people is
// SubmissionStatus::label.
std::string_view status_name(StatusKind s) {
  switch (s) {
    case StatusKind::UnderReview: return "underReview";
    case StatusKind::Accepted: return "accepted";
    case StatusKind::Rejected: return "rejected";
    case StatusKind::Withdrawn: return "withdrawn";
    case StatusKind::DeskRejected: return "deskRejected";
    case StatusKind::Unknown: return "unknown";
  }
  return "unknown";
}

std::string forum_url(std::string_view id) {
  return net::base(net::endpoints::kOpenReviewSite) + "/forum?id=" + std::string(id);
}

// ---- JSON writers -------------------------------------------------------------

Json to_json(const Score& s) {
  Json j = object_with(3);
  j["value"] = num(s.value);
  j["label"] = s.label;
  // An unknown scale is written as null and not left out, so the key is present in every score.
  j["max"] = s.max && std::isfinite(*s.max) ? Json(*s.max) : Json(nullptr);
  return j;
}

Json to_json(const NoteField& f) {
  Json j = object_with(6);
  j["key"] = f.key;
  j["label"] = f.label;
  j["kind"] = field_kind_name(f.kind);
  j["text"] = f.text;
  // Null for fields that are not scores; `text` holds the displayable form in either case.
  j["score"] = f.score ? to_json(*f.score) : Json(nullptr);
  j["secondary"] = f.secondary;
  return j;
}

Json to_json(const NoteAuthor& a) {
  Json j = object_with(4);
  j["role"] = role_name(a.role);
  j["label"] = a.label;
  j["anonId"] = opt(a.anon_id);
  j["signature"] = a.signature;
  return j;
}

// Because both inner lists are pairs that start with a string, the JSON library builds an object
// from this and not an array of arrays.
Json to_json(const SubmissionStatus& s) { return Json{{"kind", status_name(s.kind)}, {"label", s.label}}; }

Json to_json(const VenueInfo& v) {
  Json j = object_with(16);
  j["id"] = v.id;
  j["shortName"] = v.short_name;
  j["reviewName"] = v.review_name;
  j["ratingField"] = v.rating_field;
  j["confidenceField"] = v.confidence_field;
  j["metaReviewName"] = v.meta_review_name;
  j["metaRecommendationField"] = v.meta_recommendation_field;
  j["decisionName"] = v.decision_name;
  j["decisionField"] = v.decision_field;
  j["rebuttalName"] = v.rebuttal_name;
  j["reviewersAnon"] = v.reviewers_anon;
  j["areaChairsAnon"] = v.area_chairs_anon;
  j["submissionVenueId"] = opt(v.submission_venue_id);
  j["withdrawnVenueId"] = opt(v.withdrawn_venue_id);
  j["deskRejectedVenueId"] = opt(v.desk_rejected_venue_id);
  j["rejectedVenueId"] = opt(v.rejected_venue_id);
  return j;
}

// Rating, confidence and recommendation are written beside "fields" because parse_reply takes them
// out of the field list. Absent optional values appear as null, so the set of keys does not depend
// on the note.
Json to_json(const ForumNote& n) {
  Json j = object_with(17);
  j["id"] = n.id;
  j["replyto"] = opt(n.replyto);
  j["kind"] = inv::kind_name(n.kind);
  j["invitation"] = n.invitation;
  j["invitationLabel"] = n.invitation_label;
  j["author"] = to_json(n.author);
  j["title"] = opt(n.title);
  Json fields = Json::array();
  for (const auto& f : n.fields) fields.push_back(to_json(f));
  j["fields"] = std::move(fields);
  j["rating"] = n.rating ? to_json(*n.rating) : Json(nullptr);
  j["confidence"] = n.confidence ? to_json(*n.confidence) : Json(nullptr);
  j["recommendation"] = opt(n.recommendation);
  j["public"] = n.is_public;
  j["readers"] = n.readers;
  j["cdateMs"] = n.cdate_ms;
  j["tmdateMs"] = n.tmdate_ms;
  j["edited"] = n.edited;
  j["byAuthors"] = n.by_authors;
  return j;
}

Json to_json(const ForumView& v) {
  Json j = object_with(15);
  j["forumId"] = v.forum_id;
  j["api"] = openreview_api::version_name(v.api);
  j["venue"] = to_json(v.venue);
  j["number"] = opt(v.number);
  j["title"] = v.title;
  j["authors"] = v.authors;
  j["abstractText"] = v.abstract_text;
  j["tldr"] = opt(v.tldr);
  j["keywords"] = v.keywords;
  j["venueLabel"] = opt(v.venue_label);
  j["status"] = to_json(v.status);
  j["public"] = v.is_public;
  j["forumUrl"] = v.forum_url;
  j["cdateMs"] = v.cdate_ms;
  Json replies = Json::array();
  auto& items = replies.get_ref<Json::array_t&>();
  // The array gets its full length before any thread starts. Each call then assigns only its own
  // element, and no growth can move the elements under the other thread.
  items.resize(v.replies.size());
  each_index(v.replies.size(), [&](std::size_t i) { items[i] = to_json(v.replies[i]); });
  // `items` refers to the array inside `replies`, so the move has to wait until each_index has
  // returned and both halves are done.
  j["replies"] = std::move(replies);
  return j;
}

// Carries the venue as an id and a short name where a forum view embeds the whole settings record.
Json to_json(const SubmissionSummary& s) {
  Json j = object_with(11);
  j["forumId"] = s.forum_id;
  j["api"] = openreview_api::version_name(s.api);
  j["venueId"] = s.venue_id;
  j["venueShort"] = s.venue_short;
  j["venueLabel"] = opt(s.venue_label);
  j["number"] = opt(s.number);
  j["title"] = s.title;
  j["status"] = to_json(s.status);
  j["cdateMs"] = s.cdate_ms;
  j["tmdateMs"] = s.tmdate_ms;
  j["forumUrl"] = s.forum_url;
  return j;
}

// ---- JSON readers ------------------------------------------------------------------

}  // namespace paperloom_core::fetch::openreview_forum

namespace paperloom_core::json {

namespace orf = fetch::openreview_forum;
namespace ori = fetch::openreview_invitations;

// No record here has a second written form: an array of field values is refused.
template <>
struct Variants<fetch::openreview_api::ApiVersion> {
  static constexpr std::string_view name = "ApiVersion";
  static constexpr std::array<std::pair<std::string_view, fetch::openreview_api::ApiVersion>, 2> values = {
      {{"v1", fetch::openreview_api::ApiVersion::V1}, {"v2", fetch::openreview_api::ApiVersion::V2}}};
};
// These names are what read_note_kind accepts; the writer takes its spelling from inv::kind_name,
// so the two have to match.
template <>
struct Variants<ori::NoteKind> {
  static constexpr std::string_view name = "NoteKind";
  static constexpr std::array<std::pair<std::string_view, ori::NoteKind>, 7> values = {
      {{"review", ori::NoteKind::Review},
       {"metaReview", ori::NoteKind::MetaReview},
       {"decision", ori::NoteKind::Decision},
       {"rebuttal", ori::NoteKind::Rebuttal},
       {"comment", ori::NoteKind::Comment},
       {"withdrawal", ori::NoteKind::Withdrawal},
       {"other", ori::NoteKind::Other}}};
};
template <>
struct Variants<orf::FieldKind> {
  static constexpr std::string_view name = "FieldKind";
  static constexpr std::array<std::pair<std::string_view, orf::FieldKind>, 3> values = {
      {{"markdown", orf::FieldKind::Markdown}, {"text", orf::FieldKind::Text}, {"score", orf::FieldKind::Score}}};
};
template <>
struct Variants<orf::AuthorRole> {
  static constexpr std::string_view name = "AuthorRole";
  static constexpr std::array<std::pair<std::string_view, orf::AuthorRole>, 8> values = {
      {{"reviewer", orf::AuthorRole::Reviewer},
       {"areaChair", orf::AuthorRole::AreaChair},
       {"seniorAreaChair", orf::AuthorRole::SeniorAreaChair},
       {"authors", orf::AuthorRole::Authors},
       {"programChairs", orf::AuthorRole::ProgramChairs},
       {"ethicsReviewer", orf::AuthorRole::EthicsReviewer},
       {"person", orf::AuthorRole::Person},
       {"other", orf::AuthorRole::Other}}};
};
template <>
struct Variants<orf::StatusKind> {
  static constexpr std::string_view name = "StatusKind";
  static constexpr std::array<std::pair<std::string_view, orf::StatusKind>, 6> values = {
      {{"underReview", orf::StatusKind::UnderReview},
       {"accepted", orf::StatusKind::Accepted},
       {"rejected", orf::StatusKind::Rejected},
       {"withdrawn", orf::StatusKind::Withdrawn},
       {"deskRejected", orf::StatusKind::DeskRejected},
       {"unknown", orf::StatusKind::Unknown}}};
};

// An explicit specialization must be declared before the first use that would instantiate the
// template, which is why the tables come ahead of the read functions. They name the JSON keys of
// the matching to_json, and the pointers to members tie each key to its field and type.
template <>
struct Record<orf::Score> {
  using T = orf::Score;
  static constexpr std::string_view name = "Score";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("value", &T::value), field("label", &T::label), field("max", &T::max));
};
// Uses Record<Score> and Variants<FieldKind> for its members, so a change to either also changes
// how fields are read.
template <>
struct Record<orf::NoteField> {
  using T = orf::NoteField;
  static constexpr std::string_view name = "NoteField";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("label", &T::label), field("kind", &T::kind),
                                                 field("text", &T::text), field("score", &T::score),
                                                 field("secondary", &T::secondary));
};
template <>
struct Record<orf::NoteAuthor> {
  using T = orf::NoteAuthor;
  static constexpr std::string_view name = "NoteAuthor";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("role", &T::role), field("label", &T::label),
                                                 field("anonId", &T::anon_id), field("signature", &T::signature));
};
template <>
struct Record<orf::SubmissionStatus> {
  using T = orf::SubmissionStatus;
  static constexpr std::string_view name = "SubmissionStatus";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("label", &T::label));
};
template <>
struct Record<orf::VenueInfo> {
  using T = orf::VenueInfo;
  static constexpr std::string_view name = "VenueInfo";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("shortName", &T::short_name), field("reviewName", &T::review_name),
      field("ratingField", &T::rating_field), field("confidenceField", &T::confidence_field),
      field("metaReviewName", &T::meta_review_name), field("metaRecommendationField", &T::meta_recommendation_field),
      field("decisionName", &T::decision_name), field("decisionField", &T::decision_field),
      field("rebuttalName", &T::rebuttal_name), field("reviewersAnon", &T::reviewers_anon),
      field("areaChairsAnon", &T::area_chairs_anon), field("submissionVenueId", &T::submission_venue_id),
      field("withdrawnVenueId", &T::withdrawn_venue_id), field("deskRejectedVenueId", &T::desk_rejected_venue_id),
      field("rejectedVenueId", &T::rejected_venue_id));
};
// "public" maps to is_public because the key is a reserved word in C++ and cannot name a member.
template <>
struct Record<orf::ForumNote> {
  using T = orf::ForumNote;
  static constexpr std::string_view name = "ForumNote";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("replyto", &T::replyto), field("kind", &T::kind), field("invitation", &T::invitation),
      field("invitationLabel", &T::invitation_label), field("author", &T::author), field("title", &T::title),
      field("fields", &T::fields), field("rating", &T::rating), field("confidence", &T::confidence),
      field("recommendation", &T::recommendation), field("public", &T::is_public), field("readers", &T::readers),
      field("cdateMs", &T::cdate_ms), field("tmdateMs", &T::tmdate_ms), field("edited", &T::edited),
      field("byAuthors", &T::by_authors));
};
// The nested venue, status and replies go through their own tables, so one call to read_forum_view
// covers the whole tree that to_json(ForumView) writes.
template <>
struct Record<orf::ForumView> {
  using T = orf::ForumView;
  static constexpr std::string_view name = "ForumView";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("forumId", &T::forum_id), field("api", &T::api), field("venue", &T::venue), field("number", &T::number),
      field("title", &T::title), field("authors", &T::authors), field("abstractText", &T::abstract_text),
      field("tldr", &T::tldr), field("keywords", &T::keywords), field("venueLabel", &T::venue_label),
      field("status", &T::status), field("public", &T::is_public), field("forumUrl", &T::forum_url),
      field("cdateMs", &T::cdate_ms), field("replies", &T::replies));
};

}  // namespace paperloom_core::json

namespace paperloom_core::fetch::openreview_forum {

// This and the functions below give the templates plain names. What differs between them is only
// the type, which picks the Record or Variants table.
Result<Score> read_score(const Json& value) { return json::read_or_error<Score>(value); }
Result<NoteField> read_note_field(const Json& value) { return json::read_or_error<NoteField>(value); }
Result<NoteAuthor> read_note_author(const Json& value) { return json::read_or_error<NoteAuthor>(value); }
Result<SubmissionStatus> read_status(const Json& value) { return json::read_or_error<SubmissionStatus>(value); }
Result<VenueInfo> read_venue_info(const Json& value) { return json::read_or_error<VenueInfo>(value); }
Result<ForumNote> read_forum_note(const Json& value) { return json::read_or_error<ForumNote>(value); }
Result<ForumView> read_forum_view(const Json& value) { return json::read_or_error<ForumView>(value); }
Result<NoteKind> read_note_kind(const Json& value) { return json::read_or_error<NoteKind>(value); }
Result<FieldKind> read_field_kind(const Json& value) { return json::read_or_error<FieldKind>(value); }
Result<AuthorRole> read_author_role(const Json& value) { return json::read_or_error<AuthorRole>(value); }
Result<StatusKind> read_status_kind(const Json& value) { return json::read_or_error<StatusKind>(value); }

// For callers that need only know whether the settings were readable; the error text of
// read_venue_info is dropped.
std::optional<VenueInfo> venue_from_json(const Json& value) {
  auto v = read_venue_info(value);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// ---- venue settings and status ------------------------------------------------

std::string short_name_from_id(std::string_view venue_id) {
  // Builds a display name from the path: "Conf.cc/2024/Conference" gives "Conf 2024". Each part is
  // cut at its first dot, generic parts are skipped, and underscores become spaces.
  std::vector<std::string> words;
  for (auto part : split(venue_id, '/')) {
    if (part.empty() || part == "-") continue;
    auto head = part.substr(0, part.find('.'));
    if (head == "Main" || head == "Track" || head == "Workshop" || head == "Conference" || head == "Submission") continue;
    // A four-digit part is taken as the year and ends the name, so whatever follows it, such as a
    // workshop's own part, does not appear.
    if (head.size() == 4 && std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      words.emplace_back(head);
      break;
    }
    std::string w(head);
    std::replace(w.begin(), w.end(), '_', ' ');
    words.push_back(std::move(w));
  }
  // If no part is left, as for "Conference" alone, the id itself serves as the name.
  if (words.empty()) return std::string(venue_id);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Sets just the id and short name; the other members keep the initial values their type gives
// them.
VenueInfo VenueInfo::fallback(std::string_view venue_id) {
  VenueInfo v;
  v.id = std::string(venue_id);
  v.short_name = short_name_from_id(venue_id);
  return v;
}

// Accepts either a group object or a response with a "groups" list, of which the first entry is
// used. It starts from fallback(), so a setting that is missing, blank or not a string leaves the
// default in place and a partial group still gives a usable record.
VenueInfo VenueInfo::from_group(std::string_view venue_id, const Json& body) {
  if (!body.is_object()) return fallback(venue_id);
  const Json* group = &body;
  if (const Json* groups = member(body, "groups"); groups && groups->is_array() && !groups->empty()) {
    group = &(*groups)[0];
    if (!group->is_object()) return fallback(venue_id);
  }
  const Json* content = member(*group, "content");
  if (!content) return fallback(venue_id);
  VenueInfo v = fallback(venue_id);
  auto take = [&](std::string_view key) -> std::optional<std::string> {
    const Json* e = member(*content, key);
    if (!e) return std::nullopt;
    // A setting may be bare or wrapped in an object with "value"; unwrapping here handles both
    // forms without a version flag.
    if (e->is_object())
      if (const Json* inner = member(*e, "value")) e = inner;
    if (!e->is_string()) return std::nullopt;
    std::string t(uni::trim(e->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  };
  // Writes only when there is text, so a blank setting cannot erase a default.
  auto set = [&](std::string_view key, std::string& field) {
    if (auto t = take(key)) field = std::move(*t);
  };
  auto set_opt = [&](std::string_view key, std::optional<std::string>& field) {
    if (auto t = take(key)) field = std::move(*t);
  };
  set("subtitle", v.short_name);
  set("review_name", v.review_name);
  set("review_rating", v.rating_field);
  set("review_confidence", v.confidence_field);
  set("meta_review_name", v.meta_review_name);
  set("meta_review_recommendation", v.meta_recommendation_field);
  set("decision_name", v.decision_name);
  set("decision_field_name", v.decision_field);
  set("rebuttal_name", v.rebuttal_name);
  set("reviewers_anon_name", v.reviewers_anon);
  set("area_chairs_anon_name", v.area_chairs_anon);
  set_opt("submission_venue_id", v.submission_venue_id);
  set_opt("withdrawn_venue_id", v.withdrawn_venue_id);
  set_opt("desk_rejected_venue_id", v.desk_rejected_venue_id);
  set_opt("rejected_venue_id", v.rejected_venue_id);
  return v;
}

// The first match wins, so the order is the rule. Withdrawal and desk rejection come first and
// outrank a decision note; a decision outranks the venue id; the venue text is used last. The
// venue's own ids are checked beside fixed suffixes, so fallback settings can still recognise the
// usual ids.
SubmissionStatus status_of(std::optional<std::string_view> venueid_text, std::optional<std::string_view> venue_text,
                           std::optional<std::string_view> decision, const VenueInfo& venue) {
  const std::string id(venueid_text.value_or(""));
  const std::string text(uni::trim(venue_text.value_or("")));
  const std::string lower = uni::ascii_lower(text);
  auto is = [&](const std::optional<std::string>& set) { return set && *set == id; };
  if (is(venue.withdrawn_venue_id) || id.ends_with("/Withdrawn_Submission") || lower.starts_with("withdrawn"))
    return {StatusKind::Withdrawn, "Withdrawn"};
  if (is(venue.desk_rejected_venue_id) || id.ends_with("/Desk_Rejected_Submission") ||
      lower.find("desk rejected") != std::string::npos)
    return {StatusKind::DeskRejected, "Desk rejected"};
  const std::string dec(uni::trim(decision.value_or("")));
  // A decision such as "Accept (poster)" keeps its full text as the label. One that contains
  // neither word settles nothing and falls through to the venue id.
  if (!dec.empty()) {
    const std::string dl = uni::to_lower(dec);
    if (dl.find("accept") != std::string::npos) return {StatusKind::Accepted, dec};
    if (dl.find("reject") != std::string::npos) return {StatusKind::Rejected, dec};
  }
  if (is(venue.rejected_venue_id) || id.ends_with("/Rejected_Submission")) return {StatusKind::Rejected, "Rejected"};
  // A submission that bears the venue's own id has been taken in by it. The test for an empty id
  // keeps a missing id from matching settings whose id is empty too.
  if (!id.empty() && id == venue.id) return {StatusKind::Accepted, text.empty() ? std::string("Accepted") : text};
  if (is(venue.submission_venue_id) || id.ends_with("/Submission")) return {StatusKind::UnderReview, "Under review"};
  if (text.empty()) return {StatusKind::Unknown, "Unknown"};
  // Covers a venue text such as "Conf 2024 Conference Submission" when the id settled nothing.
  if (lower.ends_with("submission")) return {StatusKind::UnderReview, "Under review"};
  // "Submitted to Conf 2024" does not tell the outcome, so the kind stays unknown and the text is
  // shown. It must be tested before the last line, which reads any remaining venue text as an
  // acceptance.
  if (lower.starts_with("submitted to")) return {StatusKind::Unknown, text};
  return {StatusKind::Accepted, text};
}

// ---- the parts of a note ----------------------------------------------------------

std::optional<Score> parse_score(const Json& value, const std::vector<Choice>& choices) {
  // The top of the scale is the largest finite choice; without choices it stays empty. Both the
  // text and the number form below carry it.
  std::optional<double> max;
  for (const auto& c : choices)
    if (std::isfinite(c.value)) max = max ? std::max(*max, c.value) : c.value;
  Score s;
  s.max = max;
  if (value.is_string()) {
    std::string_view t = uni::trim(value.get_ref<const std::string&>());
    auto colon = t.find(':');
    // Without a colon the whole text must be a number. "6: weak accept" gives value 6 and label
    // "weak accept", "6" gives 6 with an empty label, and "good" gives nullopt, which lets
    // parse_reply treat the value as an ordinary field.
    auto head = read_number(t.substr(0, colon));
    if (!head) return std::nullopt;
    s.value = *head;
    if (colon != std::string_view::npos) s.label = std::string(uni::trim(t.substr(colon + 1)));
    return s;
  }
  if (!value.is_number()) return std::nullopt;
  s.value = value.get<double>();
  if (!std::isfinite(s.value)) return std::nullopt;
  // A bare number has no label of its own, so it comes from the first choice of equal value.
  for (const auto& c : choices) {
    // The negated comparison also skips a choice whose value is NaN, since any comparison with NaN
    // is false.
    if (!(std::fabs(c.value - s.value) < std::numeric_limits<double>::epsilon())) continue;
    std::string_view d = c.description;
    auto colon = d.find(':');
    // The number is cut only when the part before the colon is one: "6: weak accept" becomes "weak
    // accept", while "Good: clear text" is kept whole.
    if (colon != std::string_view::npos && read_number(d.substr(0, colon))) s.label = std::string(uni::trim(d.substr(colon + 1)));
    else s.label = std::string(uni::trim(d));
    break;
  }
  return s;
}

// The venue's own names are compared exactly, the general ones in lower case. Order matters where
// names overlap: "Rebuttal_Comment" is a rebuttal because that test precedes the one for comments.
// Plain review names are matched whole and not by substring, so "Meta_Review" is not caught by
// them.
NoteKind classify(std::string_view invitation, const VenueInfo& venue) {
  const std::string suffix = inv::invitation_suffix(invitation);
  const std::string lower = uni::ascii_lower(suffix);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (suffix == venue.review_name || lower == "review" || lower == "official_review") return NoteKind::Review;
  if (suffix == venue.meta_review_name || has("meta_review")) return NoteKind::MetaReview;
  if (suffix == venue.decision_name || lower == "decision") return NoteKind::Decision;
  if (suffix == venue.rebuttal_name || has("rebuttal") || lower == "author_response") return NoteKind::Rebuttal;
  if (has("comment")) return NoteKind::Comment;
  if (has("withdraw")) return NoteKind::Withdrawal;
  return NoteKind::Other;
}

// Takes role and label from the last part of the signature. ".../Submission12/Reviewer_aB3c" gives
// the Reviewer role, the label "Reviewer aB3c" and the anonymous id "aB3c". A signature that
// starts with "~" is a profile and is handled before any splitting.
NoteAuthor author_of(std::string_view signature, const VenueInfo& venue) {
  NoteAuthor a;
  a.signature = std::string(signature);
  if (signature.starts_with('~')) {
    a.role = AuthorRole::Person;
    a.label = openreview_api::profile_display_name(signature);
    return a;
  }
  auto slash = signature.rfind('/');
  std::string_view last = slash == std::string_view::npos ? signature : signature.substr(slash + 1);
  struct Prefix {
    std::string_view prefix;
    AuthorRole role;
    std::string_view label;
  };
  // The venue's own prefixes stand ahead of the fixed ones for their role, so a custom form is
  // split at the right place. The views point into `venue`, which outlives this array.
  const Prefix prefixes[] = {{venue.reviewers_anon, AuthorRole::Reviewer, "Reviewer "},
                             {"Reviewer_", AuthorRole::Reviewer, "Reviewer "},
                             {"AnonReviewer", AuthorRole::Reviewer, "Reviewer "},
                             {"Senior_Area_Chair_", AuthorRole::SeniorAreaChair, "Senior Area Chair "},
                             {venue.area_chairs_anon, AuthorRole::AreaChair, "Area Chair "},
                             {"Area_Chair_", AuthorRole::AreaChair, "Area Chair "},
                             {"Ethics_Reviewer_", AuthorRole::EthicsReviewer, "Ethics Reviewer "}};
  for (const auto& p : prefixes) {
    // An empty prefix would match every signature. A name equal to its prefix has no id after it
    // and is left to the group names below.
    if (p.prefix.empty() || !last.starts_with(p.prefix) || last.size() == p.prefix.size()) continue;
    std::string rest(last.substr(p.prefix.size()));
    a.role = p.role;
    a.label = std::string(p.label) + rest;
    a.anon_id = rest;
    return a;
  }
  // The exact group names are tested before the looser "Area_Chair" prefix, which would otherwise
  // take "Area_Chairs" and label the whole group as one chair.
  if (last == "Authors") a.role = AuthorRole::Authors, a.label = "Authors";
  else if (last == "Area_Chairs") a.role = AuthorRole::AreaChair, a.label = "Area Chairs";
  else if (last == "Program_Chairs") a.role = AuthorRole::ProgramChairs, a.label = "Program Chairs";
  else if (last == "Senior_Area_Chairs") a.role = AuthorRole::SeniorAreaChair, a.label = "Senior Area Chairs";
  else if (last.starts_with("Area_Chair")) a.role = AuthorRole::AreaChair, a.label = "Area Chair";
  else a.role = AuthorRole::Other, a.label = inv::pretty_token(last);
  return a;
}

// "summary_of_the_paper" becomes "Summary of the paper". Only the first letter changes case, so
// capitals inside a key survive.
std::string field_label(std::string_view key) {
  std::string s(key);
  std::replace(s.begin(), s.end(), '_', ' ');
  std::replace(s.begin(), s.end(), '-', ' ');
  return ascii_upper_first(std::string(uni::trim(s)));
}

// Names a group by what follows its submission part: ".../Submission12/Reviewers" gives
// "Reviewers". Groups without such a part, like ".../Program_Chairs", are named by their last
// part.
std::string reader_label(std::string_view group) {
  if (group == "everyone") return "Everyone";
  if (group.starts_with('~')) return openreview_api::profile_display_name(group);
  auto parts = split(group, '/');
  std::vector<std::string_view> tail;
  bool found = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("Submission") || parts[i].starts_with("Paper")) {
      tail.assign(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end());
      found = true;
      break;
    }
  }
  if (!found) tail = {parts.back()};
  if (tail.size() == 2 && tail[0] == "Reviewers" && tail[1] == "Submitted") return "Reviewers who submitted";
  if (tail.size() == 1) {
    if (tail[0] == "Authors") return "Authors";
    if (tail[0] == "Reviewers") return "Reviewers";
    if (tail[0] == "Area_Chairs") return "Area chairs";
    if (tail[0] == "Program_Chairs") return "Program chairs";
    if (tail[0] == "Senior_Area_Chairs") return "Senior area chairs";
  }
  // An empty tail means the group is the submission itself, for example one ending in
  // "Submission12".
  if (tail.empty()) return inv::pretty_token(parts.back());
  std::string_view last = parts.back();
  // The id after the prefix keeps its case, since anonymous ids such as "aB3c" are shown as given.
  // The return at the end lowercases instead, turning "Ethics_Chairs" into "Ethics chairs".
  if (last.size() >= 9 && last.starts_with("Reviewer_")) return "Reviewer " + std::string(last.substr(9));
  if (last.size() >= 11 && last.starts_with("Area_Chair_")) return "Area Chair " + std::string(last.substr(11));
  return field_label(uni::to_lower(last));
}

// The "domain" member is used when present. Otherwise the venue is cut from the first invitation:
// "Conf.cc/2020/Conference/Paper12/-/Official_Review" loses everything from "/-/" and then its
// "Paper12" part, leaving "Conf.cc/2020/Conference". An invitation without "/-/" gives nullopt.
std::optional<std::string> venue_id_of(const Json& note) {
  if (auto d = str_field(note, "domain")) return d;
  auto invitations = inv::note_invitations(note);
  if (invitations.empty()) return std::nullopt;
  std::string_view first = invitations.front();
  auto cut = first.find("/-/");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view venue = first.substr(0, cut);
  auto slash = venue.rfind('/');
  std::string_view last = slash == std::string_view::npos ? venue : venue.substr(slash + 1);
  if (last.starts_with("Paper") || last.starts_with("Submission"))
    venue = slash == std::string_view::npos ? std::string_view() : venue.substr(0, slash);
  return std::string(venue);
}

// Fails only when the note has no string id; other missing parts leave their members empty or at a
// default. parse_forum calls it from two threads at once, so it must not write to `venue` or other
// shared data.
std::optional<ForumNote> parse_reply(const Json& note, bool v2, const VenueInfo& venue) {
  auto id = str_field(note, "id");
  if (!id) return std::nullopt;
  ForumNote n;
  n.id = *id;
  auto invitations = inv::note_invitations(note);
  // A note may list several invitations. Those for revisions and edits say nothing about its kind,
  // so the first other one is used, or the first of all if there is no other.
  for (const auto& i : invitations) {
    auto suffix = inv::invitation_suffix(i);
    if (suffix != "PC_Revision" && suffix != "Edit") {
      n.invitation = i;
      break;
    }
  }
  if (n.invitation.empty() && !invitations.empty()) n.invitation = invitations.front();
  n.invitation_label = inv::pretty_token(inv::invitation_suffix(n.invitation));
  n.kind = classify(n.invitation, venue);
  std::string signer;
  if (const Json* sigs = member(note, "signatures"); sigs && sigs->is_array() && !sigs->empty() && (*sigs)[0].is_string())
    signer = (*sigs)[0].get<std::string>();
  n.author = author_of(signer, venue);
  const Json* invitation_object = nullptr;
  // Built once and then only read. C++ makes the initialisation of a local static thread-safe,
  // which the two threads of each_index depend on.
  static const Json::json_pointer details_at("/details/invitation");
  // The check with contains comes first because at() throws on a missing path. Without details the
  // pointer stays null, and labels and order come from the defaults.
  if (note.contains(details_at)) invitation_object = &note.at(details_at);
  auto readers = str_list(note, "readers");
  n.is_public = std::find(readers.begin(), readers.end(), "everyone") != readers.end();
  for (const auto& r : readers) n.readers.push_back(reader_label(r));

  struct Placed {
    std::int64_t position;
    NoteField field;
  };
  std::vector<Placed> placed;
  if (const Json* content = member(note, "content"); content && content->is_object()) {
    std::vector<std::string> keys;
    for (auto it = content->begin(); it != content->end(); ++it) keys.push_back(it.key());
    // Sorting makes the outcome independent of the order in which the response lists its members,
    // including when two keys both set the rating.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      if (skipped_key(key)) continue;
      const Json* value = content_value(note, key, v2);
      if (!value || value->is_null()) continue;
      auto choices = choices_of(invitation_object, key);
      const bool scored = score_like(*value);
      // A value that parses becomes the note's rating and leaves the field list. One that does not
      // parse falls through and is still shown as an ordinary field.
      if (key == venue.rating_field || (key == "recommendation" && n.kind == NoteKind::Review)) {
        if (auto s = parse_score(*value, choices)) {
          n.rating = std::move(s);
          continue;
        }
      }
      if (key == venue.confidence_field) {
        if (auto s = parse_score(*value, choices)) {
          n.confidence = std::move(s);
          continue;
        }
      }
      // Sets the recommendation that parse_forum later reads as the decision text. The kind is
      // checked so that the same key in a review or comment stays a plain field.
      if ((n.kind == NoteKind::MetaReview || n.kind == NoteKind::Decision) && value->is_string() &&
          (key == venue.meta_recommendation_field || key == venue.decision_field)) {
        n.recommendation = std::string(uni::trim(value->get_ref<const std::string&>()));
        continue;
      }
      // An order given by the invitation replaces the table's place. Both numbers are compared on
      // one scale in the sort below.
      std::int64_t position = order_of(invitation_object, key).value_or(table_position(key));
      NoteField f;
      f.key = key;
      f.label = field_label(key);
      f.secondary = secondary_key(key);
      if (scored) {
        auto s = parse_score(*value, choices);
        // A number the scale cannot hold ("1e999: x") is shown as the text it is.
        if (!s) {
          if (!value->is_string()) continue;
          f.text = std::string(uni::trim(value->get_ref<const std::string&>()));
          f.kind = FieldKind::Markdown;
        } else {
          f.kind = FieldKind::Score;
          // The text repeats the score in readable form: value 3 with label "good" gives "3:
          // good", and without a label just "3".
          f.text = number_text(s->value) + (s->label.empty() ? "" : ": " + s->label);
          f.score = std::move(s);
        }
      } else if (value->is_boolean()) {
        f.text = value->get<bool>() ? "Yes" : "No";
        f.kind = FieldKind::Text;
        // Yes and no answers are marked secondary whatever their key is.
        f.secondary = true;
      } else if (value->is_string()) {
        f.text = std::string(uni::trim(value->get_ref<const std::string&>()));
        if (f.text.empty()) continue;
        // A line break or more than 120 bytes makes it Markdown even for a secondary field; only
        // short secondary text stays plain.
        if (f.text.find('\n') != std::string::npos || f.text.size() > 120) f.kind = FieldKind::Markdown;
        else f.kind = f.secondary ? FieldKind::Text : FieldKind::Markdown;
      } else if (value->is_array()) {
        std::string joined;
        bool any = false;
        // Strings and numbers are joined with commas and other elements are passed over: ["a", 3,
        // true] gives "a, 3". If nothing is usable the field is dropped.
        for (const auto& e : *value) {
          std::string item;
          if (e.is_string()) item = e.get<std::string>();
          else if (e.is_number()) item = number_text(e.get<double>());
          else continue;
          joined += (any ? ", " : "") + item;
          any = true;
        }
        if (!any) continue;
        f.text = std::move(joined);
        f.kind = FieldKind::Text;
      } else {
        continue;
      }
      placed.push_back({position, std::move(f)});
    }
  }
  // Keys are unique within a note, so falling back to the key gives a fixed order where positions
  // are equal.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.position != b.position ? a.position < b.position : a.field.key < b.field.key;
  });
  for (auto& p : placed) n.fields.push_back(std::move(p.field));
  // A reviewer's note with a rating is a review even if its invitation name is not recognised.
  // This has to follow the loop, which sets the rating.
  if (n.kind == NoteKind::Other && n.author.role == AuthorRole::Reviewer && n.rating) n.kind = NoteKind::Review;
  n.cdate_ms = created_ms(note);
  n.tmdate_ms = json_int(member(note, "tmdate")).value_or(n.cdate_ms);
  // Without a "tmdate" the modification time equals the creation time and the note is not edited.
  // Changes within the first 60000 ms are ignored: created at 1000000, a change at 1060000 does
  // not count and one at 1060001 does.
  n.edited = n.tmdate_ms > n.cdate_ms + 60000;
  n.replyto = str_field(note, "replyto");
  n.title = content_str(note, "title", v2);
  // True only for a signature by the Authors group. An author who signs with a personal profile
  // gets the Person role and is not counted.
  n.by_authors = n.author.role == AuthorRole::Authors;
  return n;
}

// Returns nullopt when the list is missing or empty, or when no note has the id `forum_id`;
// replies alone do not make a forum.
std::optional<ForumView> parse_forum(const Json& body, std::string_view forum_id, bool v2, VenueInfo venue) {
  const Json* notes = member(body, "notes");
  if (!notes || !notes->is_array() || notes->empty()) return std::nullopt;
  const Json* submission = nullptr;
  for (const auto& n : *notes) {
    if (auto id = str_field(n, "id"); id && *id == forum_id) {
      submission = &n;
      break;
    }
  }
  if (!submission) return std::nullopt;
  ForumView v;
  // One slot per note lets the threads store results without a lock, as each index writes only its
  // own slot. Skipped and unreadable notes leave theirs empty.
  std::vector<std::optional<ForumNote>> parsed(notes->size());
  each_index(notes->size(), [&](std::size_t i) {
    const Json& n = (*notes)[i];
    auto id = str_field(n, "id");
    if ((id && *id == forum_id) || deleted(n)) return;
    parsed[i] = parse_reply(n, v2, venue);
  });
  v.replies.reserve(parsed.size());
  for (auto& r : parsed)
    if (r) v.replies.push_back(std::move(*r));
  // Oldest first, with the id deciding between equal times so the order does not depend on the
  // response.
  std::stable_sort(v.replies.begin(), v.replies.end(), [](const ForumNote& a, const ForumNote& b) {
    return a.cdate_ms != b.cdate_ms ? a.cdate_ms < b.cdate_ms : a.id < b.id;
  });
  std::optional<std::string> decision;
  // Walking the sorted list backwards finds the newest decision. The search stops there even if
  // that note has no recommendation, so an older decision is not used in its place.
  for (auto it = v.replies.rbegin(); it != v.replies.rend(); ++it) {
    if (it->kind != NoteKind::Decision) continue;
    decision = it->recommendation;
    break;
  }
  const Json& s = *submission;
  v.forum_id = std::string(forum_id);
  v.api = v2 ? api_version::V2 : api_version::V1;
  v.number = json_int(member(s, "number"));
  v.title = content_str(s, "title", v2).value_or("");
  v.abstract_text = content_str(s, "abstract", v2).value_or("");
  v.authors = content_list(s, "authors", v2);
  v.keywords = content_list(s, "keywords", v2);
  v.tldr = content_str(s, "TLDR", v2);
  // The summary may be stored under either spelling; the second is tried only when the first is
  // missing or blank.
  if (!v.tldr) v.tldr = content_str(s, "TL;DR", v2);
  v.venue_label = content_str(s, "venue", v2);
  auto venueid = content_str(s, "venueid", v2);
  v.status = status_of(venueid, v.venue_label, decision, venue);
  auto readers = str_list(s, "readers");
  v.is_public = std::find(readers.begin(), readers.end(), "everyone") != readers.end();
  v.forum_url = forum_url(forum_id);
  v.cdate_ms = created_ms(s);
  // Moved last, because parsing the replies and status_of above still read the settings.
  v.venue = std::move(venue);
  return v;
}

// Keeps only what the notes themselves state. The status has to wait for summarize(), since it
// depends on the settings of the venue whose id is recorded here.
std::vector<RawSubmission> parse_submissions(const Json& body, bool v2) {
  std::vector<RawSubmission> out;
  const Json* notes = member(body, "notes");
  if (!notes || !notes->is_array()) return out;
  for (const auto& n : *notes) {
    auto id = str_field(n, "id");
    if (!id) continue;
    // A reply carries the id of its forum, which differs from its own, so this keeps the notes
    // that head a forum. A note without a "forum" member is let through.
    if (auto forum = str_field(n, "forum"); forum && *forum != *id) continue;
    if (deleted(n)) continue;
    auto venue = venue_id_of(n);
    if (!venue) continue;
    RawSubmission r;
    r.id = *id;
    r.venue_id = *venue;
    r.venueid_text = content_str(n, "venueid", v2);
    r.venue_text = content_str(n, "venue", v2);
    r.number = json_int(member(n, "number"));
    r.title = content_str(n, "title", v2).value_or("");
    r.cdate_ms = created_ms(n);
    r.tmdate_ms = json_int(member(n, "tmdate")).value_or(r.cdate_ms);
    r.v2 = v2;
    out.push_back(std::move(r));
  }
  return out;
}

// `venue` should hold the settings for this record's venue_id; nothing here compares the two.
SubmissionSummary RawSubmission::summarize(const VenueInfo& venue) const {
  SubmissionSummary s;
  s.forum_id = id;
  s.api = v2 ? api_version::V2 : api_version::V1;
  s.venue_id = venue_id;
  s.venue_short = venue.short_name;
  s.venue_label = venue_text;
  s.number = number;
  s.title = title;
  // No replies are at hand, so the decision is empty and the status rests on the venue id and text
  // alone. It can differ from the one parse_forum gives the same submission after reading a
  // decision note.
  s.status = status_of(venueid_text, venue_text, std::nullopt, venue);
  s.cdate_ms = cdate_ms;
  s.tmdate_ms = tmdate_ms;
  s.forum_url = forum_url(id);
  return s;
}

}  // namespace paperloom_core::fetch::openreview_forum
