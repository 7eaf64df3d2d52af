// Namespace paperloom_lib::commands::openreview, the path its callers name; it lives in app/openreview/.
// OpenReview forums for the page: the cached forums of the signed-in account,
// refreshing a forum, the account's submissions, the reply forms and posting.
// Everything is kept per account under `config_dir`/openreview; every function
// waits on the disk or the network, so call it from a worker thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_invitations.h"

namespace paperloom_lib::commands::openreview {

namespace api = paperloom_core::fetch::openreview_api;
using paperloom_core::json::Json;

// What the cache holds for the signed-in account (an expired session still has
// its cache); nothing cached, or nobody signed in, is null or an empty list.
Json cached_forum(const std::filesystem::path& config_dir, const std::string& forum_id);
Json cached_digests(const std::filesystem::path& config_dir);
// Marks the forum seen now: its digest afterwards, null when nothing is cached.
Json mark_seen(const std::filesystem::path& config_dir, const std::string& forum_id);

// These need a usable session.
std::expected<Json, api::ApiError> refresh_forum(const std::filesystem::path& config_dir, const std::string& forum_id);
// The submissions of every name of the account, newest first, each with its cached digest.
std::expected<Json, api::ApiError> list_submissions(const std::filesystem::path& config_dir);
std::expected<Json, api::ApiError> reply_options(const std::filesystem::path& config_dir, const std::string& forum_id);
// Checks the reply against the forum's open invitations, posts it once and
// answers the new note's id with the refreshed forum. An answer lost on the way
// is looked for in the forum, never sent again ("confirmedAfterTimeout").
std::expected<Json, api::ApiError> post_reply(const std::filesystem::path& config_dir,
                                              const paperloom_core::fetch::openreview_invitations::PostReplyArgs& args);

}  // namespace paperloom_lib::commands::openreview
