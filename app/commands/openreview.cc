// openreview_cached_forum, openreview_cached_digests, openreview_mark_seen,
// openreview_refresh_forum, openreview_list_submissions, openreview_reply_options,
// openreview_post_reply: the account's forums (app/openreview/forums.h);
// openreview_import and paper_attach_openreview: a submission brought into a
// library (a new paper, or attached to one).
//
// Forum commands fail with the ApiError's JSON form as their error text, so the
// page reads its code, message and Retry-After; the cache commands never fail
// (nothing cached is null or an empty list); import and attach answer every
// outcome in their result record.
#include "app/openreview/forums.h"

#include "app/commands/args.h"
#include "app/commands/command.h"
#include "core/fetch/arxiv.h"  // the import result's record
#include "core/fetch/openreview.h"
#include "core/fetch/paper_folder.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::openreview {

namespace inv = paperloom_core::fetch::openreview_invitations;
namespace core_or = paperloom_core::fetch::openreview;

// One argument shape serves the four commands that work on a single forum: the cached read,
// marking it seen, the refresh and the reply options.
struct ForumArgs {
  std::string forum_id;
};
// parent_dir is the folder exactly as the caller sent it. cmd_import has it confined to a library
// first and passes on the confined path, not this string.
struct ImportArgs {
  std::string url_or_id;
  std::string parent_dir;
};
struct AttachArgs {
  std::string root_path;
  std::string paper_id;
  std::string url_or_id;
};

}  // namespace paperloom_lib::commands::openreview

// The quoted keys are what callers send, so renaming a member is a local change while renaming a
// key breaks them. T stands for the type named first in each record.
PL_ARGS_RECORD(paperloom_lib::commands::openreview::ForumArgs, field("forumId", &T::forum_id));
PL_ARGS_RECORD(paperloom_lib::commands::openreview::ImportArgs, field("urlOrId", &T::url_or_id),
               field("parentDir", &T::parent_dir));
PL_ARGS_RECORD(paperloom_lib::commands::openreview::AttachArgs, field("rootPath", &T::root_path),
               field("paperId", &T::paper_id), field("urlOrId", &T::url_or_id));
PL_ANSWER_RECORD(paperloom_core::fetch::openreview::AttachOpenReviewResult, field("ok", &T::ok),
                 field("openreviewId", &T::openreview_id), field("downloadedPdf", &T::downloaded_pdf),
                 field("metadataPath", &T::metadata_path), field("error", &T::error), field("code", &T::code));

