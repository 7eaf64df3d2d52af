// zotero_default_data_dir, zotero_import, zotero_sync, zotero_sync_status,
// zotero_sync_set_collection_folders, zotero_test_local, zotero_test_web,
// zotero_local_connector_ping, zotero_push_local, zotero_push_web: Zotero from
// the application (app/zotero/zotero.h). The import and the sync report their
// progress on the caller's channel.
#include "app/zotero/zotero.h"

#include <map>

#include "app/commands/args.h"
#include "app/ipc/channel.h"
#include "core/fetch/zotero/linked.h"
#include "core/fetch/zotero/local_sqlite.h"
#include "core/fetch/zotero/sync.h"
#include "core/fs/scope.h"

namespace paperloom_lib::commands::zotero {

// The channel stands beside the arguments and not among them: a page sends {"channel":
// "__CHANNEL__:6", "args": {...}}, and this record describes that whole call.
struct ImportCall {
  ChannelArg channel;
  z::ZoteroImportArgs args;
};
struct SyncCall {
  ChannelArg channel;
  z::sync::ZoteroSyncArgs args;
  // Sent next to the arguments, not inside them, and handed to sync_library as a parameter of its
  // own.
  bool background = false;
};
struct TestLocalArgs {
  std::string data_dir;
};
struct RootArgs {
  std::string root_path;
};
struct FoldersArgs {
  std::string root_path;
  // Zotero collection key to a folder inside the library, for instance COLLREAD to notes/Reading.
  std::map<std::string, std::string> folders;
};

}  // namespace paperloom_lib::commands::zotero

// The two call records list "channel" and "args" themselves. The argument records further down
// hold just the inner fields; their handlers take them through InArgs, which accounts for the
// "args" level.
PL_ARGS_RECORD(paperloom_lib::commands::zotero::ImportCall, field("channel", &T::channel), field("args", &T::args));
PL_ARGS_RECORD(paperloom_lib::commands::zotero::SyncCall, field("channel", &T::channel), field("args", &T::args),
               field("background", &T::background));
PL_ARGS_RECORD(paperloom_lib::commands::zotero::TestLocalArgs, field("dataDir", &T::data_dir));
PL_ARGS_RECORD(paperloom_lib::commands::zotero::TestWebArgs, field("userId", &T::user_id), field("apiKey", &T::api_key));
// A good test answers error null; a refused folder answers ok false, the reason in error and
// itemCount null.
PL_ANSWER_RECORD(paperloom_lib::commands::zotero::TestResult, field("ok", &T::ok), field("error", &T::error),
                 field("itemCount", &T::item_count), field("attachmentCount", &T::attachment_count));
PL_ARGS_RECORD(paperloom_lib::commands::zotero::RootArgs, field("rootPath", &T::root_path));
PL_ARGS_RECORD(paperloom_lib::commands::zotero::FoldersArgs, field("rootPath", &T::root_path),
               field("folders", &T::folders));
// opt_field marks the keys a page may leave out, while items is a plain field. Both pushes share
// this record, though the local one needs no user id or key.
PL_ARGS_RECORD(paperloom_lib::commands::zotero::PushArgs, opt_field("userId", &T::user_id),
               opt_field("apiKey", &T::api_key), field("items", &T::items), opt_field("rootPath", &T::root_path),
               opt_field("paperIds", &T::paper_ids));
PL_ANSWER_RECORD(paperloom_lib::commands::zotero::PushResult, field("ok", &T::ok), field("pushed", &T::pushed),
                 field("failed", &T::failed), field("errors", &T::errors), field("alreadyLinked", &T::already_linked));

namespace paperloom_lib::commands::zotero {

namespace {

// The folder the detection offers is the program's own finding, not the
// page's: it counts as picked, past a restart too. A profile may name any
// folder, so one that could never be a library (the home folder or above it,
// a settings or credential folder) is offered but not granted: the researcher
// chooses it in the dialog then.
Result<std::string> zotero_default_data_dir(CommandContext&, const NoArgs&) {
  (void)z::local_sqlite::grant_detected_data_dir({});
  // The grant comes before the answer, so a page can test the offered folder straight away. The
  // grant's result is dropped: a folder that gets none is still returned.
  return z::linked::default_data_dir();
}

Result<z::ZoteroImportReport> zotero_import(CommandContext& ctx, const ImportCall& call) {
  // The progress callback holds this local by reference, so it may be called only until
  // import_library returns. A failed send is ignored and does not end the import.
  Channel channel = Channel::open(ctx, call.channel);
  return import_library(call.args, ctx.events,
                        [&](z::ZoteroProgress p) { (void)channel.send(paperloom_core::json::write(p)); });
}

Result<z::sync::ZoteroSyncResult> zotero_sync(CommandContext& ctx, const SyncCall& call) {
  // As in the import, the channel has to outlive the callback that refers to it.
  Channel channel = Channel::open(ctx, call.channel);
  return sync_library(call.args, call.background, ctx.events,
                      [&](const z::ZoteroProgress& p) { (void)channel.send(paperloom_core::json::write(p)); });
}

Result<z::sync::SyncStatus> zotero_sync_status(CommandContext&, const InArgs<RootArgs>& call) {
  // A path that is no library, such as /tmp, ends the call here, before the sync state is read.
  PL_ASSIGN_OR_RETURN(auto root, z::library_root(call.args.root_path));
  return z::sync::status(root);
}

Result<std::nullptr_t> zotero_sync_set_collection_folders(CommandContext&, const InArgs<FoldersArgs>& call) {
  PL_ASSIGN_OR_RETURN(auto root, z::library_root(call.args.root_path));
  // A folder that is absolute, empty or climbs out of the library, like a/../../b, fails the call.
  // Success has no data to give, so the answer is null.
  PL_TRY(z::sync::set_collection_folders(root, call.args.folders));
  return nullptr;
}

Result<TestResult> zotero_test_local(CommandContext&, const InArgs<TestLocalArgs>& call) {
  // A folder that cannot be read is an answer with ok false, not a failed command, so the page
  // gets a text to show.
  return test_local(call.args.data_dir);
}

Result<TestResult> zotero_test_web(CommandContext&, const InArgs<TestWebArgs>& call) { return test_web(call.args); }

Result<bool> zotero_local_connector_ping(CommandContext&, const NoArgs&) { return connector_ping(); }

Result<PushResult> zotero_push_local(CommandContext&, const InArgs<PushArgs>& call) { return push_local(call.args); }

Result<PushResult> zotero_push_web(CommandContext&, const InArgs<PushArgs>& call) { return push_web(call.args); }

}  // namespace

// The rows tie the name a page calls to its handler and are kept in alphabetical order.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"zotero_default_data_dir", Mode::Sync, command<&zotero_default_data_dir>},
      {"zotero_import", Mode::Async, blocking_command<&zotero_import>},
      {"zotero_local_connector_ping", Mode::Async, blocking_command<&zotero_local_connector_ping>},
      {"zotero_push_local", Mode::Async, blocking_command<&zotero_push_local>},
      {"zotero_push_web", Mode::Async, blocking_command<&zotero_push_web>},
      {"zotero_sync", Mode::Async, blocking_command<&zotero_sync>},
      {"zotero_sync_set_collection_folders", Mode::Async, blocking_command<&zotero_sync_set_collection_folders>},
      {"zotero_sync_status", Mode::Async, blocking_command<&zotero_sync_status>},
      {"zotero_test_local", Mode::Async, command<&zotero_test_local>},
      {"zotero_test_web", Mode::Async, blocking_command<&zotero_test_web>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::zotero
