// The alphaXiv commands: the account (an API key or a browser sign-in), any of
// the service's tools, its feeds and search, and the user's folders. The
// integration itself is app/alphaxiv/.
#include "app/alphaxiv/feeds.h"
#include "app/alphaxiv/library.h"
#include "app/alphaxiv/oauth.h"
#include "app/alphaxiv/state.h"
#include "app/alphaxiv/tools.h"
#include "app/commands/args.h"
#include "app/shell/host.h"

namespace paperloom_lib::commands::alphaxiv {

namespace {

// Read from the top level of the request, as {"key": "..."}. The commands declared with InArgs
// instead find their fields one level down, under "args".
struct UseApiKeyArgs {
  std::string key;
};
// The inner half of the alphaxiv_call request. The tool's own arguments stay untyped JSON, because
// their shape depends on the tool that is named.
struct AlphaxivCallArgs {
  std::string tool;
  Json args;
};
// Adds the outer level the page sends: {"call": {"tool": "...", "args": {...}}}.
struct CallArgs {
  AlphaxivCallArgs call;
};
struct CallReply {
  OpenJson result;
};
struct AlphaxivSearchArgs {
  std::string query;
  // Listed with opt_field below, so a request without a limit searches with 25.
  std::uint32_t limit = 25;
};
struct ChangeArgs {
  AlphaxivFolderChange change;
};
struct AlphaxivPaperArgs {
  std::string paper_id;
};

// The returned function holds the host pointer and not ctx, so it does not depend on the context
// of the call that made it. Without a host the answer is a default-constructed Opener.
Opener opener_of(const CommandContext& ctx) {
  if (ctx.host == nullptr) return {};
  return [host = ctx.host](const std::string& url) -> paperloom_core::Status {
    auto opened = host->opener().open(url);
    // The shell's error type differs from the one Status carries, so its display text is wrapped
    // in a new Error.
    if (!opened) return std::unexpected(Error::msg(opened.error().display()));
    return {};
  };
}

// Having no account is an answer of its own (an empty optional), kept apart from a failure to find
// out.
Result<std::optional<AlphaxivAccount>> cmd_account(CommandContext&, const NoArgs&) { return account(); }
Result<AlphaxivAccount> cmd_use_api_key(CommandContext&, const UseApiKeyArgs& a) { return use_api_key(a.key); }
Result<std::nullptr_t> cmd_sign_out(CommandContext&, const NoArgs&) {
  PL_TRY(sign_out());
  return nullptr;
}
// The calling window is told the address when no browser opens, and shows it to copy.
ShowAddress show_in_window(const CommandContext& ctx) {
  // With no shell there is no window to tell, so sign_in gets an empty callback.
  if (ctx.host == nullptr) return {};
  // The label is copied so that the event reaches the window that asked for the sign-in. The
  // outcome of the emit is discarded: a window that cannot be told does not fail the sign-in.
  return [host = ctx.host, label = ctx.window_label](const std::string& url, const std::string& reason) {
    (void)host->emit_to(label, "alphaxiv:sign-in-address", Json{{"url", url}, {"reason", reason}});
  };
}

Result<AlphaxivAccount> cmd_sign_in(CommandContext& ctx, const NoArgs&) {
  // Hands over 600 seconds, ten minutes, as the sign-in's time. The call answers when the sign-in
  // is over, which is why the table runs it through blocking_command.
  return sign_in(opener_of(ctx), std::chrono::seconds(600), show_in_window(ctx));
}
// Acts on a sign-in started by another call, so it has to run while cmd_sign_in is still waiting.
// It is the one entry of the table that goes through command instead of blocking_command.
Result<std::nullptr_t> cmd_cancel_sign_in(CommandContext&, const NoArgs&) {
  cancel_sign_in();
  return nullptr;
}
Result<std::vector<mcp_client::McpClientTool>> cmd_tools(CommandContext&, const NoArgs&) { return list_tools(); }
Result<CallReply> cmd_call(CommandContext&, const CallArgs& a) {
  PL_ASSIGN_OR_RETURN(Json result, call_for_page(a.call.tool, a.call.args));
  return CallReply{OpenJson{std::move(result)}};
}
Result<FeedReport> cmd_feed(CommandContext&, const InArgs<AlphaxivFeedArgs>& a) {
  // The id is optional in AlphaxivList because the other kinds have no use for it, so the folder
  // case is checked by hand. {"kind": "hot"} passes without an id, while {"kind": "folder"} is
  // refused with an argument error that names `id`.
  if (a.args.list.kind == ListKind::Folder && !a.args.list.id) {
    return std::unexpected(bad_arg("alphaxiv_feed", "args", "missing field `id`"));
  }
  return feed(a.args);
}
Result<std::vector<SearchHit>> cmd_search(CommandContext&, const InArgs<AlphaxivSearchArgs>& a) {
  return search_papers(a.args.query, a.args.limit);
}
Result<std::vector<AlphaxivFolder>> cmd_folders(CommandContext&, const NoArgs&) { return folders(); }
Result<std::string> cmd_save(CommandContext&, const ChangeArgs& a) { return save_papers(a.change); }
Result<std::string> cmd_remove(CommandContext&, const ChangeArgs& a) { return remove_papers(a.change); }
Result<AlphaxivPaperDetails> cmd_paper(CommandContext&, const InArgs<AlphaxivPaperArgs>& a) { return paper(a.args.paper_id); }

}  // namespace
}  // namespace paperloom_lib::commands::alphaxiv