namespace paperloom_lib::commands::openreview {
namespace {

// Folds a network call's two outcomes into a command answer. A success hands its JSON over as it
// is; a failure becomes text that is itself JSON, so a rate limit reaches the page as a string
// like {"code":"rate-limited",...,"status":429,"retryAfterSecs":12}, to be parsed again there.
Result<OpenJson> answer(std::expected<Json, api::ApiError> r) {
  if (!r) return std::unexpected(Error::msg(api::api_error_to_json(r.error()).dump()));
  return OpenJson{std::move(*r)};
}

// The cache reads and mark_seen give plain JSON with no ApiError to translate, so they are wrapped
// directly and do not pass through answer().
Result<OpenJson> cmd_cached_forum(CommandContext& ctx, const ForumArgs& args) {
  return OpenJson{cached_forum(ctx.paths.config_dir, args.forum_id)};
}

Result<OpenJson> cmd_cached_digests(CommandContext& ctx, const NoArgs&) {
  return OpenJson{cached_digests(ctx.paths.config_dir)};
}

Result<OpenJson> cmd_mark_seen(CommandContext& ctx, const ForumArgs& args) {
  return OpenJson{mark_seen(ctx.paths.config_dir, args.forum_id)};
}

Result<OpenJson> cmd_refresh_forum(CommandContext& ctx, const ForumArgs& args) {
  return answer(refresh_forum(ctx.paths.config_dir, args.forum_id));
}

Result<OpenJson> cmd_list_submissions(CommandContext& ctx, const NoArgs&) {
  return answer(list_submissions(ctx.paths.config_dir));
}

Result<OpenJson> cmd_reply_options(CommandContext& ctx, const ForumArgs& args) {
  return answer(reply_options(ctx.paths.config_dir, args.forum_id));
}

// PostReplyArgs from the call's "args": an object, or an array of the nine
// values in order. Any other shape is an argument error, before anything runs.
Result<inv::PostReplyArgs> read_post_args(const Json& payload) {
  constexpr std::string_view kCommand = "openreview_post_reply";
  // The const operator[] must not be given a key that is absent, so contains() comes first. The
  // pointer refers into payload and owns nothing.
  const Json* raw = payload.is_object() && payload.contains("args") ? &payload["args"] : nullptr;
  if (!raw) return std::unexpected(missing_arg(kCommand, "args"));
  // The order is a contract with callers that send an array: element 0 is read as forumId, element
  // 1 as invitation, and so on to element 8, noteId. Swapping two entries here would put their
  // values in the wrong fields, and where both are text no check below would notice.
  static constexpr std::string_view keys[] = {"forumId", "invitation", "replyto", "signature", "readers",
                                              "title",   "body",       "extra",   "noteId"};
  // Both shapes are brought into one object, so each check below is written once. It is a copy;
  // payload stays as it was.
  Json obj = Json::object();
  if (raw->is_array()) {
    // The count is exact, so an array has to carry null for an absent title or noteId, whereas an
    // object may leave those keys out. It also keeps the indexing below within bounds.
    if (raw->size() != 9) return std::unexpected(bad_arg(kCommand, "args", "expected 9 values"));
    for (std::size_t i = 0; i < 9; ++i) obj[std::string(keys[i])] = (*raw)[i];
  } else if (raw->is_object()) {
    obj = *raw;
  } else {
    return std::unexpected(bad_arg(kCommand, "args", "expected an object"));
  }
  inv::PostReplyArgs a;
  // Reads a required text. The contains() test has to precede obj[key], since on a non-const
  // object that operator would insert a null for a missing key. A null value is reported as not
  // text, and an empty string is accepted.
  auto text = [&](std::string_view key, std::string& out) -> Status {
    if (!obj.contains(key)) return std::unexpected(bad_arg(kCommand, "args", "missing field `" + std::string(key) + "`"));
    if (!obj[key].is_string()) return std::unexpected(bad_arg(kCommand, "args", "`" + std::string(key) + "` is not text"));
    out = obj[key].get<std::string>();
    return {};
  };
  // A missing key and an explicit null both leave the optional empty. An empty string is a value
  // and is kept as one.
  auto optional_text = [&](std::string_view key, std::optional<std::string>& out) -> Status {
    if (!obj.contains(key) || obj[key].is_null()) return {};
    if (!obj[key].is_string()) return std::unexpected(bad_arg(kCommand, "args", "`" + std::string(key) + "` is not text"));
    out = obj[key].get<std::string>();
    return {};
  };
  // PL_TRY leaves at the first failure, so when several fields are wrong the error names the
  // earliest in this sequence.
  PL_TRY(text("forumId", a.forum_id));
  PL_TRY(text("invitation", a.invitation));
  PL_TRY(text("replyto", a.replyto));
  PL_TRY(text("signature", a.signature));
  // A readers value of the wrong type gets the same message as a missing one. An empty array
  // passes this check, and the loop keeps the order and any duplicates.
  if (!obj.contains("readers") || !obj["readers"].is_array())
    return std::unexpected(bad_arg(kCommand, "args", "missing field `readers`"));
  for (const auto& r : obj["readers"]) {
    if (!r.is_string()) return std::unexpected(bad_arg(kCommand, "args", "`readers` holds a value that is not text"));
    a.readers.push_back(r.get<std::string>());
  }
  PL_TRY(optional_text("title", a.title));
  PL_TRY(text("body", a.body));
  // extra has to be sent even when there is nothing to add: {} is accepted, null is refused.
  if (!obj.contains("extra") || !obj["extra"].is_object())
    return std::unexpected(bad_arg(kCommand, "args", "missing field `extra`"));
  for (auto it = obj["extra"].begin(); it != obj["extra"].end(); ++it) {
    // Values are not converted: {"rating": 5} is refused and {"rating": "5"} is taken.
    if (!it.value().is_string()) return std::unexpected(bad_arg(kCommand, "args", "`extra` holds a value that is not text"));
    a.extra[it.key()] = it.value().get<std::string>();
  }
  PL_TRY(optional_text("noteId", a.note_id));
  return a;
}

// Takes the raw payload because a fixed argument record could not describe both shapes of "args".
// A reading error is returned as it is, without going through answer(), so its text is an argument
// error and not an ApiError in JSON form.
Result<OpenJson> cmd_post_reply(CommandContext& ctx, const Json& payload) {
  auto read = read_post_args(payload);
  if (!read) return std::unexpected(std::move(read.error()));
  return answer(post_reply(ctx.paths.config_dir, *read));
}

Result<core_or::OpenReviewImportResult> cmd_import(CommandContext&, const ImportArgs& args) {
  // The new paper goes inside a library, never beside one or into its data folder.
  auto parent = paperloom_core::fetch::paper_folder::confine_to_library(args.parent_dir);
  // A refused folder is answered as a failed import result, not as a command error, so the page
  // finds this outcome in the same record as the others.
  if (!parent) return paperloom_core::fetch::paper_folder::failure(parent.error().display(), "parse-error");
  return core_or::import(args.url_or_id, *parent);
}

Result<core_or::AttachOpenReviewResult> cmd_attach(CommandContext&, const InArgs<AttachArgs>& call) {
  return core_or::attach(call.args.root_path, call.args.paper_id, call.args.url_or_id);
}

}  // namespace

std::span<const CommandSpec> table() {
  // The array is static because the returned span only points at it. Every entry uses
  // blocking_command, which is why the handlers above call the network and the disk directly; a
  // handler registered with plain command would have to move to the pool itself.
  static const CommandSpec t[] = {
      {"openreview_cached_forum", Mode::Async, blocking_command<&cmd_cached_forum>},
      {"openreview_cached_digests", Mode::Async, blocking_command<&cmd_cached_digests>},
      {"openreview_mark_seen", Mode::Async, blocking_command<&cmd_mark_seen>},
      {"openreview_refresh_forum", Mode::Async, blocking_command<&cmd_refresh_forum>},
      {"openreview_list_submissions", Mode::Async, blocking_command<&cmd_list_submissions>},
      {"openreview_reply_options", Mode::Async, blocking_command<&cmd_reply_options>},
      {"openreview_post_reply", Mode::Async, blocking_command<&cmd_post_reply>},
      {"openreview_import", Mode::Async, blocking_command<&cmd_import>},
      {"paper_attach_openreview", Mode::Async, blocking_command<&cmd_attach>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::openreview
