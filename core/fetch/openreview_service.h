// What the signed-in account may do in a forum: the forum's notes and the
// reply forms with the signatures the account may really use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_invitations.h"

namespace paperloom_core::fetch::openreview_service {

namespace api = openreview_api;
namespace inv = openreview_invitations;

// The readable label of a signature: a profile's display name, "Submission N
// Authors" for a submission's authors group, else the last part of the group id.
std::string signature_label(std::string_view id);

struct ForumNotes {
  std::vector<api::Json> notes;
  api::ApiVersion version = api::ApiVersion::V2;
};
// GET "/notes?forum=" from generation 2, else generation 1. The site answers
// at most `page` notes at a time: later pages are asked with "offset=" until
// one comes back short, so no reply of a large forum is lost (and then taken
// for deleted).
std::expected<ForumNotes, api::ApiError> fetch_forum_notes(std::string_view forum_id, std::size_t page = 1000);

// The settings of a venue: the account's cached entry while it is less than a
// day old, else (generation 2 only) the venue group, which is then cached.
// `from_group` turns the group answer into the settings, `fallback` gives the
// default settings of a venue; both belong to the forum view.
struct VenueSettingsReader {
  std::function<api::Json(std::string_view venue_id, const api::Json& group_answer)> from_group;
  std::function<api::Json(std::string_view venue_id)> fallback;
};
api::Json venue_info(const std::filesystem::path& account_dir, std::string_view venue_id, bool v2,
                     const VenueSettingsReader& reader);

// venue_info with the forum view's readers of a venue group.
api::Json venue_settings(const std::filesystem::path& account_dir, std::string_view venue_id, bool v2);

// Fetches the forum, parses it, compares it with the account's cached copy and
// records it: the RefreshOutcome {"forum","changes","toNotify","first"}.
std::expected<api::Json, api::ApiError> refresh_forum(const std::filesystem::path& account_dir, std::string_view forum_id);

// After a post: the id of the note it created (or, for an edit, changed), when
// the forum shows it with a time not before `since`. Never fails.
std::optional<std::string> find_landed(const inv::PostReplyArgs& args, std::int64_t since);

struct ResolvedReplyOption {
  inv::ReplyOption option;
  std::vector<inv::SignatureChoice> signatures;
};
struct ReplyOptionsView {
  std::string forum_id;
  std::vector<ResolvedReplyOption> options;
  bool read_only = false;
};
api::Json to_json(const ReplyOptionsView& view);

// The reply forms of a forum for `session`, each with its usable signatures.
// The kinds of the invitations are told by the venue's own names for them
// (its settings through venue_settings, cached in `account_dir`).
std::expected<ReplyOptionsView, api::ApiError> reply_options(const std::filesystem::path& account_dir,
                                                              std::string_view forum_id, const api::Session& session);

}  // namespace paperloom_core::fetch::openreview_service
