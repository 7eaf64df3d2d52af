// The attachment list of one paper folder, as the page changes it; the list
// itself and its checks are core/fetch/attachment_list.h.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/fetch/attachment_list.h"
#include "core/fetch/attachment_list_json.h"

namespace paperloom_lib::commands::attachments {

namespace fa = paperloom_core::fetch::attachments;
namespace list = paperloom_core::fetch::attachment_list;

// The list command reads these keys at the top level of its arguments. The commands that change
// something take theirs through `InArgs`, one level down under the key `args`.
struct AttachmentsListArgs {
  std::string folder_path;
};
// Which of the optional fields is needed depends on `kind`: `web_url` needs a `url`, the
// local-file kinds need an absolute `local_path`. The record takes any mix, and `list::add`
// refuses a wrong one with an error.
struct AttachmentAddArgs {
  std::string folder_path;
  fa::AttachmentKind kind = fa::AttachmentKind::Pdf;
  std::optional<std::string> url;
  std::optional<std::string> local_path;
  std::optional<std::string> title;
  std::optional<bool> make_main;
};
// The entry a change names; the changes that take more read these two keys first.
struct AttachmentIdArgs {
  std::string folder_path;
  std::string attachment_id;
};
// A `title` of null is a request of its own: it clears the title the entry had.
struct AttachmentRenameArgs : AttachmentIdArgs {
  std::optional<std::string> title;
};
struct AttachmentReplaceFileArgs : AttachmentIdArgs {
  std::string local_path;
};
// `ordered_ids` has to name each entry of the list once. For three entries, two ids are refused by
// their count, and `a, a, c` is refused for the repeated `a`.
struct AttachmentReorderArgs {
  std::string folder_path;
  std::vector<std::string> ordered_ids;
};

}  // namespace paperloom_lib::commands::attachments

PL_ARGS_RECORD(paperloom_lib::commands::attachments::AttachmentsListArgs, field("folderPath", &T::folder_path));
PL_ARGS_RECORD(paperloom_lib::commands::attachments::AttachmentAddArgs, field("folderPath", &T::folder_path),
               field("kind", &T::kind), field("url", &T::url), field("localPath", &T::local_path),
               field("title", &T::title), field("makeMain", &T::make_main));
PL_ARGS_RECORD(paperloom_lib::commands::attachments::AttachmentIdArgs, field("folderPath", &T::folder_path),
               field("attachmentId", &T::attachment_id));
PL_ARGS_RECORD(paperloom_lib::commands::attachments::AttachmentReorderArgs, field("folderPath", &T::folder_path),
               field("orderedIds", &T::ordered_ids));

namespace paperloom_core::json {
namespace ca = paperloom_lib::commands::attachments;
// Written out by hand because the fields come from two structs. The base's tuple is joined in
// front, so its record has to be defined above this one. The order counts as well: arguments may
// also come as an array read by position, here folder, id, title.
template <>
struct Record<ca::AttachmentRenameArgs> {
  using T = ca::AttachmentRenameArgs;
  static constexpr std::string_view name = "AttachmentRenameArgs";
  static constexpr auto fields =
      std::tuple_cat(Record<ca::AttachmentIdArgs>::fields, std::make_tuple(field("title", &T::title)));
};
// Built like the record above, with `localPath` in third place after the two keys of the base.
template <>
struct Record<ca::AttachmentReplaceFileArgs> {
  using T = ca::AttachmentReplaceFileArgs;
  static constexpr std::string_view name = "AttachmentReplaceFileArgs";
  static constexpr auto fields =
      std::tuple_cat(Record<ca::AttachmentIdArgs>::fields, std::make_tuple(field("localPath", &T::local_path)));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::attachments {
namespace {

// The page reads every answer in the stored form of the entries (core/fetch/attachments_json.h).
Result<list::Listed> attachments_list(CommandContext&, const AttachmentsListArgs& args) {
  return list::list(args.folder_path);
}

Result<list::Attachment> attachments_add(CommandContext&, const InArgs<AttachmentAddArgs>& call) {
  const AttachmentAddArgs& a = call.args;
  // The fields are filled by position. `url`, `local_path` and `title` have the same type, so
  // swapping two of them would still compile and store the wrong value.
  return list::add({a.folder_path, a.kind, a.url, a.local_path, a.title, a.make_main});
}

// Answers with the whole list that remains, because a removal can change other entries too: they
// are renumbered, and the next one becomes main if the main entry went. Adding and replacing a
// file answer with the one entry concerned.
Result<list::Items> attachments_remove(CommandContext&, const InArgs<AttachmentIdArgs>& call) {
  return list::remove(call.args.folder_path, call.args.attachment_id);
}

Result<list::Items> attachments_rename(CommandContext&, const InArgs<AttachmentRenameArgs>& call) {
  return list::rename(call.args.folder_path, call.args.attachment_id, call.args.title);
}

Result<list::Items> attachments_reorder(CommandContext&, const InArgs<AttachmentReorderArgs>& call) {
  return list::reorder(call.args.folder_path, call.args.ordered_ids);
}

Result<list::Attachment> attachments_replace_file(CommandContext&, const InArgs<AttachmentReplaceFileArgs>& call) {
  const AttachmentReplaceFileArgs& a = call.args;
  return list::replace_file(a.folder_path, a.attachment_id, a.local_path);
}

Result<list::Items> attachments_set_main(CommandContext&, const InArgs<AttachmentIdArgs>& call) {
  return list::set_main(call.args.folder_path, call.args.attachment_id);
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static, because the returned span points into it. The handlers are plain synchronous functions
  // that work on files, so each one is wrapped in `blocking_command`.
  static const CommandSpec t[] = {
      {"attachments_list", Mode::Async, blocking_command<&attachments_list>},
      {"attachments_add", Mode::Async, blocking_command<&attachments_add>},
      {"attachments_remove", Mode::Async, blocking_command<&attachments_remove>},
      {"attachments_rename", Mode::Async, blocking_command<&attachments_rename>},
      {"attachments_reorder", Mode::Async, blocking_command<&attachments_reorder>},
      {"attachments_replace_file", Mode::Async, blocking_command<&attachments_replace_file>},
      {"attachments_set_main", Mode::Async, blocking_command<&attachments_set_main>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::attachments
