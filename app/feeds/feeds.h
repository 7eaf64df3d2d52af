// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
// The research feeds: new arXiv submissions, arXiv papers discussed on Hacker
// News, Hugging Face daily papers, Europe PMC preprints and rising OpenAlex
// works, each read through the feed cache. A call with nothing to ask answers an
// empty report without a request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/feeds/items.h"
#include "app/feeds/report.h"
#include "core/error.h"

namespace paperloom_lib::commands::feeds {

struct ArxivNewFeedArgs {
  std::vector<std::string> categories;
  std::vector<std::string> keywords;
  std::uint32_t limit = 30;
  bool force = false;
};
struct HackerNewsFeedArgs {
  std::uint32_t days = 7;
  std::uint32_t limit = 30;
  bool force = false;
};
struct HuggingFaceFeedArgs {
  HfPeriod period = HfPeriod::Trending;
  std::uint32_t limit = 30;
  bool force = false;
};

struct EuropePmcFeedArgs {
  std::vector<std::string> keywords;
  std::uint32_t days = 30;
  std::uint32_t limit = 30;
  bool force = false;
};

struct OpenAlexRisingFeedArgs {
  std::string root_path;
  std::vector<std::string> topic_ids;
  std::uint32_t days = 90;
  std::uint32_t limit = 30;
  bool force = false;
};

Result<FeedReport> arxiv_new_feed(const ArxivNewFeedArgs& a);
Result<FeedReport> hackernews_feed(const HackerNewsFeedArgs& a);
Result<FeedReport> huggingface_feed(const HuggingFaceFeedArgs& a);
Result<FeedReport> europepmc_feed(const EuropePmcFeedArgs& a);
// The library's OpenAlex key and contact address are read on every call, a
// cache hit too: they are part of what a call answers with, not of the report.
Result<FeedReport> openalex_rising_feed(const OpenAlexRisingFeedArgs& a);

}  // namespace paperloom_lib::commands::feeds
