// Writing chosen papers of the open library as notes into an Obsidian vault.
// The vault, its sub-folder and the papers all come from the page; the exporter
// (core/obsidian_export) does the work and owns every other failure.
#include "app/commands/args.h"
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

Result<OpenJson> export_papers(CommandContext&, const InArgs<ObsidianExportArgs>& in) {
  const auto& a = in.args;
  if (trim(a.root_path).empty()) return std::unexpected(Error::invalid("no universe is open"));
  const std::string vault = trim(a.vault_path);
  if (vault.empty()) return std::unexpected(Error::invalid("choose an Obsidian vault folder first"));
  // The vault is remembered across runs, so it is not held to this run's
  // picks; the floor (start-up, git and program entries, credentials) holds.
  if (auto g = paperloom_core::files::guard_floor(std::filesystem::path(vault) / trim(a.subfolder) / "note.md"); !g) {
    return std::unexpected(g.error());
  }
  auto papers = oe::read_papers(a.papers);
  if (!papers) return std::unexpected(papers.error());
  auto summary = on_blocking_pool([&]() -> Result<oe::ObsidianExportSummary> {
    return oe::export_papers(a.root_path, vault, a.subfolder, *papers);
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
