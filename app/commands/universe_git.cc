// The front end's commands over a library root's git synchronisation (see
// app/universe/git_autocommit/); the wiring that starts a root's loop when a
// window subscribes to its workspace is app/universe/wiring.h.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/universe/git_autocommit/merge.h"
#include "app/universe/git_autocommit/requests.h"
#include "app/universe/sync_status.h"
#include "app/universe/wiring.h"

namespace paperloom_lib::commands::universe_git {

// Shared by four commands: detect, boot, sync now and merge preview. A field added here becomes an
// argument of all four.
struct DetectArgs {
  std::string rootPath;
};
struct SetRemoteArgs {
  std::string rootPath;
  std::string name;
  std::string url;
};
// peerHeads is read with opt_field: a page that knows of no peers may leave it out, and the
// command then sees an empty list.
struct SyncStatusArgs {
  std::string rootPath;
  std::vector<std::string> peerHeads;
};
struct ResetPreviewArgs {
  std::string rootPath;
  std::string upstream;
};
// head may be left out, being a std::optional; reset_to_remote then receives nullopt and not an
// empty string.
struct ResetToRemoteArgs {
  std::string rootPath;
  std::string upstream;
  std::optional<std::string> head;
};

}  // namespace paperloom_lib::commands::universe_git

namespace paperloom_core::json {
// These specialisations must come before the commands below, whose InArgs parameters are read
// through them.
template <>
struct Record<paperloom_lib::commands::universe_git::DetectArgs> {
  using T = paperloom_lib::commands::universe_git::DetectArgs;
  // The record names carry the prefix "UniverseGit", which the structs leave to their namespace;
  // they are separate strings and do not follow a rename.
  static constexpr std::string_view name = "UniverseGitDetectArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::rootPath));
};
template <>
struct Record<paperloom_lib::commands::universe_git::SetRemoteArgs> {
  using T = paperloom_lib::commands::universe_git::SetRemoteArgs;
  static constexpr std::string_view name = "UniverseGitSetRemoteArgs";
  static constexpr auto fields =
      std::make_tuple(field("rootPath", &T::rootPath), field("name", &T::name), field("url", &T::url));
};
template <>
struct Record<paperloom_lib::commands::universe_git::SyncStatusArgs> {
  using T = paperloom_lib::commands::universe_git::SyncStatusArgs;
  static constexpr std::string_view name = "UniverseGitSyncStatusArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::rootPath), opt_field("peerHeads", &T::peerHeads));
};
template <>
struct Record<paperloom_lib::commands::universe_git::ResetPreviewArgs> {
  using T = paperloom_lib::commands::universe_git::ResetPreviewArgs;
  static constexpr std::string_view name = "UniverseGitResetPreviewArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::rootPath), field("upstream", &T::upstream));
};
template <>
struct Record<paperloom_lib::commands::universe_git::ResetToRemoteArgs> {
  using T = paperloom_lib::commands::universe_git::ResetToRemoteArgs;
  static constexpr std::string_view name = "UniverseGitResetToRemoteArgs";
  static constexpr auto fields =
      std::make_tuple(field("rootPath", &T::rootPath), field("upstream", &T::upstream), field("head", &T::head));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::universe_git {

namespace {

namespace ga = paperloom_lib::universe::git_autocommit;
namespace sync_status = paperloom_lib::universe::sync_status;

// Nothing from boot is reported: the page gets null as soon as the call returns, so a null here
// does not say that a synchronisation has succeeded.
Result<std::nullptr_t> universe_git_autocommit_boot(CommandContext& ctx, const InArgs<DetectArgs>& call) {
  ga::boot(ctx.events, call.args.rootPath);
  return nullptr;
}

Result<std::nullptr_t> universe_git_autocommit_now(CommandContext& ctx, const InArgs<DetectArgs>& call) {
  // Unlike boot, a failed synchronisation ends the command with its error.
  PL_TRY(ga::sync_now(ctx.events, call.args.rootPath));
  return nullptr;
}

Result<ga::UniverseGitInfo> universe_git_detect(CommandContext&, const InArgs<DetectArgs>& call) {
  return ga::detect(call.args.rootPath);
}

// Answers with the same kind of information as detect, so the page can show the repository after
// the change without a second call.
Result<ga::UniverseGitInfo> universe_git_set_remote(CommandContext&, const InArgs<SetRemoteArgs>& call) {
  return ga::set_remote(call.args.rootPath, call.args.name, call.args.url);
}

// An absent preview is a normal answer, sent as null; errors travel separately in the Result.
Result<std::optional<sync_status::MergePreview>> universe_git_merge_preview(CommandContext&,
                                                                            const InArgs<DetectArgs>& call) {
  return ga::merge_preview(call.args.rootPath);
}

using MergeResolvedPayload = paperloom_core::json::ReadByHand<sync_status::MergeResolvedArgsShape>;

// This payload is not read by a field table. ReadByHand keeps the JSON value, and
// read_merge_resolved_args takes it apart here, before anything touches the repository.
Result<bool> universe_git_merge_resolved(CommandContext& ctx, const InArgs<MergeResolvedPayload>& call) {
  auto a = sync_status::read_merge_resolved_args(call.args.value);
  // Wrapped with bad_arg under the name "args", so a malformed payload is reported as an argument
  // error of this command, in the way that the tables report theirs.
  if (!a) return std::unexpected(bad_arg(ctx.command, "args", a.error().display()));
  return ga::settle_resolved_merge(ctx.events, *a);
}

Result<sync_status::GitSyncStatus> universe_git_sync_status(CommandContext&, const InArgs<SyncStatusArgs>& call) {
  // The peer heads come from the page with each call; this command keeps none of them between
  // calls.
  return ga::sync_status_of(call.args.rootPath, call.args.peerHeads);
}

// Takes the same root and upstream as the reset itself but no event sink and no head.
Result<ga::ResetPreview> universe_git_reset_preview(CommandContext&, const InArgs<ResetPreviewArgs>& call) {
  return ga::reset_preview(call.args.rootPath, call.args.upstream);
}

Result<std::nullptr_t> universe_git_reset_to_remote(CommandContext& ctx, const InArgs<ResetToRemoteArgs>& call) {
  // head is passed on as the page gave it, present or not; no check is made at this level. Null is
  // answered only if the reset went through.
  PL_TRY(ga::reset_to_remote(ctx.events, call.args.rootPath, call.args.upstream, call.args.head));
  return nullptr;
}

}  // namespace

// Asking for the table also calls wired(), which ties the start of a root's loop to the
// registering of these commands. The call stands outside the static array, so it is repeated each
// time the table is asked for and must bear that.
std::span<const CommandSpec> table() {
  (void)paperloom_lib::universe::wired();
  // boot alone is a plain command. The other eight go through blocking_command, since they wait
  // for the result of work on the repository.
  static const CommandSpec t[] = {
      {"universe_git_autocommit_boot", Mode::Async, command<&universe_git_autocommit_boot>},
      {"universe_git_autocommit_now", Mode::Async, blocking_command<&universe_git_autocommit_now>},
      {"universe_git_detect", Mode::Async, blocking_command<&universe_git_detect>},
      {"universe_git_merge_preview", Mode::Async, blocking_command<&universe_git_merge_preview>},
      {"universe_git_merge_resolved", Mode::Async, blocking_command<&universe_git_merge_resolved>},
      {"universe_git_reset_preview", Mode::Async, blocking_command<&universe_git_reset_preview>},
      {"universe_git_reset_to_remote", Mode::Async, blocking_command<&universe_git_reset_to_remote>},
      {"universe_git_set_remote", Mode::Async, blocking_command<&universe_git_set_remote>},
      {"universe_git_sync_status", Mode::Async, blocking_command<&universe_git_sync_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::universe_git
