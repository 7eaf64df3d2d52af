// org_share_merge_paper, org_share_install_note: receiving an organisation share
// into the library (app/share/org_share_receive.h).
#include "app/share/org_share_receive.h"

#include "app/commands/args.h"

// "from" travels with the folders as part of the request; all four keys are read from the record
// under "args".
PL_ARGS_RECORD(paperloom_lib::commands::org_share_receive::MergeArgs, field("root", &T::root),
               field("stagingDir", &T::staging_dir), field("paperFolder", &T::paper_folder), field("from", &T::from));
// What the merge added comes back by kind, so the caller can report it without reading the paper
// again.
PL_ANSWER_RECORD(paperloom_lib::commands::org_share_receive::MergeReply, field("notesAdded", &T::notes_added),
                 field("highlightsAdded", &T::highlights_added), field("tagsAdded", &T::tags_added),
                 field("artefacts", &T::artefacts));
PL_ARGS_RECORD(paperloom_lib::commands::org_share_receive::NoteArgs, field("root", &T::root),
               field("stagingDir", &T::staging_dir), field("folder", &T::folder), field("title", &T::title));
PL_ANSWER_RECORD(paperloom_lib::commands::org_share_receive::NoteReply, field("notePath", &T::note_path),
                 field("assets", &T::assets));

namespace paperloom_lib::commands::org_share_receive {
namespace {

// Both handlers only unwrap "args" and pass on the result, errors included; the work is done in
// app/share.
Result<MergeReply> org_share_merge_paper(CommandContext&, const InArgs<MergeArgs>& in) {
  return merge_paper(in.args);
}
Result<NoteReply> org_share_install_note(CommandContext&, const InArgs<NoteArgs>& in) {
  return install_note(in.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static storage keeps the entries alive behind the returned span. A command missing here can't
  // be found by name through this table, even if its handler compiles.
  static const CommandSpec t[] = {
      {"org_share_install_note", Mode::Async, blocking_command<&org_share_install_note>},
      {"org_share_merge_paper", Mode::Async, blocking_command<&org_share_merge_paper>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::org_share_receive
