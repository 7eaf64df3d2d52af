// The papers of one library as the front end reads them: list pages, one paper,
// ranked full-text search (also called directly by the assistant's library
// search), and deletion with the clean-up of other papers' manual links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command.h"
#include "core/db/papers.h"
#include "core/pipeline/links_yaml.h"

namespace paperloom_lib::commands::papers {

struct SearchArgs {
  std::string root_path;
  std::string query;
  std::uint32_t limit = 50;
  std::optional<std::string> tag;
  bool any_words = false;
};

struct GetArgs {
  std::string root_path;
  std::string paper_id;
};

// Best first, at most `limit` (clamped to 1..1000); a query without a usable
// word gives no hits. Fails with the index's error.
Result<std::vector<paperloom_core::db::papers::PaperHit>> papers_search_fts(const SearchArgs& args);

// The format of links.yaml lives with the pipeline, which rewrites it too.
using paperloom_core::pipeline::links_yaml::build_links_yaml;
using paperloom_core::pipeline::links_yaml::parse_links_yaml;
using paperloom_core::pipeline::links_yaml::remove_link_from_yaml;

// Nothing when `folder` may be trashed as a paper of `root`: it lies directly
// below the root (links resolved) and is not the library's own data folder.
// Otherwise the refusal text.
std::optional<std::string> refuse_paper_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace paperloom_lib::commands::papers
