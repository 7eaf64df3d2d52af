// The front end's commands over a library root's git synchronisation (see
// app/universe/git_autocommit/), and the wiring that starts a root's loop when
// a window subscribes to its workspace and keeps it in step with its settings.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/ipc/events.h"
#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/git_autocommit/merge.h"
#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "app/universe/repo_clones.h"
#include "app/universe/sync_status.h"
#include "app/workspace/state.h"
#include "core/log.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::universe_git {

struct DetectArgs {
  std::string rootPath;
};
struct SetRemoteArgs {
  std::string rootPath;
  std::string name;
  std::string url;
};
struct SyncStatusArgs {
  std::string rootPath;
  std::vector<std::string> peerHeads;
};
struct ResetPreviewArgs {
  std::string rootPath;
  std::string upstream;
};
struct ResetToRemoteArgs {
  std::string rootPath;
  std::string upstream;
  std::optional<std::string> head;
};

}  // namespace paperloom_lib::commands::universe_git

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::universe_git::DetectArgs> {
  using T = paperloom_lib::commands::universe_git::DetectArgs;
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
namespace log = paperloom_core::log;
using paperloom_core::universe_settings::UniverseSettings;

constexpr std::string_view kTarget = "paperloom_lib::universe::git_autocommit";

Error fail(std::string text) { return Error::msg(std::move(text)); }

void flush_workspace(const std::string& root) {
  if (auto h = workspace::state::try_handle_for_root(root)) (void)h->flush();
}
void reload_workspace(const std::string& root) {
  if (auto h = workspace::state::try_handle_for_root(root)) (void)h->reload();
}

Result<std::nullptr_t> universe_git_autocommit_boot(CommandContext& ctx, const InArgs<DetectArgs>& call) {
  ga::boot(ctx.events, call.args.rootPath);
  return nullptr;
}

Result<std::nullptr_t> universe_git_autocommit_now(CommandContext& ctx, const InArgs<DetectArgs>& call) {
  const auto settings = UniverseSettings::load(call.args.rootPath).git_autocommit;
  if (!settings.enabled) return std::unexpected(fail("autocommit is disabled"));
  const bool had_loop = ga::has_loop(call.args.rootPath);
  ga::clear_error_memos(call.args.rootPath);
  const auto report = ga::run_once(ctx.events, call.args.rootPath, settings);
  // A sync that committed nothing it had to commit never answers success: the
  // answer is the waiting state with its reason.
  if (report.commit_error) return std::unexpected(fail(*report.commit_error));
  // Without a loop there is no memo to show the failure later: answer it.
  if (!had_loop) {
    if (report.pull_error) return std::unexpected(fail(*report.pull_error));
    if (report.push_error) return std::unexpected(fail(*report.push_error));
  }
  return nullptr;
}

Result<ga::UniverseGitInfo> universe_git_detect(CommandContext&, const InArgs<DetectArgs>& call) {
  return ga::detect(call.args.rootPath);
}

Result<ga::UniverseGitInfo> universe_git_set_remote(CommandContext&, const InArgs<SetRemoteArgs>& call) {
  auto valid = paperloom_lib::universe::validate_remote(call.args.name, call.args.url);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const auto& [name, url] = *valid;
  const std::string& root = call.args.rootPath;
  if (!ga::is_git_toplevel(root)) return std::unexpected(fail("Not a git repository."));
  auto get = ga::run_git_limited(root, {"remote", "get-url", name}, std::chrono::milliseconds(5000));
  const bool exists = get && get->code == 0;
  auto set = ga::run_git_limited(root, {"remote", exists ? "set-url" : "add", name, url}, std::chrono::milliseconds(5000));
  if (!set) return std::unexpected(std::move(set.error()));
  if (set->code != 0) return std::unexpected(fail(ga::trimmed(set->err)));
  (void)ga::run_git_limited(root, {"config", "--unset-all", "remote." + name + ".pushurl"}, std::chrono::milliseconds(5000));
  return ga::detect(root);
}

Result<std::optional<paperloom_lib::universe::sync_status::MergePreview>> universe_git_merge_preview(
    CommandContext&, const InArgs<DetectArgs>& call) {
  auto p = ga::merge_preview(call.args.rootPath);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::move(*p);
}

using MergeResolvedPayload =
    paperloom_core::json::ReadByHand<paperloom_lib::universe::sync_status::MergeResolvedArgsShape>;

Result<bool> universe_git_merge_resolved(CommandContext& ctx, const InArgs<MergeResolvedPayload>& call) {
  auto a = paperloom_lib::universe::sync_status::read_merge_resolved_args(call.args.value);
  if (!a) return std::unexpected(bad_arg(ctx.command, "args", a.error().display()));
  const std::string& root = a->root_path;
  ga::Settled settled;
  {
    const auto lock = ga::run_lock_for(root);
    std::lock_guard held(*lock);
    if (!ga::is_git_toplevel(root)) return std::unexpected(fail("Not a git repository."));
    flush_workspace(root);
    auto s = ga::settle_merge(root, *a);
    if (!s) return std::unexpected(std::move(s.error()));
    settled = std::move(*s);
    if (!settled.busy) {
      std::string before = ga::trimmed(a->head);
      for (auto& c : before) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      paperloom_lib::universe::repo_clones::follow_pull(root, before);
      reload_workspace(root);
    }
  }
  if (settled.busy) {
    // The merge waits under its reference; sync stays paused while the conflict remains.
    log::info(kTarget, "autocommit: kept a settled merge until the folder's edits are committed",
              {{"root", root}, {"ref", settled.kept_as.value_or("")}});
    return false;
  }
  ga::clear_last_conflict(root);
  ga::clear_last_pull_error(root);
  log::info(kTarget, "autocommit: settled a conflicting merge",
            {{"root", root}, {"resolutions", std::to_string(a->resolutions.size())}});
  ga::emit_pulled(ctx.events, root);
  ga::wake_loop(root);
  return true;
}

Result<paperloom_lib::universe::sync_status::GitSyncStatus> universe_git_sync_status(CommandContext&,
                                                                                  const InArgs<SyncStatusArgs>& call) {
  return ga::sync_status_of(call.args.rootPath, call.args.peerHeads);
}

Result<ga::ResetPreview> universe_git_reset_preview(CommandContext&, const InArgs<ResetPreviewArgs>& call) {
  auto p = ga::reset_preview(call.args.rootPath, call.args.upstream);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::move(*p);
}

Result<std::nullptr_t> universe_git_reset_to_remote(CommandContext& ctx, const InArgs<ResetToRemoteArgs>& call) {
  const std::string& root = call.args.rootPath;
  const auto settings = UniverseSettings::load(root).git_autocommit;
  std::optional<std::string> backup;
  {
    const auto lock = ga::run_lock_for(root);
    std::lock_guard held(*lock);
    if (!ga::is_git_toplevel(root)) return std::unexpected(fail("Not a git repository."));
    flush_workspace(root);
    const auto old = paperloom_lib::universe::repo_clones::head(root);
    if (!call.args.head || (old && *old == *call.args.head)) {
      auto c = ga::commit_pending(root, settings);
      if (!c) return std::unexpected(fail("Nothing was reset. " + c.error().display()));
      auto r = ga::reset_to_upstream(root, call.args.upstream);
      if (!r) return std::unexpected(std::move(r.error()));
      backup = *r;
      if (backup) paperloom_lib::universe::repo_clones::follow_pull(root, old);
    }
  }
  ga::clear_last_conflict(root);
  if (!backup) {
    if (settings.enabled) (void)ga::run_once(ctx.events, root, settings);
    return nullptr;
  }
  ga::clear_last_pull_error(root);
  ga::clear_last_commit_error(root);
  log::warn(kTarget, "autocommit: hard-reset to upstream (user confirmed)", {{"root", root}, {"backup", *backup}});
  reload_workspace(root);
  ga::emit_hard_reset(ctx.events, root, backup);
  return nullptr;
}

// A window that subscribes to a root's workspace starts the root's README
// upkeep and then its git loop; settings saves and closes reach the loop too.
const bool kWired = [] {
  workspace::state::set_subscribe_boot([](shell::ShellHost* host, const std::string& root) {
    paperloom_lib::universe::readme_index::boot(root);
    auto sink = host ? events::make_app_events(host) : paperloom_core::events::null_sink();
    if (host) ga::set_default_sink(sink);
    ga::boot(sink, root);
  });
  paperloom_lib::universe::neighbours::set_reconcile(
      [](const std::string& root, const ga::Settings& s) { ga::reconcile(ga::default_sink(), root, s); });
  paperloom_lib::universe::neighbours::set_stop_git_loop([](const std::string& root) { ga::stop_for_root(root); });
  // Close flushes the workspace through workspace::state::flush_if_running, wired beside it.
  return true;
}();

}  // namespace

std::span<const CommandSpec> table() {
  (void)kWired;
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
