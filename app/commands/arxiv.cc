// arxiv_import: an arXiv paper into a new paper folder under `parentDir`;
// arxiv_search: a search of the arXiv catalogue (core/search/catalogues.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/fetch/arxiv.h"
#include "core/fetch/paper_folder.h"
#include "core/search/catalogues.h"

namespace paperloom_lib::commands::arxiv {
namespace {

namespace fa = paperloom_core::fetch::arxiv;

struct ArxivImportArgs {
  std::string input;
  std::string parent_dir;
};

Result<fa::ArxivImportResult> arxiv_import(CommandContext&, const ArxivImportArgs& args) {
  auto parent = paperloom_core::fetch::paper_folder::confine_to_library(args.parent_dir);
  if (!parent) {
    fa::ArxivImportResult r;
    r.error = parent.error().display();
    r.code = "parse-error";
    return r;
  }
  return fa::import(args.input, *parent);
}

Result<Json> arxiv_search(CommandContext&, const InArgs<paperloom_core::search::ArxivSearchArgs>& call) {
  return on_blocking_pool([&]() -> Result<Json> {
    PL_ASSIGN_OR_RETURN(auto found, paperloom_core::search::arxiv_search(call.args));
    return paperloom_core::search::to_json(found);
  });
}

}  // namespace

}  // namespace paperloom_lib::commands::arxiv

PL_ARGS_RECORD(paperloom_lib::commands::arxiv::ArxivImportArgs, field("urlOrId", &T::input), field("parentDir", &T::parent_dir));

namespace paperloom_lib::commands::arxiv {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"arxiv_import", Mode::Async, blocking_command<&arxiv_import>},
      {"arxiv_search", Mode::Async, command<&arxiv_search>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::arxiv
