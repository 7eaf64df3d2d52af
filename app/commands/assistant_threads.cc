// The assistant's saved chats (app/assistant/threads.h keeps them): the page's
// arguments, and the library check of the root it names.
#include "app/assistant/threads.h"
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/migrations/migrate_index.h"

namespace paperloom_lib::commands::assistant_threads {
namespace {

namespace room = assistant::threads;

struct RootArgs {
  std::string root_path;
};

struct NameArgs {
  std::string root_path;
  std::string name;
};

struct BlobArgs {
  std::string root_path;
  std::string name;  // the thread's file
  std::string blob;
};

struct WriteArgs {
  std::string root_path;
  std::string name;
  std::string text;
  std::vector<room::Blob> blobs;
};

// Answers a write or a set-aside with the name that `room::` returned. After a set-aside this is
// the new name, such as `t.json.corrupt` for `t.json`, and not the one the page sent.
struct Named {
  std::string name;
};

// `false` is an ordinary answer and no failure: deleting a chat that is already gone succeeds and
// reports that nothing was removed.
struct Removed {
  bool removed = false;
};

// The root is the page's own string. `library_root` goes along as a function, which is how the
// check of that root reaches `room::list`; the handlers below hand it over in the same way.
Result<std::vector<room::ThreadFile>> threads_list(CommandContext&, const RootArgs& a) {
  return room::list(&migrate_index::library_root, a.root_path);
}

Result<room::ThreadFile> thread_blob(CommandContext&, const BlobArgs& a) {
  return room::blob(&migrate_index::library_root, a.root_path, a.name, a.blob);
}

Result<Named> thread_write(CommandContext&, const WriteArgs& a) {
  // On failure the macro returns the error from here. `name` is not const, so that the next line
  // can move it into the answer.
  PL_ASSIGN_OR_RETURN(std::string name, room::write(&migrate_index::library_root, a.root_path, a.name, a.text, a.blobs));
  return Named{std::move(name)};
}

Result<Removed> thread_delete(CommandContext&, const NameArgs& a) {
  PL_ASSIGN_OR_RETURN(const bool removed, room::remove(&migrate_index::library_root, a.root_path, a.name));
  return Removed{removed};
}

Result<Named> thread_set_aside(CommandContext&, const NameArgs& a) {
  PL_ASSIGN_OR_RETURN(std::string name, room::set_aside(&migrate_index::library_root, a.root_path, a.name));
  return Named{std::move(name)};
}

}  // namespace
}  // namespace paperloom_lib::commands::assistant_threads

// The records come ahead of `table()`, where `blocking_command` needs to know how each handler's
// arguments are read and its answer written. The keys are in the page's spelling: `rootPath` fills
// `root_path`.
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::RootArgs, field("rootPath", &T::root_path));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::NameArgs, field("rootPath", &T::root_path), field("name", &T::name));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::BlobArgs, field("rootPath", &T::root_path), field("name", &T::name),
               field("blob", &T::blob));
// The elements of `WriteArgs::blobs` are read through this record, so it stands before the one for
// `WriteArgs`.
PL_ARGS_RECORD(paperloom_lib::assistant::threads::Blob, field("name", &T::name), field("text", &T::text));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_threads::WriteArgs, field("rootPath", &T::root_path), field("name", &T::name),
               field("text", &T::text), field("blobs", &T::blobs));
PL_ANSWER_RECORD(paperloom_lib::assistant::threads::ThreadFile, field("name", &T::name), field("text", &T::text));
PL_ANSWER_RECORD(paperloom_lib::commands::assistant_threads::Named, field("name", &T::name));
PL_ANSWER_RECORD(paperloom_lib::commands::assistant_threads::Removed, field("removed", &T::removed));

namespace paperloom_lib::commands::assistant_threads {

std::span<const CommandSpec> table() {
  // Static, because the returned span points into this array and is used after the call has ended.
  static const CommandSpec t[] = {
      {"assistant_threads_list", Mode::Async, blocking_command<&threads_list>},
      {"assistant_thread_blob", Mode::Async, blocking_command<&thread_blob>},
      {"assistant_thread_write", Mode::Async, blocking_command<&thread_write>},
      {"assistant_thread_delete", Mode::Async, blocking_command<&thread_delete>},
      {"assistant_thread_set_aside", Mode::Async, blocking_command<&thread_set_aside>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::assistant_threads
