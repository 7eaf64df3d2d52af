// OpenReview forums for the page: the cached forums of the signed-in account,
// refreshing a forum, the account's submissions, the reply forms and posting,
// and bringing a submission into a library (a new paper, or attached to one).
//
// Forum commands fail with the ApiError's JSON form as their error text, so the
// page reads its code, message and Retry-After; the cache commands never fail
// (nothing cached is null or an empty list); import and attach answer every
// outcome in their result record.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/commands/command.h"
#include "core/fetch/arxiv.h"
#include "core/fetch/openreview.h"
#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_cache.h"
#include "core/fetch/openreview_forum.h"
#include "core/fetch/openreview_invitations.h"
#include "core/fetch/openreview_service.h"
#include "core/fetch/paper_folder.h"
#include "core/json/record.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"

namespace paperloom_lib::commands::openreview {

namespace api = paperloom_core::fetch::openreview_api;
namespace cache = paperloom_core::fetch::openreview_cache;
namespace forum = paperloom_core::fetch::openreview_forum;
namespace inv = paperloom_core::fetch::openreview_invitations;
namespace service = paperloom_core::fetch::openreview_service;
namespace core_or = paperloom_core::fetch::openreview;
namespace fs = std::filesystem;

struct ForumArgs {
  std::string forum_id;
};
struct ImportArgs {
  std::string url_or_id;
  std::string parent_dir;
};
struct AttachArgs {
  std::string root_path;
  std::string paper_id;
  std::string url_or_id;
};

namespace {

using api::ApiError;
using api::ApiErrorCode;

Error api_failure(const ApiError& e) { return Error::msg(api::api_error_to_json(e).dump()); }

// The account's cache folder; none when nobody is signed in. An expired
// session still has its folder.
std::optional<fs::path> cache_dir(const CommandContext& ctx) {
  api::ensure_loaded();
  auto session = api::peek_session();
  if (!session || ctx.paths.config_dir.empty()) return std::nullopt;
  return cache::profile_dir(ctx.paths.config_dir / "openreview", session->profile_id);
}

struct SignedIn {
  api::Session session;
  fs::path account_dir;
};

std::expected<SignedIn, ApiError> signed_in(const CommandContext& ctx) {
  auto session = api::current_session();
  if (!session) return std::unexpected(ApiError::signin_required());
  if (ctx.paths.config_dir.empty()) return std::unexpected(ApiError::network("Couldn't find this device's data folder."));
  auto dir = cache::profile_dir(ctx.paths.config_dir / "openreview", session->profile_id);
  return SignedIn{std::move(*session), std::move(dir)};
}

Result<OpenJson> cached_forum(CommandContext& ctx, const ForumArgs& args) {
  auto dir = cache_dir(ctx);
  if (!dir) return OpenJson{nullptr};
  auto path = cache::forum_path(*dir, args.forum_id);
  if (!path) return OpenJson{nullptr};
  auto c = cache::cached(cache::read_snapshot(*path));
  return OpenJson{c ? std::move(*c) : Json(nullptr)};
}

Result<OpenJson> cached_digests(CommandContext& ctx, const NoArgs&) {
  auto dir = cache_dir(ctx);
  Json out = Json::array();
  if (dir)
    for (auto& d : cache::digests(*dir)) out.push_back(std::move(d));
  return OpenJson{std::move(out)};
}

Result<OpenJson> mark_seen(CommandContext& ctx, const ForumArgs& args) {
  auto dir = cache_dir(ctx);
  if (!dir) return OpenJson{nullptr};
  auto d = cache::mark_seen(*dir, args.forum_id, api::now_ms());
  if (!d || !*d) return OpenJson{nullptr};
  return OpenJson{std::move(**d)};
}

Result<OpenJson> refresh_forum(CommandContext& ctx, const ForumArgs& args) {
  auto who = signed_in(ctx);
  if (!who) return std::unexpected(api_failure(who.error()));
  auto outcome = service::refresh_forum(who->account_dir, args.forum_id);
  if (!outcome) return std::unexpected(api_failure(outcome.error()));
  return OpenJson{std::move(*outcome)};
}

Result<OpenJson> list_submissions(CommandContext& ctx, const NoArgs&) {
  auto who = signed_in(ctx);
  if (!who) return std::unexpected(api_failure(who.error()));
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
    if (!answer) return std::unexpected(api_failure(answer.error()));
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
  return OpenJson{std::move(out)};
}

Result<OpenJson> reply_options(CommandContext& ctx, const ForumArgs& args) {
  auto who = signed_in(ctx);
  if (!who) return std::unexpected(api_failure(who.error()));
  auto view = service::reply_options(who->account_dir, args.forum_id, who->session);
  if (!view) return std::unexpected(api_failure(view.error()));
  return OpenJson{service::to_json(*view)};
}

// PostReplyArgs from the call's "args": an object, or an array of the nine
// values in order. Any other shape is an argument error, before anything runs.
Result<inv::PostReplyArgs> read_post_args(const Json& payload) {
  constexpr std::string_view kCommand = "openreview_post_reply";
  const Json* raw = payload.is_object() && payload.contains("args") ? &payload["args"] : nullptr;
  if (!raw) return std::unexpected(missing_arg(kCommand, "args"));
  static constexpr std::string_view keys[] = {"forumId", "invitation", "replyto", "signature", "readers",
                                              "title",   "body",       "extra",   "noteId"};
  Json obj = Json::object();
  if (raw->is_array()) {
    if (raw->size() != 9) return std::unexpected(bad_arg(kCommand, "args", "expected 9 values"));
    for (std::size_t i = 0; i < 9; ++i) obj[std::string(keys[i])] = (*raw)[i];
  } else if (raw->is_object()) {
    obj = *raw;
  } else {
    return std::unexpected(bad_arg(kCommand, "args", "expected an object"));
  }
  inv::PostReplyArgs a;
  auto text = [&](std::string_view key, std::string& out) -> Status {
    if (!obj.contains(key)) return std::unexpected(bad_arg(kCommand, "args", "missing field `" + std::string(key) + "`"));
    if (!obj[key].is_string()) return std::unexpected(bad_arg(kCommand, "args", "`" + std::string(key) + "` is not text"));
    out = obj[key].get<std::string>();
    return {};
  };
  auto optional_text = [&](std::string_view key, std::optional<std::string>& out) -> Status {
    if (!obj.contains(key) || obj[key].is_null()) return {};
    if (!obj[key].is_string()) return std::unexpected(bad_arg(kCommand, "args", "`" + std::string(key) + "` is not text"));
    out = obj[key].get<std::string>();
    return {};
  };
  PL_TRY(text("forumId", a.forum_id));
  PL_TRY(text("invitation", a.invitation));
  PL_TRY(text("replyto", a.replyto));
  PL_TRY(text("signature", a.signature));
  if (!obj.contains("readers") || !obj["readers"].is_array())
    return std::unexpected(bad_arg(kCommand, "args", "missing field `readers`"));
  for (const auto& r : obj["readers"]) {
    if (!r.is_string()) return std::unexpected(bad_arg(kCommand, "args", "`readers` holds a value that is not text"));
    a.readers.push_back(r.get<std::string>());
  }
  PL_TRY(optional_text("title", a.title));
  PL_TRY(text("body", a.body));
  if (!obj.contains("extra") || !obj["extra"].is_object())
    return std::unexpected(bad_arg(kCommand, "args", "missing field `extra`"));
  for (auto it = obj["extra"].begin(); it != obj["extra"].end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(bad_arg(kCommand, "args", "`extra` holds a value that is not text"));
    a.extra[it.key()] = it.value().get<std::string>();
  }
  PL_TRY(optional_text("noteId", a.note_id));
  return a;
}

std::string site_host() {
  std::string base = paperloom_core::net::base(paperloom_core::net::endpoints::kOpenReviewSite);
  if (auto scheme = base.find("://"); scheme != std::string::npos) base = base.substr(scheme + 3);
  return base.substr(0, base.find_first_of("/:"));
}

Result<OpenJson> post_reply(CommandContext& ctx, const Json& payload) {
  auto read = read_post_args(payload);
  if (!read) return std::unexpected(std::move(read.error()));
  const inv::PostReplyArgs& args = *read;
  auto who = signed_in(ctx);
  if (!who) return std::unexpected(api_failure(who.error()));
  auto view = service::reply_options(who->account_dir, args.forum_id, who->session);
  if (!view) return std::unexpected(api_failure(view.error()));
  if (view->read_only)
    return std::unexpected(api_failure(ApiError::invalid("Replies to this venue can only be posted on " + site_host() + ".")));
  auto chosen = std::find_if(view->options.begin(), view->options.end(),
                             [&](const auto& o) { return o.option.invitation == args.invitation; });
  if (chosen == view->options.end())
    return std::unexpected(
        api_failure(ApiError::invalid("This reply isn't open any more. Refresh to see what you can post.")));
  if (std::none_of(chosen->signatures.begin(), chosen->signatures.end(),
                   [&](const auto& s) { return s.value == args.signature; }))
    return std::unexpected(api_failure(ApiError::invalid("You can't post under that name here.")));
  const std::int64_t start = api::now_ms();
  if (auto refusal = inv::validate_post(chosen->option, args, start))
    return std::unexpected(api_failure(ApiError::invalid(*refusal)));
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
    return OpenJson{std::move(out)};
  }
  if (posted.error().code != ApiErrorCode::Network) return std::unexpected(api_failure(posted.error()));
  // No usable answer: the reply may still have landed. It is looked for, never sent again.
  auto found = service::find_landed(args, since);
  if (!found) return std::unexpected(api_failure(posted.error()));
  out["noteId"] = *found;
  out["refreshed"] = refreshed();
  out["confirmedAfterTimeout"] = true;
  return OpenJson{std::move(out)};
}

Result<core_or::OpenReviewImportResult> import(CommandContext&, const ImportArgs& args) {
  // The new paper goes inside a library, never beside one or into its data folder.
  auto parent = paperloom_core::fetch::paper_folder::confine_to_library(args.parent_dir);
  if (!parent) return paperloom_core::fetch::paper_folder::failure(parent.error().display(), "parse-error");
  return core_or::import(args.url_or_id, *parent);
}

Result<core_or::AttachOpenReviewResult> attach(CommandContext&, const InArgs<AttachArgs>& call) {
  return core_or::attach(call.args.root_path, call.args.paper_id, call.args.url_or_id);
}

}  // namespace
}  // namespace paperloom_lib::commands::openreview

