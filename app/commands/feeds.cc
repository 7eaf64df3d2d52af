// feed_*: the research feeds (new arXiv submissions, arXiv papers discussed on
// Hacker News, Hugging Face daily papers, Europe PMC preprints, rising OpenAlex
// works), each read through the feed cache (app/feeds/).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/feeds/feeds.h"

PL_ARGS_RECORD(paperloom_lib::commands::feeds::EuropePmcFeedArgs, field("keywords", &T::keywords),
               opt_field("days", &T::days), opt_field("limit", &T::limit), opt_field("force", &T::force));
PL_ARGS_RECORD(paperloom_lib::commands::feeds::OpenAlexRisingFeedArgs, field("rootPath", &T::root_path),
               field("topicIds", &T::topic_ids), opt_field("days", &T::days), opt_field("limit", &T::limit),
               opt_field("force", &T::force));
// Every field of these two may be left out, so the list form would take any
// list, an empty one included, for a record: only the object form is read.
template <>
struct paperloom_core::json::Record<paperloom_lib::commands::feeds::ArxivNewFeedArgs> {
  using T = paperloom_lib::commands::feeds::ArxivNewFeedArgs;
  static constexpr std::string_view name = "ArxivNewFeedArgs";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(opt_field("categories", &T::categories), opt_field("keywords", &T::keywords),
                                                 opt_field("limit", &T::limit), opt_field("force", &T::force));
};
template <>
struct paperloom_core::json::Record<paperloom_lib::commands::feeds::HackerNewsFeedArgs> {
  using T = paperloom_lib::commands::feeds::HackerNewsFeedArgs;
  static constexpr std::string_view name = "HackerNewsFeedArgs";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(opt_field("days", &T::days), opt_field("limit", &T::limit), opt_field("force", &T::force));
};
PL_ARGS_RECORD(paperloom_lib::commands::feeds::HuggingFaceFeedArgs, field("period", &T::period),
               opt_field("limit", &T::limit), opt_field("force", &T::force));

namespace paperloom_lib::commands::feeds {
namespace {

Result<FeedReport> feed_arxiv_new(CommandContext&, const InArgs<ArxivNewFeedArgs>& call) {
  return arxiv_new_feed(call.args);
}

Result<FeedReport> feed_hackernews(CommandContext&, const InArgs<HackerNewsFeedArgs>& call) {
  return hackernews_feed(call.args);
}

Result<FeedReport> feed_huggingface(CommandContext&, const InArgs<HuggingFaceFeedArgs>& call) {
  return huggingface_feed(call.args);
}

Result<FeedReport> feed_europepmc(CommandContext&, const InArgs<EuropePmcFeedArgs>& call) {
  return europepmc_feed(call.args);
}

Result<FeedReport> feed_openalex_rising(CommandContext&, const InArgs<OpenAlexRisingFeedArgs>& call) {
  return openalex_rising_feed(call.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"feed_arxiv_new", Mode::Async, blocking_command<&feed_arxiv_new>},
      {"feed_europepmc", Mode::Async, blocking_command<&feed_europepmc>},
      {"feed_hackernews", Mode::Async, blocking_command<&feed_hackernews>},
      {"feed_huggingface", Mode::Async, blocking_command<&feed_huggingface>},
      {"feed_openalex_rising", Mode::Async, blocking_command<&feed_openalex_rising>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::feeds
