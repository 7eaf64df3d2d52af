// migrate_metadata_yaml_v1, migrate_comment_to_notes_v1, db_migration_status:
// the one-shot metadata.yaml migrations (app/migrations/migrate_yaml.h).
#include "app/migrations/migrate_yaml.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::migrate_yaml {
// Defined ahead of the handlers, with the namespace closed after it, because the record macros
// stand at file scope and name their types in full. They must come before table(), where the
// command templates are used with these types.
struct RootArgs {
  std::string root_path;
};
}  // namespace paperloom_lib::commands::migrate_yaml

PL_ARGS_RECORD(paperloom_lib::commands::migrate_yaml::RootArgs, field("rootPath", &T::root_path));
PL_ANSWER_RECORD(paperloom_lib::commands::migrate_yaml::MigrationStatusRow, field("id", &T::id),
                 field("description", &T::description), field("applied", &T::applied),
                 field("appliedAt", &T::applied_at));

namespace paperloom_lib::commands::migrate_yaml {
namespace {

// The root path goes on as received, and the migration's own result, error included, becomes the
// command's answer. The two handlers below work the same way.
Result<std::uint64_t> migrate_metadata_yaml_v1(CommandContext&, const RootArgs& a) {
  return migrate_metadata_yaml(a.root_path);
}

Result<std::uint64_t> migrate_comment_to_notes_v1(CommandContext&, const RootArgs& a) {
  return migrate_comment_to_notes(a.root_path);
}

Result<std::vector<MigrationStatusRow>> db_migration_status(CommandContext&, const RootArgs& a) {
  return migration_status(a.root_path);
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static, since the span that is returned refers to this array.
  static const CommandSpec t[] = {
      {"db_migration_status", Mode::Async, blocking_command<&db_migration_status>},
      {"migrate_comment_to_notes_v1", Mode::Async, blocking_command<&migrate_comment_to_notes_v1>},
      {"migrate_metadata_yaml_v1", Mode::Async, blocking_command<&migrate_metadata_yaml_v1>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::migrate_yaml
