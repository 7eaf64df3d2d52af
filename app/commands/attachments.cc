// The attachment list of one paper folder, as the page changes it; the list
// itself and its checks are core/fetch/attachment_list.h.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/fetch/attachment_list.h"
#include "core/fetch/attachments_json.h"

namespace paperloom_lib::commands::attachments {

namespace fa = paperloom_core::fetch::attachments;

struct AttachmentAddArgs {
  std::string folder_path;
  fa::AttachmentKind kind = fa::AttachmentKind::Pdf;
  std::optional<std::string> url;
  std::optional<std::string> local_path;
  std::optional<std::string> title;
  std::optional<bool> make_main;
};
struct AttachmentIdArgs {
  std::string folder_path;
  std::string attachment_id;
};
struct AttachmentRenameArgs {
  std::string folder_path;
  std::string attachment_id;
  std::optional<std::string> title;
};
struct AttachmentReorderArgs {
  std::string folder_path;
  std::vector<std::string> ordered_ids;
};
struct AttachmentReplaceFileArgs {
  std::string folder_path;
  std::string attachment_id;
  std::string local_path;
};

}  // namespace paperloom_lib::commands::attachments

namespace paperloom_core::json {
namespace ca = paperloom_lib::commands::attachments;
template <>
struct Record<ca::AttachmentAddArgs> {
  using T = ca::AttachmentAddArgs;
  static constexpr std::string_view name = "AttachmentAddArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("kind", &T::kind), field("url", &T::url),
                      field("localPath", &T::local_path), field("title", &T::title), field("makeMain", &T::make_main));
};
template <>
struct Record<ca::AttachmentIdArgs> {
  using T = ca::AttachmentIdArgs;
  static constexpr std::string_view name = "AttachmentIdArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("attachmentId", &T::attachment_id));
};
template <>
struct Record<ca::AttachmentRenameArgs> {
  using T = ca::AttachmentRenameArgs;
  static constexpr std::string_view name = "AttachmentRenameArgs";
  static constexpr auto fields = std::make_tuple(field("folderPath", &T::folder_path),
                                                 field("attachmentId", &T::attachment_id), field("title", &T::title));
};
template <>
struct Record<ca::AttachmentReorderArgs> {
  using T = ca::AttachmentReorderArgs;
  static constexpr std::string_view name = "AttachmentReorderArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("orderedIds", &T::ordered_ids));
};
template <>
struct Record<ca::AttachmentReplaceFileArgs> {
  using T = ca::AttachmentReplaceFileArgs;
  static constexpr std::string_view name = "AttachmentReplaceFileArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("attachmentId", &T::attachment_id),
                      field("localPath", &T::local_path));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::attachments {
namespace {

namespace list = paperloom_core::fetch::attachment_list;

Json items_json(const list::Items& items) {
  Json out = Json::array();
  for (const auto& a : items) out.push_back(fa::to_json(a));
  return out;
}

Result<Json> as_items(Result<list::Items> items) {
  if (!items) return std::unexpected(std::move(items.error()));
  return items_json(*items);
}

Result<Json> as_entry(Result<list::Attachment> entry) {
  if (!entry) return std::unexpected(std::move(entry.error()));
  return fa::to_json(*entry);
}

struct AttachmentsListArgs {
  std::string folder_path;
};

Result<Json> attachments_list(CommandContext&, const AttachmentsListArgs& args) {
  auto listed = list::list(args.folder_path);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Json out = Json::object();
  out["items"] = items_json(listed->items);
  out["synthesized"] = listed->synthesized;
  return out;
}

Result<Json> attachments_add(CommandContext&, const InArgs<AttachmentAddArgs>& call) {
  const AttachmentAddArgs& a = call.args;
  return as_entry(list::add({a.folder_path, a.kind, a.url, a.local_path, a.title, a.make_main}));
}

Result<Json> attachments_remove(CommandContext&, const InArgs<AttachmentIdArgs>& call) {
  return as_items(list::remove(call.args.folder_path, call.args.attachment_id));
}

Result<Json> attachments_rename(CommandContext&, const InArgs<AttachmentRenameArgs>& call) {
  return as_items(list::rename(call.args.folder_path, call.args.attachment_id, call.args.title));
}

Result<Json> attachments_reorder(CommandContext&, const InArgs<AttachmentReorderArgs>& call) {
  return as_items(list::reorder(call.args.folder_path, call.args.ordered_ids));
}

Result<Json> attachments_replace_file(CommandContext&, const InArgs<AttachmentReplaceFileArgs>& call) {
  const AttachmentReplaceFileArgs& a = call.args;
  return as_entry(list::replace_file(a.folder_path, a.attachment_id, a.local_path));
}

Result<Json> attachments_set_main(CommandContext&, const InArgs<AttachmentIdArgs>& call) {
  return as_items(list::set_main(call.args.folder_path, call.args.attachment_id));
}

}  // namespace

}  // namespace paperloom_lib::commands::attachments

PL_ARGS_RECORD(paperloom_lib::commands::attachments::AttachmentsListArgs, field("folderPath", &T::folder_path));

namespace paperloom_lib::commands::attachments {

std::span<const CommandSpec> table() {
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