// The names the page uses for the kinds, such as "forYou" for ForYou. The specialization has to be
// declared before anything instantiates Variants for ListKind, so it stands ahead of the records
// below.
template <>
struct paperloom_core::json::Variants<paperloom_lib::commands::alphaxiv::ListKind> {
  using K = paperloom_lib::commands::alphaxiv::ListKind;
  static constexpr std::string_view name = "AlphaxivListKind";
  // A new ListKind needs a row here and a larger size. A size larger than the number of rows would
  // compile, but leave a zeroed pair: an empty name that stands for Hot.
  static constexpr std::array<std::pair<std::string_view, K>, 4> values = {
      {{"hot", K::Hot}, {"forYou", K::ForYou}, {"following", K::Following}, {"folder", K::Folder}}};
};
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivList, field("kind", &T::kind), field("id", &T::id));
// The list must be given. A missing limit or force keeps the default of AlphaxivFeedArgs, 30 and
// false.
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivFeedArgs, field("list", &T::list), opt_field("limit", &T::limit),
               opt_field("force", &T::force));
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::UseApiKeyArgs, field("key", &T::key));
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivCallArgs, field("tool", &T::tool), field("args", &T::args));
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::CallArgs, field("call", &T::call));
PL_ANSWER_RECORD(paperloom_lib::commands::alphaxiv::CallReply, field("result", &T::result));
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivSearchArgs, field("query", &T::query), opt_field("limit", &T::limit));
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::ChangeArgs, field("change", &T::change));
PL_ARGS_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivPaperArgs, field("paperId", &T::paper_id));

namespace paperloom_lib::commands::alphaxiv {

// The array is a function-local static, so the returned span stays valid after the call. The
// strings are the names the page calls and can't change without it.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"alphaxiv_account", Mode::Async, blocking_command<&cmd_account>},
      {"alphaxiv_use_api_key", Mode::Async, blocking_command<&cmd_use_api_key>},
      {"alphaxiv_sign_out", Mode::Async, blocking_command<&cmd_sign_out>},
      {"alphaxiv_sign_in", Mode::Async, blocking_command<&cmd_sign_in>},
      {"alphaxiv_cancel_sign_in", Mode::Async, command<&cmd_cancel_sign_in>},
      {"alphaxiv_tools", Mode::Async, blocking_command<&cmd_tools>},
      {"alphaxiv_call", Mode::Async, blocking_command<&cmd_call>},
      {"alphaxiv_feed", Mode::Async, blocking_command<&cmd_feed>},
      {"alphaxiv_search", Mode::Async, blocking_command<&cmd_search>},
      {"alphaxiv_folders", Mode::Async, blocking_command<&cmd_folders>},
      {"alphaxiv_save_papers", Mode::Async, blocking_command<&cmd_save>},
      {"alphaxiv_remove_papers", Mode::Async, blocking_command<&cmd_remove>},
      {"alphaxiv_paper", Mode::Async, blocking_command<&cmd_paper>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::alphaxiv
