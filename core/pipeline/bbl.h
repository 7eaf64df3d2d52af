// Compiled LaTeX bibliographies (`thebibliography` lists of `\bibitem`s, as
// BibTeX writes them into `.bbl` files) read into entries by fixed heuristics.
// Pure functions; the patterns are compiled once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipeline/bib.h"

namespace paperloom_core::pipeline::bbl {

struct BblParse {
  std::vector<bib::BibEntry> entries;
  std::vector<bib::BblWarning> warnings;
  std::size_t seen = 0;
};

BblParse parse(std::string_view text);

std::string latex_to_text(std::string_view fragment);
std::string strip_command_keep_arg(std::string_view text, std::string_view command);
std::optional<std::int32_t> year_from_text(std::string_view text);
std::string strip_trailing_punct(std::string_view text);
std::optional<std::string> find_url(std::string_view text);
std::string snippet(std::string_view text);

}  // namespace paperloom_core::pipeline::bbl
