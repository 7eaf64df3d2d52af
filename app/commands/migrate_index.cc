// migrate_sidecars_to_index and reconcile_index: the library index from the
// paper folders (app/migrations/migrate_index.h).
#include "app/migrations/migrate_index.h"
#include "app/migrations/recover_index.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::migrate_index {
struct MigrateCall {
  MigrateArgs args;
};
struct RootArgs {
  std::string root_path;
};
}  // namespace paperloom_lib::commands::migrate_index

PL_ARGS_RECORD(paperloom_lib::commands::migrate_index::MigrateArgs, field("rootPath", &T::root_path),
               opt_field("clean", &T::clean));
PL_ARGS_RECORD(paperloom_lib::commands::migrate_index::MigrateCall, field("args", &T::args));
PL_ARGS_RECORD(paperloom_lib::commands::migrate_index::RootArgs, field("rootPath", &T::root_path));

namespace paperloom_lib::commands::migrate_index {
namespace {

// A damaged index found by any command is rebuilt from the folders; the
// notice goes to the window's sink, known from the library's first reconcile.
const bool kDamagedIndexRebuild = [] {
  paperloom_core::db::set_damaged_index_rebuild(
      [](const paperloom_core::db::DamagedIndex& d, const paperloom_core::db::IndexConnection& fresh) {
        rebuild_damaged_index(d, fresh);
      });
  return true;
}();

Result<MigrationProgress> migrate_sidecars_to_index(CommandContext& ctx, const MigrateCall& call) {
  set_damage_notice_sink(ctx.events);
  return migrate_sidecars_to_index_inner(ctx.events, call.args);
}

Result<ReconcileReport> reconcile_index(CommandContext& ctx, const RootArgs& a) {
  (void)kDamagedIndexRebuild;
  set_damage_notice_sink(ctx.events);
  return reconcile_index_inner(ctx.events, a.root_path);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"migrate_sidecars_to_index", Mode::Async, blocking_command<&migrate_sidecars_to_index>},
      {"reconcile_index", Mode::Async, blocking_command<&reconcile_index>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::migrate_index
