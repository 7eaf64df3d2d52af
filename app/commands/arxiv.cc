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
namespace s = paperloom_core::search;

struct ArxivImportArgs {
  // Read from the key `urlOrId`, so it may hold either form; it goes to the import as it came.
  std::string input;
  std::string parent_dir;
};

// A refused parent folder is answered as a successful call whose record carries `error` and
// `code`, so the caller must look into the record and not just at the call's outcome.
Result<fa::ArxivImportResult> arxiv_import(CommandContext&, const ArxivImportArgs& args) {
  auto parent = paperloom_core::fetch::paper_folder::confine_to_library(args.parent_dir);
  if (!parent) {
    fa::ArxivImportResult r;
    r.error = parent.error().display();
    r.code = "parse-error";
    return r;
  }
  // Takes the path that the library check returned, not the raw argument.
  return fa::import(args.input, *parent);
}

Result<std::vector<s::SearchHit>> arxiv_search(CommandContext&, const InArgs<s::ArxivSearchArgs>& call) {
  return s::arxiv_search(call.args);
}

}  // namespace

}  // namespace paperloom_lib::commands::arxiv

// Has to precede `table()`, where the handler that reads this record is instantiated.
PL_ARGS_RECORD(paperloom_lib::commands::arxiv::ArxivImportArgs, field("urlOrId", &T::input), field("parentDir", &T::parent_dir));

namespace paperloom_lib::commands::arxiv {

std::span<const CommandSpec> table() {
  // Static, because the returned span merely points at the entries.
  static const CommandSpec t[] = {
      {"arxiv_import", Mode::Async, blocking_command<&arxiv_import>},
      {"arxiv_search", Mode::Async, blocking_command<&arxiv_search>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::arxiv
