// Namespace paperloom_lib::commands::openreview, the path its callers name; it lives in app/openreview/.
#include "app/openreview/forums.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_cache.h"
#include "core/fetch/openreview_forum.h"
#include "core/fetch/openreview_service.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"

namespace paperloom_lib::commands::openreview {

namespace cache = paperloom_core::fetch::openreview_cache;
namespace forum = paperloom_core::fetch::openreview_forum;
namespace inv = paperloom_core::fetch::openreview_invitations;
namespace service = paperloom_core::fetch::openreview_service;
namespace fs = std::filesystem;

namespace {

using api::ApiError;
using api::ApiErrorCode;

// The account's cache folder; none when nobody is signed in. An expired
// session still has its folder.
std::optional<fs::path> cache_dir(const fs::path& config_dir) {
  api::ensure_loaded();
  auto session = api::peek_session();
  if (!session || config_dir.empty()) return std::nullopt;
  return cache::profile_dir(config_dir / "openreview", session->profile_id);
}

struct SignedIn {
  api::Session session;
  fs::path account_dir;
};

std::expected<SignedIn, ApiError> signed_in(const fs::path& config_dir) {
  auto session = api::current_session();
  if (!session) return std::unexpected(ApiError::signin_required());
  if (config_dir.empty()) return std::unexpected(ApiError::network("Couldn't find this device's data folder."));
  auto dir = cache::profile_dir(config_dir / "openreview", session->profile_id);
  return SignedIn{std::move(*session), std::move(dir)};
}

std::string site_host() {
  std::string base = paperloom_core::net::base(paperloom_core::net::endpoints::kOpenReviewSite);
  if (auto scheme = base.find("://"); scheme != std::string::npos) base = base.substr(scheme + 3);
  return base.substr(0, base.find_first_of("/:"));
}

}  // namespace

Json cached_forum(const fs::path& config_dir, const std::string& forum_id) {
  auto dir = cache_dir(config_dir);
  if (!dir) return nullptr;
  auto path = cache::forum_path(*dir, forum_id);
  if (!path) return nullptr;
  auto c = cache::cached(cache::read_snapshot(*path));
  return c ? std::move(*c) : Json(nullptr);
}

Json cached_digests(const fs::path& config_dir) {
  auto dir = cache_dir(config_dir);
  Json out = Json::array();
  if (dir)
    for (auto& d : cache::digests(*dir)) out.push_back(std::move(d));
  return out;
}

Json mark_seen(const fs::path& config_dir, const std::string& forum_id) {
  auto dir = cache_dir(config_dir);
  if (!dir) return nullptr;
  auto d = cache::mark_seen(*dir, forum_id, api::now_ms());
  if (!d || !*d) return nullptr;
  return std::move(**d);
}

std::expected<Json, ApiError> refresh_forum(const fs::path& config_dir, const std::string& forum_id) {
  auto who = signed_in(config_dir);
  if (!who) return std::unexpected(std::move(who.error()));
  return service::refresh_forum(who->account_dir, forum_id);
}

std::expected<Json, ApiError> list_submissions(const fs::path& config_dir) {
  auto who = signed_in(config_dir);
  if (!who) return std::unexpected(std::move(who.error()));
  const auto& session = who->session;
  std::vector<std::string> authors = session.usernames;
  if (std::find(authors.begin(), authors.end(), session.profile_id) == authors.end())
    authors.insert(authors.begin(), session.profile_id);
  std::vector<forum::RawSubmission> gathered;
  for (const auto& author : authors) {
    auto answer = api::get_json("/notes?content.authorids=" + paperloom_core::net::form_encode(author) +
                                    "&sort=cdate:desc&limit=1000&select=id,forum,number,cdate,tcdate,tmdate,ddate,domain,"
                                    "invitations,content.title,content.venue,content.venueid",
                                api::AuthMode::Required, api::ApiVersion::V2);
    if (!answer) return std::unexpected(answer.error());
    for (auto& raw : forum::parse_submissions(*answer, true)) {
      bool seen = std::any_of(gathered.begin(), gathered.end(), [&](const auto& g) { return g.id == raw.id; });
      if (!seen) gathered.push_back(std::move(raw));
    }
  }
  const auto digests = cache::digests(who->account_dir);
  struct Row {
    std::int64_t cdate;
    Json entry;
  };
  std::vector<Row> rows;
  for (const auto& raw : gathered) {
    Json settings = service::venue_settings(who->account_dir, raw.venue_id, raw.v2);
    auto venue = forum::venue_from_json(settings).value_or(forum::VenueInfo::fallback(raw.venue_id));
    Json summary = forum::to_json(raw.summarize(venue));
    Json digest = nullptr;
    for (const auto& d : digests)
      if (d.value("forumId", std::string()) == raw.id) {
        digest = d;
        break;
      }
    if (digest.is_object() && digest.contains("status") && digest["status"].is_object()) {
      const std::string kind = digest["status"].value("kind", std::string("unknown"));
      if (kind != "unknown" && kind != summary["status"].value("kind", std::string())) summary["status"] = digest["status"];
    }
    Json entry = Json::object();
    entry["summary"] = std::move(summary);
    entry["digest"] = std::move(digest);
    rows.push_back({raw.cdate_ms, std::move(entry)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cdate > b.cdate; });
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r.entry));
  return out;
}

