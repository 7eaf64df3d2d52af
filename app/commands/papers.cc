// papers_list, papers_search_fts and papers_search_page: thin layers over the library index
// (core/db/papers.h) and its search (app/papers/search.h).
#include "app/papers/search.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/db/index.h"
#include "core/db/papers_json.h"

namespace paperloom_lib::commands::papers {
struct ListArgs {
  std::string root_path;
  paperloom_core::db::papers::PaperFilter filter;
  std::uint32_t page = 0;
  std::uint32_t page_size = 50;
  // When set, the page starts after this paper in the list's order and `page` is not used.
  std::optional<std::string> after_id;
};
}  // namespace paperloom_lib::commands::papers

// The order of the fields is also that of the array form: `[root, {}, 0, 3]` means page 0 with
// size 3. An `opt_field` left out keeps the struct's default, but an explicit null is refused.
PL_ARGS_RECORD(paperloom_lib::commands::papers::ListArgs, field("rootPath", &T::root_path),
               opt_field("filter", &T::filter), opt_field("page", &T::page), opt_field("pageSize", &T::page_size),
               field("afterId", &T::after_id));
PL_ARGS_RECORD(paperloom_lib::commands::papers::SearchArgs, field("rootPath", &T::root_path),
               field("query", &T::query), opt_field("limit", &T::limit), field("tag", &T::tag),
               opt_field("anyWords", &T::any_words));
PL_ARGS_RECORD(paperloom_lib::commands::papers::SearchPageArgs, field("rootPath", &T::root_path),
               field("query", &T::query), field("tag", &T::tag), opt_field("anyWords", &T::any_words),
               opt_field("offset", &T::offset), opt_field("limit", &T::limit), field("searchKey", &T::search_key),
               field("snippets", &T::snippets));

namespace paperloom_lib::commands::papers {

namespace {

namespace db = paperloom_core::db;

Result<db::IndexConnection> open_index(const std::string& root) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  return std::move(*conn);
}

Result<JsonTextOf<std::vector<db::papers::PaperRow>>> papers_list(CommandContext&, const InArgs<ListArgs>& call) {
  auto& a = call.args;
  auto conn = open_index(a.root_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The index hands back finished JSON text, which goes on as it is; the row type only says what
  // the text holds.
  auto text = db::papers::list_json(*conn, a.filter, a.page, a.page_size, a.after_id);
  if (!text) return std::unexpected(Error::msg(text.error().display()));
  return JsonTextOf<std::vector<db::papers::PaperRow>>{std::move(*text)};
}

Result<std::vector<db::papers::PaperHit>> search_command(CommandContext&, const InArgs<SearchArgs>& call) {
  return papers_search_fts(call.args);
}

Result<db::papers::SearchPage> search_page(CommandContext& ctx, const InArgs<SearchPageArgs>& call) {
  // Shared by all calls, since an older search has to see that a newer one of its key came in
  // through another call.
  static SearchTickets tickets;
  auto& a = call.args;
  auto conn = open_index(a.root_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Asked before a ticket is taken, so a search turned away during an index update does not
  // supersede another.
  PL_TRY(search_index_ready(a.root_path));
  // Stays empty without a search key: such a search gives way to no other.
  std::function<bool()> wanted;
  if (a.search_key) {
    // The root is part of the key, so pages of two libraries that both use `page-1` do not
    // compete. An arrival of 0 means the context carries none, and the call is numbered now.
    wanted = tickets.take(a.root_path + '\n' + *a.search_key, ctx.arrival ? ctx.arrival : next_arrival());
  }
  auto page = db::papers::search_fts_page(*conn, a.query, a.tag, a.any_words, a.offset, a.limit, std::move(wanted),
                                          a.snippets.value_or(1000));
  if (!page) return std::unexpected(Error::msg(page.error().display()));
  return std::move(*page);
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static because the returned span only points at the array.
  static const CommandSpec t[] = {
      {"papers_list", Mode::Async, blocking_command<&papers_list>},
      {"papers_search_fts", Mode::Async, blocking_command<&search_command>},
      {"papers_search_page", Mode::Async, blocking_command<&search_page>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::papers
