// The reply forms a forum offers the signed-in user, read from the answer of
// the invitations query, and the checks and body of posting one. Pure
// functions: malformed input drops the affected invitation or element only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace paperloom_core::fetch::openreview_invitations {

using Json = nlohmann::ordered_json;

// The kind of a forum note or reply.
enum class NoteKind { Review, MetaReview, Decision, Rebuttal, Comment, Withdrawal, Other };
std::string_view kind_name(NoteKind kind);  // "review", "metaReview", ...

// Tells the kind of the notes an invitation creates; the forum view supplies
// one that knows the venue's configured invitation names.
using Classify = std::function<NoteKind(std::string_view invitation_id)>;
// Judged from the invitation's last part by the usual words alone.
NoteKind classify_by_words(std::string_view invitation_id);

struct ReplyField {
  std::string key;
  std::string label;
  std::optional<std::string> description;
  bool optional = false;
  bool markdown = false;
  std::optional<std::uint32_t> max_length;
  std::optional<std::uint32_t> min_length;
  std::vector<std::string> choices;
  std::string value_type = "string";
};

struct ReaderChoice {
  std::string value;
  std::string label;
  bool mandatory = false;
};

struct SignatureCandidate {
  std::string value;
  bool is_prefix = false;
  bool optional = false;
};

struct SignatureChoice {
  std::string value;
  std::string label;
  bool anonymous = false;
};

struct ReplyOption {
  std::string invitation;
  std::string label;
  NoteKind kind = NoteKind::Comment;
  std::vector<std::string> targets;
  std::string body_field;
  std::optional<std::uint32_t> body_max_length;
  bool body_markdown = false;
  std::optional<ReplyField> title_field;
  std::vector<ReplyField> extra_fields;
  std::vector<ReaderChoice> reader_choices;
  std::vector<std::string> fixed_readers;
  std::vector<SignatureCandidate> signature_candidates;
  std::optional<std::int64_t> duedate_ms;
  std::optional<std::int64_t> expdate_ms;
  std::optional<std::uint32_t> max_replies;
  std::vector<std::string> replied_note_ids;
  bool can_post_new = true;
  bool send_forum = false;
};

Json to_json(const ReplyField& f);
Json to_json(const ReaderChoice& r);
Json to_json(const SignatureCandidate& c);
Json to_json(const SignatureChoice& c);
Json to_json(const ReplyOption& o);

// Helpers of the forum view that the forms use.
std::string invitation_suffix(std::string_view id);  // after the last "/-/"
std::string pretty_token(std::string_view text);     // "_" as blanks, trimmed
std::string reader_label(std::string_view id);
std::string field_label(std::string_view key);
std::vector<std::string> note_invitations(const Json& note);
std::optional<std::pair<std::int64_t, ReplyField>> read_invitation_field(std::string_view key, const Json& value);

std::vector<std::string> targets_for(const std::vector<Json>& notes, const std::function<bool(const Json&)>& test);
std::vector<ReplyOption> parse_reply_options(const Json& answer, std::string_view forum_id,
                                             const std::vector<Json>& notes, const Classify& classify,
                                             std::int64_t now_ms);

// The filled-in form of a reply.
struct PostReplyArgs {
  std::string forum_id;
  std::string invitation;
  std::string replyto;
  std::string signature;
  std::vector<std::string> readers;
  std::optional<std::string> title;
  std::string body;
  std::map<std::string, std::string> extra;
  std::optional<std::string> note_id;
};

// The one message the user sees when the reply may not be sent.
std::optional<std::string> validate_post(const ReplyOption& option, const PostReplyArgs& args, std::int64_t now_ms);
// The body of POST "/notes/edits".
Json build_post_body(const ReplyOption& option, const PostReplyArgs& args);

}  // namespace paperloom_core::fetch::openreview_invitations