std::expected<Json, ApiError> reply_options(const fs::path& config_dir, const std::string& forum_id) {
  auto who = signed_in(config_dir);
  if (!who) return std::unexpected(std::move(who.error()));
  auto view = service::reply_options(who->account_dir, forum_id, who->session);
  if (!view) return std::unexpected(std::move(view.error()));
  return service::to_json(*view);
}

std::expected<Json, ApiError> post_reply(const fs::path& config_dir, const inv::PostReplyArgs& args) {
  auto who = signed_in(config_dir);
  if (!who) return std::unexpected(std::move(who.error()));
  auto view = service::reply_options(who->account_dir, args.forum_id, who->session);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->read_only)
    return std::unexpected(ApiError::invalid("Replies to this venue can only be posted on " + site_host() + "."));
  auto chosen = std::find_if(view->options.begin(), view->options.end(),
                             [&](const auto& o) { return o.option.invitation == args.invitation; });
  if (chosen == view->options.end())
    return std::unexpected(ApiError::invalid("This reply isn't open any more. Refresh to see what you can post."));
  if (std::none_of(chosen->signatures.begin(), chosen->signatures.end(),
                   [&](const auto& s) { return s.value == args.signature; }))
    return std::unexpected(ApiError::invalid("You can't post under that name here."));
  const std::int64_t start = api::now_ms();
  if (auto refusal = inv::validate_post(chosen->option, args, start))
    return std::unexpected(ApiError::invalid(*refusal));
  const Json body = inv::build_post_body(chosen->option, args);
  const std::int64_t since = start - 5000;
  auto posted = api::post_json("/notes/edits", body, api::ApiVersion::V2, api::AuthMode::Required);
  auto refreshed = [&]() -> Json {
    auto r = service::refresh_forum(who->account_dir, args.forum_id);
    return r ? std::move(*r) : Json(nullptr);
  };
  Json out = Json::object();
  if (posted) {
    std::string note_id;
    static const Json::json_pointer at("/note/id");
    if (posted->is_object() && posted->contains(at) && posted->at(at).is_string()) note_id = posted->at(at).get<std::string>();
    else if (args.note_id) note_id = *args.note_id;
    Json r = refreshed();
    if (note_id.empty()) note_id = service::find_landed(args, since).value_or("");
    out["noteId"] = note_id;
    out["refreshed"] = std::move(r);
    out["confirmedAfterTimeout"] = false;
    return out;
  }
  if (posted.error().code != ApiErrorCode::Network) return std::unexpected(posted.error());
  // No usable answer: the reply may still have landed. It is looked for, never sent again.
  auto found = service::find_landed(args, since);
  if (!found) return std::unexpected(posted.error());
  out["noteId"] = *found;
  out["refreshed"] = refreshed();
  out["confirmedAfterTimeout"] = true;
  return out;
}

}  // namespace paperloom_lib::commands::openreview
