// Namespace paperloom_lib::commands::topics, the path its callers name; it lives in app/discovery/topics/.
// Research topics looked up in OpenAlex, outside the library: the topic
// autocomplete and one topic's details, with the same normalised ids ("T…") as
// the library's own topics. Details are kept for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::topics {

using paperloom_core::json::Json;

struct TopicSearchArgs {
  std::string query;
  std::string root_path;
};

struct TopicDetailsArgs {
  std::string topic_id;
  std::string root_path;
};

struct TopicSummary {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> works_count;
};

struct TopicDetails {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::optional<std::string> subfield, field, domain;
  std::optional<std::uint32_t> works_count;
};

std::optional<TopicSummary> autocomplete_topic(const Json& result);
std::optional<TopicDetails> topic_record_to_details(const Json& record);

paperloom_core::Result<std::vector<TopicSummary>> topic_search(const TopicSearchArgs& args);
paperloom_core::Result<TopicDetails> topic_details(const TopicDetailsArgs& args);

}  // namespace paperloom_lib::commands::topics

// rootPath comes first: the array form of both argument records is [rootPath, query or topicId].
PL_JSON_RECORD(paperloom_lib::commands::topics::TopicSearchArgs, field("rootPath", &T::root_path),
               field("query", &T::query));
PL_JSON_RECORD(paperloom_lib::commands::topics::TopicDetailsArgs, field("rootPath", &T::root_path),
               field("topicId", &T::topic_id));
PL_JSON_RECORD(paperloom_lib::commands::topics::TopicSummary, field("id", &T::id), field("name", &T::name),
               field("description", &T::description), field("worksCount", &T::works_count));
PL_JSON_RECORD(paperloom_lib::commands::topics::TopicDetails, field("id", &T::id), field("name", &T::name),
               field("description", &T::description), field("keywords", &T::keywords),
               field("subfield", &T::subfield), field("field", &T::field), field("domain", &T::domain),
               field("worksCount", &T::works_count));
