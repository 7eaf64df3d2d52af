/*
 * Reads an OpenReview forum over HTTP and works out what the signed-in account sees and may post
 * there. fetch_forum_notes does the paged reading, and refresh_forum, reply_options and
 * find_landed start from its result. The first two also need the venue's settings, which
 * venue_settings takes from the account's cache, the venue group or built-in defaults.
 * refresh_forum hands the parsed view to the cache, reply_options pairs each form with usable
 * signatures, and find_landed looks for a note that was just posted. State that outlives a call
 * sits in the cache under account_dir.
 */
#include "core/fetch/openreview_service.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fetch/openreview_cache.h"
#include "core/fetch/openreview_forum.h"
#include "core/log.h"
#include "core/net/http.h"

namespace paperloom_core::fetch::openreview_service {
namespace {

using api::ApiError;
using api::ApiErrorCode;
using api::Json;

std::string enc(std::string_view s) { return net::form_encode(s); }

// The venue a forum belongs to: the note's "domain" (generation 2), else its venue id.
std::string venue_id_of(const Json& note) {
  // The contains test has to come first: operator[] on a const Json must not be given a missing
  // key.
  if (note.contains("domain") && note["domain"].is_string()) return note["domain"].get<std::string>();
  // Built once and reused, since parsing the pointer text for each note would be repeated work. A
  // note with neither field gives an empty string, which callers must accept.
  static const Json::json_pointer at("/content/venueid/value");
  if (note.contains(at) && note.at(at).is_string()) return note.at(at).get<std::string>();
  return {};
}

bool digits_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string signature_label(std::string_view id) {
  if (!id.empty() && id.front() == '~') return api::profile_display_name(id);
  // The id is cut at each '/', and the loop pushes a part before it can stop, so parts is never
  // empty and parts.back() is valid even for an empty id. The parts are views into id.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto pos = id.find('/', start);
    parts.push_back(id.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  std::optional<std::string_view> number;
  // The first part starting with "Submission" or "Paper" settles the number, whether or not digits
  // follow, so later parts can't override it. "V/Paper12/Authors" gives "Submission 12 Authors",
  // while "V/Paper12/Area_Chairs" doesn't end in "Authors" and gives "Area Chairs".
  for (auto p : parts) {
    std::string_view rest;
    if (p.starts_with("Submission")) rest = p.substr(10);
    else if (p.starts_with("Paper")) rest = p.substr(5);
    else continue;
    if (digits_only(rest)) number = rest;
    break;
  }
  if (parts.back() == "Authors" && number) return "Submission " + std::string(*number) + " Authors";
  std::string last(parts.back());
  std::replace(last.begin(), last.end(), '_', ' ');
  return last;
}

std::expected<ForumNotes, ApiError> fetch_forum_notes(std::string_view forum_id, std::size_t page) {
  // Past this many pages the forum is taken as it is rather than asked forever.
  constexpr std::size_t kMaxPages = 50;
  // Reads one API generation to the end. Both generations share this loop and differ just in the
  // version and the extra query text.
  auto read_all = [&](api::ApiVersion version, std::string_view extra) -> std::expected<std::vector<Json>, ApiError> {
    std::vector<Json> notes;
    for (std::size_t i = 0; i < kMaxPages; ++i) {
      std::string path = "/notes?forum=" + enc(forum_id) + std::string(extra) + "&trash=true&limit=" + std::to_string(page);
      // The offset is the number of notes already held. With a page of 1000 and 2300 notes the
      // requests start at 0, 1000 and 2000, and the third brings 300 and ends the loop. With
      // exactly 2000 notes, a third, empty answer is needed to learn that.
      if (i > 0) path += "&offset=" + std::to_string(notes.size());
      auto answer = api::get_json(path, api::AuthMode::Required, version);
      // A later page that fails fails the whole read: a forum missing its
      // later replies would report them as deleted.
      if (!answer) return std::unexpected(std::move(answer.error()));
      // Counted per page, as notes.size() is the running total. An answer without a "notes" array
      // leaves this at 0 and so ends the reading like a short page.
      std::size_t got = 0;
      if (answer->is_object() && answer->contains("notes") && (*answer)["notes"].is_array())
        for (auto& n : (*answer)["notes"]) {
          notes.push_back(std::move(n));
          ++got;
        }
      if (got < page) break;
    }
    return notes;
  };
  auto v2 = read_all(api::ApiVersion::V2, "&details=invitation");
  if (v2) {
    // An empty list is no proof that the forum is missing, as it may live in generation 1, so it
    // falls through to the second read just as NotFound does. Other errors are returned at once,
    // so that a network or sign-in failure isn't mistaken for an old forum.
    if (!v2->empty()) return ForumNotes{std::move(*v2), api::ApiVersion::V2};
  } else if (v2.error().code != ApiErrorCode::NotFound) {
    return std::unexpected(std::move(v2.error()));
  }
  auto v1 = read_all(api::ApiVersion::V1, "");
  if (!v1) return std::unexpected(std::move(v1.error()));
  if (v1->empty())
    return std::unexpected(ApiError{ApiErrorCode::NotFound,
                                    "OpenReview has no discussion for this paper, or this account can't see it.", 404,
                                    std::nullopt});
  return ForumNotes{std::move(*v1), api::ApiVersion::V1};
}

Json venue_info(const std::filesystem::path& account_dir, std::string_view venue_id, bool v2, const VenueSettingsReader& reader) {
  namespace cache = openreview_cache;
  // Taken once, before the request: it decides whether the cached entry is current and also
  // becomes the new entry's timestamp, so the entry's age counts from before the fetch.
  const std::int64_t now = api::now_ms();
  const auto file = cache::venue_path(account_dir, venue_id);
  if (auto entry = cache::read_venue(file); entry && cache::venue_current(*entry, venue_id, now)) return entry->info;
  // Generation 1 venues get the defaults without a request, and nothing is stored for them.
  if (!v2) return reader.fallback(venue_id);
  // Read before the request goes out, so that the store receives the epoch under which the answer
  // was asked for and not the one at the time of writing.
  const std::uint64_t began = cache::cache_epoch();
  auto group = api::get_json("/groups?id=" + enc(venue_id), api::AuthMode::IfSignedIn, api::ApiVersion::V2);
  if (!group) {
    log::debug("paperloom_core::fetch::openreview_service", "openreview: venue group unavailable",
               {{"code", std::string(api::code_name(group.error().code))}});
    // The defaults are not cached here, so a passing failure doesn't stick: the next call asks for
    // the group again.
    return reader.fallback(venue_id);
  }
  Json info = reader.from_group(venue_id, *group);
  (void)cache::store_venue(file, cache::VenueEntry{info, now}, began);
  return info;
}

std::expected<ReplyOptionsView, ApiError> reply_options(const std::filesystem::path& account_dir, std::string_view forum_id,
                                                        const api::Session& session) {
  namespace orf = openreview_forum;
  ReplyOptionsView view;
  view.forum_id = std::string(forum_id);
  auto forum = fetch_forum_notes(forum_id);
  if (!forum) return std::unexpected(std::move(forum.error()));
  // A forum served by generation 1 is a success with no options, marked read-only, and not an
  // error.
  if (forum->version != api::ApiVersion::V2) {
    view.read_only = true;
    return view;
  }
  std::string venue;
  // Must run before the notes are moved out of forum->notes further down. If no note carries the
  // forum's own id, venue stays empty and the invitation query goes without "domain".
  for (const auto& n : forum->notes) {
    if (n.is_object() && n.contains("id") && n["id"].is_string() && n["id"].get_ref<const std::string&>() == forum_id) {
      venue = venue_id_of(n);
      break;
    }
  }
  // A venue that calls its rebuttals "Author_Response" or its comments
  // "Discussion" offers them as such, not as fixed names would guess.
  const orf::VenueInfo info =
      orf::venue_from_json(venue_settings(account_dir, venue, true)).value_or(orf::VenueInfo::fallback(venue));
  // Holds info by reference, so info has to outlive each use of classify, as it does within this
  // function.
  const inv::Classify classify = [&info](std::string_view invitation) { return orf::classify(invitation, info); };
  std::string path = "/invitations?replyForum=" + enc(forum_id) + "&type=note&details=repliedNotes,writable";
  if (!venue.empty()) path += "&domain=" + enc(venue);
  auto invitations = api::get_json(path, api::AuthMode::Required, api::ApiVersion::V2);
  if (!invitations) return std::unexpected(std::move(invitations.error()));
  std::vector<Json> notes;
  // The forum was read with trash=true, so deleted notes are among its notes. Those with a
  // non-null "ddate" are dropped before the options are worked out.
  for (auto& n : forum->notes)
    if (!(n.is_object() && n.contains("ddate") && !n["ddate"].is_null())) notes.push_back(std::move(n));
  auto options = inv::parse_reply_options(*invitations, forum_id, notes, classify, api::now_ms());
  const std::string& profile = session.profile_id;
  for (auto& option : options) {
    std::vector<inv::SignatureChoice> choices;
    for (const auto& c : option.signature_candidates) {
      // A prefix candidate stands for a family of groups, so it is expanded into the ones the site
      // lists for this signatory. "V/Paper3/Reviewer_.*" is asked for as "V/Paper3/Reviewer_", and
      // each returned id becomes a choice. A prefix starting with '~' means profiles, and there
      // the session's own profile is the one choice.
      if (c.is_prefix) {
        std::string_view rest = c.value;
        while (rest.ends_with(".*")) rest.remove_suffix(2);
        if (!rest.empty() && !c.value.starts_with('~')) {
          auto groups = api::get_json("/groups?prefix=" + enc(rest) + "&signatory=" + enc(profile), api::AuthMode::Required,
                                      api::ApiVersion::V2);
          if (!groups) return std::unexpected(std::move(groups.error()));
          if (groups->is_object() && groups->contains("groups") && (*groups)["groups"].is_array()) {
            for (const auto& g : (*groups)["groups"])
              if (g.is_object() && g.contains("id") && g["id"].is_string())
                choices.push_back({g["id"].get<std::string>(), signature_label(g["id"].get<std::string>()), true});
          }
        } else if (c.value.starts_with('~')) {
          choices.push_back({profile, session.name, false});
        }
        continue;
      }
      // An exact profile id needs no request: it is usable if it is the session's profile id or
      // one of its usernames, and skipped otherwise.
      if (c.value.starts_with('~')) {
        bool mine = c.value == profile ||
                    std::find(session.usernames.begin(), session.usernames.end(), c.value) != session.usernames.end();
        if (mine) choices.push_back({c.value, api::profile_display_name(c.value), false});
        continue;
      }
      auto group = api::get_json("/groups?id=" + enc(c.value) + "&signatory=" + enc(profile), api::AuthMode::Required,
                                 api::ApiVersion::V2);
      if (!group) {
        // Here Forbidden and NotFound mean that the account can't sign as this group, so just the
        // candidate is dropped. Other errors end the call, because a shortened list would look
        // like a real lack of permission.
        if (group.error().code == ApiErrorCode::Forbidden || group.error().code == ApiErrorCode::NotFound) continue;
        return std::unexpected(std::move(group.error()));
      }
      if (group->is_object() && group->contains("groups") && (*group)["groups"].is_array() && !(*group)["groups"].empty())
        choices.push_back({c.value, signature_label(c.value), true});
    }
    choices.erase(std::unique(choices.begin(), choices.end(), [](const auto& a, const auto& b) { return a.value == b.value; }),
                  choices.end());
    // Lower ranks come first: 0 for an anonymous "/Authors" group, 1 for other anonymous groups, 3
    // for a profile such as "~A_B1". The stable sort keeps the site's order among equals.
    auto rank = [](const inv::SignatureChoice& s) {
      return (s.anonymous ? 0 : 2) + (s.value.ends_with("/Authors") ? 0 : 1);
    };
    std::stable_sort(choices.begin(), choices.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    // A form that the account can't sign is left out of the view altogether.
    if (choices.empty()) continue;
    view.options.push_back({std::move(option), std::move(choices)});
  }
  return view;
}

Json venue_settings(const std::filesystem::path& account_dir, std::string_view venue_id, bool v2) {
  namespace forum = openreview_forum;
  VenueSettingsReader reader{
      [](std::string_view id, const Json& answer) { return forum::to_json(forum::VenueInfo::from_group(id, answer)); },
      [](std::string_view id) { return forum::to_json(forum::VenueInfo::fallback(id)); }};
  return venue_info(account_dir, venue_id, v2, reader);
}

std::expected<Json, ApiError> refresh_forum(const std::filesystem::path& account_dir, std::string_view forum_id) {
  namespace forum = openreview_forum;
  // Taken before the forum is fetched and passed to record at the end, so it covers the whole span
  // of the refresh.
  const std::uint64_t began = openreview_cache::cache_epoch();
  auto fetched = fetch_forum_notes(forum_id);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const bool v2 = fetched->version == api::ApiVersion::V2;
  // Points into fetched->notes, so venue_id must be derived from it before the notes are moved
  // into body.
  const Json* submission = nullptr;
  for (const auto& n : fetched->notes)
    if (n.is_object() && n.contains("id") && n["id"].is_string() && n["id"].get_ref<const std::string&>() == forum_id) {
      submission = &n;
      break;
    }
  // Without a note bearing the forum's id, the first note still serves to find the venue. Whether
  // the forum has a submission is left to parse_forum.
  if (!submission && !fetched->notes.empty()) submission = &fetched->notes.front();
  const std::string venue_id = submission ? forum::venue_id_of(*submission).value_or("") : std::string();
  Json settings = venue_settings(account_dir, venue_id, v2);
  auto venue = forum::venue_from_json(settings);
  Json body = Json::object();
  body["notes"] = Json(std::move(fetched->notes));
  auto view = forum::parse_forum(body, forum_id, v2, venue ? std::move(*venue) : forum::VenueInfo::fallback(venue_id));
  // The site's answer is let go on a thread of its own while the view is recorded.
  std::jthread let_go([notes = std::move(body)]() mutable { notes = Json(); });
  if (!view)
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "OpenReview sent the discussion without its submission.", 0,
                                    std::nullopt});
  // The result is built before let_go is destroyed. A jthread joins on destruction, so the release
  // overlaps the recording, yet the function doesn't return until both are done.
  return openreview_cache::record(account_dir, forum::to_json(*view), api::now_ms(), began);
}

std::optional<std::string> find_landed(const inv::PostReplyArgs& args, std::int64_t since) {
  auto fetched = fetch_forum_notes(args.forum_id);
  // A failed fetch gives the same empty result as a note that wasn't found, so nullopt doesn't
  // prove that the post failed.
  if (!fetched) return std::nullopt;
  auto time_of = [](const Json& v) -> std::optional<std::int64_t> {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
  };
  for (const auto& n : fetched->notes) {
    if (!n.is_object() || !n.contains("id") || !n["id"].is_string()) continue;
    const std::string& id = n["id"].get_ref<const std::string&>();
    // For an edit the note existed before, so its id alone proves nothing: "tmdate" must have
    // reached `since`. With since 5000, a tmdate of 5000 counts and 4999 doesn't.
    if (args.note_id) {
      if (id != *args.note_id || !n.contains("tmdate")) continue;
      if (auto t = time_of(n["tmdate"]); t && *t >= since) return id;
      continue;
    }
    // A new note has no known id, so it is recognised by its invitation, its parent, its first
    // signature and its creation time together. The time keeps an earlier, otherwise equal reply
    // by the same signer from being taken for this one.
    auto invitations = inv::note_invitations(n);
    if (std::find(invitations.begin(), invitations.end(), args.invitation) == invitations.end()) continue;
    if (!n.contains("replyto") || !n["replyto"].is_string() || n["replyto"].get_ref<const std::string&>() != args.replyto)
      continue;
    const Json* sigs = n.contains("signatures") ? &n["signatures"] : nullptr;
    if (!sigs || !sigs->is_array() || sigs->empty() || !(*sigs)[0].is_string() ||
        (*sigs)[0].get_ref<const std::string&>() != args.signature)
      continue;
    std::optional<std::int64_t> created;
    // "cdate" is consulted just when "tcdate" is absent. A note with no integer time is not
    // accepted.
    if (n.contains("tcdate")) created = time_of(n["tcdate"]);
    else if (n.contains("cdate")) created = time_of(n["cdate"]);
    if (created && *created >= since) return id;
  }
  return std::nullopt;
}

Json to_json(const ReplyOptionsView& view) {
  Json options = Json::array();
  for (const auto& o : view.options) {
    Json sigs = Json::array();
    for (const auto& s : o.signatures) sigs.push_back(inv::to_json(s));
    options.push_back(Json{{"option", inv::to_json(o.option)}, {"signatures", std::move(sigs)}});
  }
  return Json{{"forumId", view.forum_id}, {"options", std::move(options)}, {"readOnly", view.read_only}};
}

}  // namespace paperloom_core::fetch::openreview_service
