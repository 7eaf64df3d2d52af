// Namespace paperloom_lib::commands::topics, the path its callers name; it lives in app/discovery/topics/.
// The library's OpenAlex research topics: read from every paper's openalex.json
// sidecar, merged into one list with the papers that carry each topic, most
// papers first. A process-wide memo keeps each sidecar's topics while its
// modification time and size stay the same, so a repeated request reads only
// sidecars that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::topics {

struct LibraryTopic {
  std::string id;
  std::string name;
  std::optional<std::string> subfield, field, domain;
  std::vector<std::string> paper_ids;
  std::uint32_t primary_count = 0;
};

struct LibraryTopicsReport {
  std::vector<LibraryTopic> topics;
  std::uint32_t papers_with_topics = 0;
  std::uint32_t paper_count = 0;
};

// Blocking (it reads files). Papers whose folder lies outside `root` are read
// as having no sidecar.
LibraryTopicsReport aggregate_topics(const std::vector<std::pair<std::string, std::string>>& papers,
                                     const std::filesystem::path& root);
// The same for every paper of the library at `root_path`, as its index lists
// them. Blocking.
paperloom_core::Result<LibraryTopicsReport> topics_of_library(const std::string& root_path);

namespace sidecar_memo {
// Entries in the memo, for tests.
std::size_t size();
}  // namespace sidecar_memo

}  // namespace paperloom_lib::commands::topics

PL_JSON_RECORD(paperloom_lib::commands::topics::LibraryTopic, field("id", &T::id), field("name", &T::name),
               field("subfield", &T::subfield), field("field", &T::field), field("domain", &T::domain),
               field("paperIds", &T::paper_ids), field("primaryCount", &T::primary_count));
PL_JSON_RECORD(paperloom_lib::commands::topics::LibraryTopicsReport, field("topics", &T::topics),
               field("papersWithTopics", &T::papers_with_topics), field("paperCount", &T::paper_count));
