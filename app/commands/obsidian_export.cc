// Writing chosen papers of the open library as notes into an Obsidian vault.
// The vault, its sub-folder and the papers all come from the page; the vault
// must be a picked folder or lie in a library, and the exporter
// (core/obsidian_export) does the work through the held export folder and
// owns every other failure.
#include "app/commands/args.h"
#include "core/fs/beneath.h"
#include "core/fs/scope.h"
#include "core/obsidian_export/obsidian_export.h"

namespace paperloom_lib::commands::obsidian_export {

namespace oe = paperloom_core::obsidian_export;

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

struct ObsidianExportArgs {
  std::string root_path;
  std::string vault_path;
  std::string subfolder;
  Json papers;
};

// The vault is a folder the researcher picked in the folder dialog (a pick
// stays granted across runs) or a folder inside a library: a folder the page
// merely names is refused, and the credential, start-up and program places
// stay out of reach even when picked.
Error vault_refusal(const std::string& vault) {
  return Error::msg("The vault " + vault + " was not chosen with \u201cChoose\u2026\u201d: the export writes notes only into " +
                    "a vault chosen there, or into a folder inside a library.");
}

Result<OpenJson> export_papers(CommandContext&, const InArgs<ObsidianExportArgs>& in) {
  namespace files = paperloom_core::files;
  const auto& a = in.args;
  if (trim(a.root_path).empty()) return std::unexpected(Error::invalid("no universe is open"));
  const std::string vault = trim(a.vault_path);
  if (vault.empty()) return std::unexpected(Error::invalid("choose an Obsidian vault folder first"));
  // The floor first, as named; then the exporter's own checks: an absolute,
  // existing vault and plain folder names below it.
  if (auto g = files::guard_floor(std::filesystem::path(vault) / trim(a.subfolder) / "note.md"); !g) {
    return std::unexpected(g.error());
  }
  auto dir = oe::resolve_export_dir(vault, a.subfolder);
  if (!dir) return std::unexpected(dir.error());
  // Judged once, where it leads; the notes are then written through the held
  // folder alone.
  auto at = files::judge_beneath(*dir, files::Reach::Write);
  if (!at) {
    if (at.error().kind() == paperloom_core::error::Kind::Io) return std::unexpected(at.error());
    return std::unexpected(vault_refusal(vault));
  }
  auto papers = oe::read_papers(a.papers);
  if (!papers) return std::unexpected(papers.error());
  auto summary = on_blocking_pool([&]() -> Result<oe::ObsidianExportSummary> {
    if (papers->empty()) return oe::export_papers_into(-1, *dir, a.root_path, vault, *papers);
    PL_ASSIGN_OR_RETURN(files::GuardedFile folder, files::open_folder(*at, true));
    return oe::export_papers_into(folder.fd(), *dir, a.root_path, vault, *papers);
  });
  if (!summary) return std::unexpected(summary.error());
  return OpenJson{oe::to_json(*summary)};
}

}  // namespace

}  // namespace paperloom_lib::commands::obsidian_export

PL_ARGS_RECORD(paperloom_lib::commands::obsidian_export::ObsidianExportArgs, field("rootPath", &T::root_path),
               field("vaultPath", &T::vault_path), field("subfolder", &T::subfolder), field("papers", &T::papers));

namespace paperloom_lib::commands::obsidian_export {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"obsidian_export_papers", Mode::Async, command<&export_papers>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::obsidian_export
