// library_topics: the OpenAlex research topics of a library's papers, from
// their sidecars; topic_search and topic_details: topics looked up in OpenAlex
// (app/discovery/topics/).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/discovery/topics/aggregate.h"
#include "app/discovery/topics/openalex_topics.h"

namespace paperloom_lib::commands::topics {

struct LibraryTopicsArgs {
  std::string root_path;
};

}  // namespace paperloom_lib::commands::topics

PL_ARGS_RECORD(paperloom_lib::commands::topics::LibraryTopicsArgs, field("rootPath", &T::root_path));

namespace paperloom_lib::commands::topics {
namespace {

// InArgs means that the page nests its values one level deeper, as {"args": {"rootPath": "..."}};
// a rootPath at the top level is not where it is looked for.
Result<LibraryTopicsReport> library_topics(CommandContext&, const InArgs<LibraryTopicsArgs>& call) {
  return topics_of_library(call.args.root_path);
}

// The suffix keeps the handler's name apart from the topic_search it calls, so that taking its
// address in the table stays unambiguous.
Result<std::vector<TopicSummary>> topic_search_command(CommandContext&, const InArgs<TopicSearchArgs>& call) {
  return topic_search(call.args);
}

Result<TopicDetails> topic_details_command(CommandContext&, const InArgs<TopicDetailsArgs>& call) {
  return topic_details(call.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  // The handlers work through sidecar files or a lookup in OpenAlex before they return, so all
  // three run as blocking_command.
  static const CommandSpec t[] = {
      {"library_topics", Mode::Async, blocking_command<&library_topics>},
      {"topic_details", Mode::Async, blocking_command<&topic_details_command>},
      {"topic_search", Mode::Async, blocking_command<&topic_search_command>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::topics
