// Search of a library's Markdown notes (core/search/notes.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/notes.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::notes_search {

namespace {

namespace n = paperloom_core::search::notes;

Result<n::NoteSearchReply> notes_search(CommandContext&, const InArgs<n::NotesSearchArgs>& call) {
  // An empty query answers at once, without a task or a disk access.
  if (paperloom_core::text::unicode::trim(call.args.query).empty()) return n::NoteSearchReply{};
  return on_blocking_pool([&]() -> Result<n::NoteSearchReply> { return n::notes_search(call.args); });
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"notes_search", Mode::Async, command<&notes_search>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::notes_search
