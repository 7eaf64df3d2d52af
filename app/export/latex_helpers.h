// Namespace paperloom_lib::commands::latex, the path its callers name; it lives in app/export/.
// The pure pieces of the LaTeX build and SyncTeX navigation: the search path
// handed to latexmk and synctex, the stale-build test, the engine-log section,
// the readers of synctex's output and the path forms its answers are given in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace paperloom_lib::commands::latex {

// The TeX distributions' usual folders, then the process's own PATH.
std::string tex_path();

std::optional<std::filesystem::file_time_type> pdf_mtime(const std::filesystem::path& path);

// latexmk short-circuited instead of rebuilding, or an auxiliary file was cut off.
bool stale_build_state(std::string_view latexmk_stdout, std::string_view engine_log);

// Appends "\n\n===== <stem>.log =====\n" and the log, unless the log is blank.
void append_engine_log(std::string& log, std::string_view stem, std::string_view engine_log);

struct SynctexEdit {
  std::optional<std::string> input;
  std::optional<std::uint32_t> line;
  std::optional<std::int32_t> column;
};
SynctexEdit parse_synctex_edit(std::string_view output);

struct SynctexViewHit {
  std::uint32_t page = 0;
  std::optional<double> x, y, h, v, width, height;
};
std::optional<SynctexViewHit> parse_synctex_view(std::string_view output);

// Links, "." and ".." resolved; the path as given when it cannot be resolved.
std::string canonical_path_string(const std::filesystem::path& path);

// `path` inside `prefix` (whole components) re-rooted at `root`; otherwise unchanged.
std::string rebase_onto_root(std::string_view path, std::string_view root, std::string_view prefix);

}  // namespace paperloom_lib::commands::latex
