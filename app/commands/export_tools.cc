// export_tools_status, export_tool_remove, export_tool_download(_cancel): the
// managed copies of Pandoc and Typst (app/export/tools.h).
#include "app/export/tools.h"

#include "app/commands/args.h"
#include "app/ipc/channel.h"

namespace paperloom_lib::commands::export_tools {

struct StatusArgs {
  // Left out counts as false.
  std::optional<bool> refresh;
};
struct ToolArgs {
  std::string tool;
};
struct DownloadArgs {
  std::string tool;
  // Chosen by the caller. The same text given to export_tool_download_cancel is what ties a cancel
  // to this download, so two downloads under way at once need different ids.
  std::string id;
  ChannelArg channel;
};
struct CancelArgs {
  std::string id;
};

}  // namespace paperloom_lib::commands::export_tools

PL_ANSWER_RECORD(paperloom_lib::commands::export_tools::ToolDownload, field("version", &T::version),
                 field("sizeBytes", &T::size_bytes));
PL_ANSWER_RECORD(paperloom_lib::commands::export_tools::ToolStatus, field("tool", &T::tool), field("source", &T::source),
                 field("path", &T::path), field("version", &T::version), field("outdated", &T::outdated),
                 field("download", &T::download), field("downloaded", &T::downloaded), field("needed", &T::needed),
                 field("install", &T::install));
PL_ARGS_RECORD(paperloom_lib::commands::export_tools::StatusArgs, field("refresh", &T::refresh));
PL_ARGS_RECORD(paperloom_lib::commands::export_tools::ToolArgs, field("tool", &T::tool));
PL_ARGS_RECORD(paperloom_lib::commands::export_tools::DownloadArgs, field("tool", &T::tool), field("id", &T::id),
               field("channel", &T::channel));
PL_ARGS_RECORD(paperloom_lib::commands::export_tools::CancelArgs, field("id", &T::id));

namespace paperloom_lib::commands::export_tools {
namespace {

// Turns the page's name for a tool into an ExportTool, or into a bad "tool" argument: "word" gives
// "unknown variant `word`, expected `pandoc` or `typst`". The expected names are written out in
// the message, so a new tool has to be added there as well.
Result<ExportTool> read_tool(const CommandContext& ctx, const std::string& name) {
  if (auto t = tool_from_name(name)) return *t;
  return std::unexpected(bad_arg(ctx.command, "tool", "unknown variant `" + name + "`, expected `pandoc` or `typst`"));
}

Result<std::vector<ToolStatus>> export_tools_status(CommandContext& ctx, const StatusArgs& args) {
  const bool refresh = args.refresh.value_or(false);
  std::vector<ToolStatus> out;
  // One entry per tool, in the order of kAllTools.
  for (auto tool : kAllTools) out.push_back(status(ctx.paths, tool, refresh));
  return out;
}

Result<ToolStatus> export_tool_remove(CommandContext& ctx, const ToolArgs& args) {
  auto tool = read_tool(ctx, args.tool);
  if (!tool) return std::unexpected(tool.error());
  // The answer is the tool's status after the removal, so the page can show the new state without
  // asking again.
  auto after = remove_tool(ctx.paths, *tool);
  if (!after) return std::unexpected(Error::msg(after.error()));
  return std::move(*after);
}

Result<ToolStatus> export_tool_download(CommandContext& ctx, const DownloadArgs& args) {
  auto tool = read_tool(ctx, args.tool);
  if (!tool) return std::unexpected(tool.error());
  // Opened only once the tool's name has been accepted, so a call with an unknown name is refused
  // before its channel is touched.
  Channel channel = Channel::open(ctx, args.channel);
  // Holds this thread until the download ends, and reports through the channel meanwhile. The id
  // goes along so that a cancel can find it.
  auto after = download_tool(ctx.paths, *tool, args.id, channel);
  if (!after) return std::unexpected(Error::msg(after.error()));
  return std::move(*after);
}

Result<std::nullptr_t> export_tool_download_cancel(CommandContext&, const CancelArgs& args) {
  cancel_download(args.id);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  // The cancel is the one Sync entry and does not go through blocking_command, so it need not wait
  // for a worker while a download keeps one busy.
  static const CommandSpec t[] = {
      {"export_tool_download", Mode::Async, blocking_command<&export_tool_download>},
      {"export_tool_download_cancel", Mode::Sync, command<&export_tool_download_cancel>},
      {"export_tool_remove", Mode::Async, blocking_command<&export_tool_remove>},
      {"export_tools_status", Mode::Async, blocking_command<&export_tools_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::export_tools
