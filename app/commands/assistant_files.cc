// The assistant's file tools (app/assistant/files.h does the work): the page's
// arguments, the library check of the root it names, and the writer that tells
// the file watches a change is this program's own.
#include "app/assistant/files.h"
#include "app/commands/args.h"
#include "app/files/fs.h"
#include "app/migrations/migrate_index.h"
#include "core/pipeline/atomic.h"

namespace paperloom_lib::commands::assistant_files {
namespace {

namespace room = assistant::files;

struct ReadFileArgs {
  std::string root_path;
  std::string path;
};

// Serves both edit commands. `edits` and `content` are both optional here, so the adapter lets a
// call with both or neither through, and the edit functions refuse it with their own text.
struct EditArgs {
  std::string root_path;
  std::string path;
  std::optional<std::vector<room::TextEdit>> edits;
  // The whole new text: creates the file, or replaces all of it.
  std::optional<std::string> content;
};

struct WriteNoteArgs {
  std::string root_path;
  std::string path;
  std::string content;
};

// Built on the first call and shared by the four commands. They run on the blocking pool, and the
// initialization of a local static is thread-safe.
const room::Library& library() {
  static const room::Library lib{
      &migrate_index::library_root,
      [](const std::filesystem::path& path, std::string_view bytes) -> Status {
        // Has to exist before the write starts, so that the change is already announced when a
        // watch sees it. A failed write returns without `succeeded`, and the object is destroyed
        // unconfirmed.
        fs::SelfWrite self_write(path);
        // Filled in by the atomic writer. A stat by path afterwards could describe a file that
        // someone else had put there in the meantime.
        struct stat written {};
        auto w = paperloom_core::pipeline::atomic::write_atomic_sync(path, bytes, {.written = &written});
        if (!w) return std::unexpected(Error::msg(w.error().display()));
        self_write.succeeded(written);
        return {};
      },
  };
  return lib;
}

// Passes both optionals on unchanged, so that absent stays distinct from empty: an empty `content`
// still means an empty file.
room::Edit edit_of(const EditArgs& a) { return room::Edit{a.path, a.edits, a.content}; }

Result<room::FileText> assistant_read_file(CommandContext&, const ReadFileArgs& a) {
  return room::read_file(library(), a.root_path, a.path);
}

Result<room::FileWritten> assistant_edit_file(CommandContext&, const EditArgs& a) {
  return room::edit_file(library(), a.root_path, edit_of(a));
}

Result<room::FileWritten> assistant_edit_note(CommandContext&, const EditArgs& a) {
  return room::edit_note(library(), a.root_path, edit_of(a));
}

// `content` is required here, so a call without it fails in the adapter before this runs.
Result<room::FileWritten> assistant_write_note(CommandContext&, const WriteNoteArgs& a) {
  return room::write_note(library(), a.root_path, a.path, a.content);
}

}  // namespace
}  // namespace paperloom_lib::commands::assistant_files

PL_ARGS_RECORD(paperloom_lib::commands::assistant_files::ReadFileArgs, field("rootPath", &T::root_path), field("path", &T::path));
PL_ANSWER_RECORD(paperloom_lib::assistant::files::FileText, field("path", &T::path), field("text", &T::text),
                 field("truncated", &T::truncated));
// EditArgs holds a list of these, so this record must be known before `table()` instantiates the
// reader of EditArgs.
PL_ARGS_RECORD(paperloom_lib::assistant::files::TextEdit, field("find", &T::find), field("replace", &T::replace));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_files::EditArgs, field("rootPath", &T::root_path), field("path", &T::path),
               field("edits", &T::edits), field("content", &T::content));
PL_ARGS_RECORD(paperloom_lib::commands::assistant_files::WriteNoteArgs, field("rootPath", &T::root_path), field("path", &T::path),
               field("content", &T::content));
PL_ANSWER_RECORD(paperloom_lib::assistant::files::FileWritten, field("path", &T::path), field("created", &T::created),
                 field("bytes", &T::bytes));

namespace paperloom_lib::commands::assistant_files {

std::span<const CommandSpec> table() {
  // Static so that the span stays valid after the return. The tools do file work, hence the
  // blocking handlers.
  static const CommandSpec t[] = {
      {"assistant_read_file", Mode::Async, blocking_command<&assistant_read_file>},
      {"assistant_edit_file", Mode::Async, blocking_command<&assistant_edit_file>},
      {"assistant_edit_note", Mode::Async, blocking_command<&assistant_edit_note>},
      {"assistant_write_note", Mode::Async, blocking_command<&assistant_write_note>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::assistant_files
