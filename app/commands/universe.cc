// The front end's commands over a library root as a folder: its lock, its
// settings, closing it and measuring it (see app/universe/).
#include <sys/stat.h>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/keychain/secret_store.h"
#include "app/universe/disk_usage.h"
#include "app/process/config.h"
#include "app/universe/close.h"
#include "app/universe/lock.h"
#include "app/universe/settings.h"
#include "app/universe/stats.h"

namespace paperloom_lib::commands::universe {

namespace us = paperloom_core::universe_settings;

struct RootArgs {
  std::string rootPath;
};
struct SettingsSetArgs {
  std::string rootPath;
  us::UniverseSettings settings;
};

}  // namespace paperloom_lib::commands::universe

namespace paperloom_core::json {
// An explicit specialisation has to be declared before the first use that would instantiate it, so
// the records stand between the structs and the commands that read them through InArgs.
template <>
struct Record<paperloom_lib::commands::universe::RootArgs> {
  using T = paperloom_lib::commands::universe::RootArgs;
  static constexpr std::string_view name = "RootArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::rootPath));
};
template <>
struct Record<paperloom_lib::commands::universe::SettingsSetArgs> {
  using T = paperloom_lib::commands::universe::SettingsSetArgs;
  // The record's name is not the struct's: it carries a "Universe" prefix that SettingsSetArgs
  // lacks. Renaming the struct does not change it.
  static constexpr std::string_view name = "UniverseSettingsSetArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::rootPath), field("settings", &T::settings));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::universe {

namespace {

namespace lock = paperloom_lib::universe::lock;

// field() is used for force below, so the page must send it; the false here does not make it
// optional.
struct UniverseLockAcquireArgs {
  std::string root;
  bool force = false;
};

Result<lock::LockAcquireResult> universe_lock_acquire(CommandContext& ctx, const UniverseLockAcquireArgs& args) {
  // Without a configuration the lock is acquired with an empty version string, not refused.
  lock::AcquireEnv env{ctx.config != nullptr ? ctx.config->version : std::string(), ctx.events};
  return lock::acquire_for_opening(args.root, args.force, env);
}

struct UniverseLockReleaseArgs {
  std::string root;
};

Result<std::nullptr_t> universe_lock_release(CommandContext&, const UniverseLockReleaseArgs& args) {
  lock::release(args.root);
  return nullptr;
}

// The keychain item of a Zotero user's web API key, written on the blocking pool.
Status store_zotero_key(const std::string& user_id, const std::string& key) {
  // The user id passes through trim_key before it joins the prefix, so any other code that looks
  // this item up must build the account name the same way. The key itself is stored as given.
  std::string account = std::string(secret_store::kZoteroApiKeyPrefix) + secret_store::trim_key(user_id);
  // The lambda captures by reference, which holds because the call waits for the Status it
  // returns.
  return on_blocking_pool([&]() -> Status { return secret_store::store::set(account, key); });
}

// The keychain writer is handed over as a function, for reading as well as for setting, so the
// settings code can store a key without knowing the keychain.
Result<us::UniverseSettings> universe_settings_get(CommandContext&, const InArgs<RootArgs>& call) {
  return paperloom_lib::universe::settings::get_for_page(call.args.rootPath, &store_zotero_key);
}

Result<std::nullptr_t> universe_settings_set(CommandContext&, const InArgs<SettingsSetArgs>& call) {
  // PL_TRY returns the error to the page at once; null is answered only when the settings were
  // taken.
  PL_TRY(paperloom_lib::universe::settings::set_from_page(call.args.rootPath, call.args.settings, &store_zotero_key));
  return nullptr;
}

struct UniverseCloseArgs {
  std::string root;
};

// Closes the root for the calling window, named by its label. The outcome of close_root is
// dropped, so the page gets null whatever it was.
Result<std::nullptr_t> universe_close(CommandContext& ctx, const UniverseCloseArgs& args) {
  (void)paperloom_lib::universe::close::close_root(ctx.window_label, args.root);
  return nullptr;
}

Result<paperloom_lib::universe::stats::UniverseStats> universe_stats_get(CommandContext&, const InArgs<RootArgs>& call) {
  // An error here is the pool's, when the walk could not be run to its end, hence the "join" text.
  // What the walk itself found is the value.
  auto r = paperloom_core::runtime::run_blocking([&] { return paperloom_lib::universe::stats::walk_size(call.args.rootPath); });
  if (!r) return std::unexpected(Error::msg("universe stats walk join: " + r.error().display()));
  return *r;
}

struct UniverseDiskUsageArgs {
  std::string root;
};

// Two results are nested: the outer one tells whether the pool ran the work, the inner one whether
// the folder could be measured. Returning *r passes on the inner one, so "not a folder" reaches
// the page as it stands.
Result<system_profile::DiskUsage> universe_disk_usage(CommandContext&, const UniverseDiskUsageArgs& args) {
  auto r = paperloom_core::runtime::run_blocking([&]() -> Result<system_profile::DiskUsage> {
    struct stat st{};
    // stat follows symbolic links, so a link to a folder is accepted. A path that does not exist
    // and a path to a file give the same answer.
    if (::stat(args.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(Error::msg("not a folder"));
    return system_profile::disk_usage(args.root, 1000000, std::chrono::seconds(30));
  });
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return std::move(*r);
}

}  // namespace

}  // namespace paperloom_lib::commands::universe

// These commands take their arguments at the top level of the call, not under "args", and the
// page's "rootPath" fills the member root. The records can stand after the handlers because
// command<> first needs them in table() below.
PL_ARGS_RECORD(paperloom_lib::commands::universe::UniverseLockAcquireArgs, field("rootPath", &T::root), field("force", &T::force));
PL_ARGS_RECORD(paperloom_lib::commands::universe::UniverseLockReleaseArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::universe::UniverseCloseArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::universe::UniverseDiskUsageArgs, field("rootPath", &T::root));

namespace paperloom_lib::commands::universe {

std::span<const CommandSpec> table() {
  // The two lock commands run whole as blocking commands. The stats and disk usage commands are
  // plain ones that hand their own file work to the blocking pool, so a new command that touches
  // the disk needs one or the other.
  static const CommandSpec t[] = {
      {"universe_close", Mode::Async, command<&universe_close>},
      {"universe_disk_usage", Mode::Async, command<&universe_disk_usage>},
      {"universe_lock_acquire", Mode::Async, blocking_command<&universe_lock_acquire>},
      {"universe_lock_release", Mode::Async, blocking_command<&universe_lock_release>},
      {"universe_settings_get", Mode::Async, command<&universe_settings_get>},
      {"universe_settings_set", Mode::Async, command<&universe_settings_set>},
      {"universe_stats_get", Mode::Async, command<&universe_stats_get>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::universe