PL_ARGS_RECORD(paperloom_lib::commands::openreview::ForumArgs, field("forumId", &T::forum_id));
PL_ARGS_RECORD(paperloom_lib::commands::openreview::ImportArgs, field("urlOrId", &T::url_or_id),
               field("parentDir", &T::parent_dir));
PL_ARGS_RECORD(paperloom_lib::commands::openreview::AttachArgs, field("rootPath", &T::root_path),
               field("paperId", &T::paper_id), field("urlOrId", &T::url_or_id));
PL_ANSWER_RECORD(paperloom_core::fetch::openreview::AttachOpenReviewResult, field("ok", &T::ok),
                 field("openreviewId", &T::openreview_id), field("downloadedPdf", &T::downloaded_pdf),
                 field("metadataPath", &T::metadata_path), field("error", &T::error), field("code", &T::code));

namespace paperloom_lib::commands::openreview {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"openreview_cached_forum", Mode::Async, blocking_command<&cached_forum>},
      {"openreview_cached_digests", Mode::Async, blocking_command<&cached_digests>},
      {"openreview_mark_seen", Mode::Async, blocking_command<&mark_seen>},
      {"openreview_refresh_forum", Mode::Async, blocking_command<&refresh_forum>},
      {"openreview_list_submissions", Mode::Async, blocking_command<&list_submissions>},
      {"openreview_reply_options", Mode::Async, blocking_command<&reply_options>},
      {"openreview_post_reply", Mode::Async, blocking_command<&post_reply>},
      {"openreview_import", Mode::Async, blocking_command<&import>},
      {"paper_attach_openreview", Mode::Async, blocking_command<&attach>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::openreview
