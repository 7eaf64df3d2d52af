// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
#include "app/feeds/feeds.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "app/feeds/cache.h"
#include "app/feeds/fetch.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::feeds {
namespace {

using paperloom_core::Error;

namespace net = paperloom_core::net;
namespace ep = paperloom_core::net::endpoints;
using namespace std::chrono_literals;

// Brings the limit into 1 to 50: 0 becomes 1 and 500 becomes 50. Callers clamp before building the
// cache key, so limits of 50 and 500 share one entry.
std::uint32_t feed_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, 50); }

Ymd today_utc() {
  // Flooring to days drops the time of day, which gives the UTC date whatever the machine's time
  // zone.
  const auto d = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{d};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Pads with zeros, so 5 March 2024 gives 2024-03-05, the form the date filters and cache keys
// below use.
std::string day_text(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Only the fields a feed item is made of, not whole work records.
constexpr const char* kRisingSelect =
    "id,doi,title,display_name,publication_year,publication_date,ids,authorships,cited_by_count,"
    "abstract_inverted_index,primary_location";

}  // namespace

Result<FeedReport> arxiv_new_feed(const ArxivNewFeedArgs& a) {
  const std::uint32_t limit = feed_limit(a.limit);
  auto query = arxiv_new_query(a.categories, a.keywords);
  // Returns ahead of the cache, so an empty question takes up no entry and does not wait on the
  // limiter.
  if (!query) return report({}, std::nullopt, false);
  const std::string key = fmt::format("arxiv:{}:{}", *query, limit);
  // The lambda captures locals by reference. That holds because cached_feed runs it before
  // returning and does not keep it; a fetch run later would need copies.
  return cached_feed(key, 1800s, a.force, [&]() -> Result<FeedReport> {
    const std::string url = paperloom_core::net::base(ep::kArxivApi) + "/api/query?" +
                            net::form_query({{"search_query", *query},
                                             {"sortBy", "submittedDate"},
                                             {"sortOrder", "descending"},
                                             {"max_results", std::to_string(limit)}});
    // Waits for the arXiv limiter right before the request. Being inside the fetch, the wait is
    // skipped on a cache hit.
    paperloom_core::fetch::arxiv_limiter::LIMITER().until_ready();
    auto text = get_text(arxiv_client(), url, "arXiv");
    if (!text) return std::unexpected(text.error());
    return report(arxiv_entries_to_items(paperloom_core::search::parse_arxiv_atom_entries(*text)), std::nullopt, false);
  });
}

Result<FeedReport> hackernews_feed(const HackerNewsFeedArgs& a) {
  const std::uint32_t days = std::clamp<std::uint32_t>(a.days, 1, 365);
  const std::uint32_t limit = feed_limit(a.limit);
  // The key holds the clamped number of days, not the start time. `since` is worked out inside the
  // fetch, so the window moves forward with each refetch while the key stays the same.
  return cached_feed(fmt::format("hn:{}:{}", days, limit), 1800s, a.force, [&]() -> Result<FeedReport> {
    // For 7 days this goes back 7 * 86400 = 604800 seconds. The operands are widened to signed 64
    // bits before the arithmetic.
    const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(days) * 86400;
    std::string domain = "arxiv.org";
    // Asks for 300 hits whatever the limit, because hn_stories drops unusable links and merges
    // stories about the same paper before the cut to `limit`.
    const std::string url = paperloom_core::net::base(ep::kHackerNewsApi) + "/api/v1/search?" +
                            net::form_query({{"query", domain},
                                             {"restrictSearchableAttributes", "url"},
                                             {"tags", "story"},
                                             {"numericFilters", fmt::format("created_at_i>{},points>5", since)},
                                             {"hitsPerPage", "300"}});
    auto answer = get_json(paperloom_core::fetch::http_client::CLIENT(), url, "Hacker News");
    if (!answer) return std::unexpected(answer.error());
    auto stories = hn_stories(*answer);
    // Cutting before the arXiv lookup keeps that request to at most 50 ids.
    if (stories.size() > limit) stories.resize(limit);
    std::vector<std::string> ids;
    // The ids are copied out here because the loop below moves the stories away.
    for (const auto& s : stories) ids.push_back(s.arxiv_id);
    // Stories show without arXiv metadata when the lookup fails.
    ArxivEntries lookup = arxiv_lookup(ids).value_or(ArxivEntries{});
    std::vector<FeedItem> items;
    for (auto& s : stories) items.push_back(hn_story_to_item(std::move(s), lookup));
    return report(std::move(items), std::nullopt, false);
  });
}

Result<FeedReport> huggingface_feed(const HuggingFaceFeedArgs& a) {
  const std::uint32_t limit = feed_limit(a.limit);
  // The date is read once and used for both the key and the spans, so a fetch that runs past
  // midnight still stores its report under the day it asked about.
  const Ymd today = today_utc();
  const std::string key = fmt::format("hf:{}:{:04}-{:02}-{:02}:{}", hf_period_name(a.period), today.year, today.month,
                                      today.day, limit);
  // Trending and Today are kept for 30 minutes, the longer periods for 3 hours. The date in the
  // key also starts a new entry on each UTC day.
  const auto ttl = (a.period == HfPeriod::Trending || a.period == HfPeriod::Today) ? 1800s : 10800s;
  return cached_feed(key, ttl, a.force, [&]() -> Result<FeedReport> {
    if (a.period == HfPeriod::Trending) {
      auto items = hf_fetch("sort", "trending", limit);
      if (!items) return std::unexpected(items.error());
      return report(std::move(*items), std::nullopt, false);
    }
    const HfSpans spans = hf_spans(a.period, today);
    auto first = hf_fetch(spans.name, spans.current, limit);
    if (!first) return std::unexpected(first.error());
    // Eight items are enough to keep the current span and spare the second request.
    if (first->size() >= 8) return report(std::move(*first), spans.current, false);
    // A period that has only just begun falls back to the one before it.
    auto second = hf_fetch(spans.name, spans.previous, limit);
    // An error here fails the whole call, even if the first span had a few items. Nothing is
    // stored then, so the next call asks again.
    if (!second) return std::unexpected(second.error());
    // The previous span must have strictly more items. With 3 now and 5 before, the report names
    // the previous span and sets `fell_back`; with 3 and 3 the current span stays.
    if (second->size() > first->size()) return report(std::move(*second), spans.previous, true);
    return report(std::move(*first), spans.current, false);
  });
}

Result<FeedReport> europepmc_feed(const EuropePmcFeedArgs& a) {
  const std::uint32_t limit = feed_limit(a.limit);
  const std::uint32_t days = std::clamp<std::uint32_t>(a.days, 1, 365);
  const auto phrases = query_phrases(a.keywords);
  // Must come before the query is built, since no phrases would leave an empty pair of brackets in
  // it.
  if (phrases.empty()) return report({}, std::nullopt, false);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::string query = "(";
  // Quotes the phrases and joins them with OR: a and b give ("a" OR "b") once the bracket is
  // closed below.
  for (std::size_t i = 0; i < phrases.size(); ++i) query += (i ? " OR \"" : "\"") + phrases[i] + "\"";
  // The dates become part of the query and so of the cache key. A new UTC day therefore misses
  // even when the 3 hours are not over.
  query += fmt::format(") AND SRC:PPR AND FIRST_PDATE:[{} TO {}]", day_text(today - std::chrono::days{days}), day_text(today));
  return cached_feed(fmt::format("europepmc:{}:{}", query, limit), 10800s, a.force, [&]() -> Result<FeedReport> {
    const std::string url = paperloom_core::net::base(ep::kEuropePmcApi) + "/search?" +
                            net::form_query({{"query", query}, {"sort", "FIRST_PDATE_D desc"}, {"resultType", "core"},
                                             {"format", "json"}, {"pageSize", std::to_string(limit)}});
    auto answer = get_json(paperloom_core::fetch::http_client::CLIENT(), url, "Europe PMC");
    if (!answer) return std::unexpected(answer.error());
    if (answer->is_object()) {
      // The service can report a problem inside an answer that arrived as valid JSON. Turning it
      // into an error keeps it from being cached as an empty feed.
      if (auto e = answer->find("errMsg"); e != answer->end() && e->is_string()) {
        return std::unexpected(Error::msg("Europe PMC: " + e->get<std::string>()));
      }
    }
    std::vector<FeedItem> items;
    // An answer without the expected list is not an error: it gives an empty report, which is
    // cached like any other.
    if (answer->is_object()) {
      auto list = answer->find("resultList");
      if (list != answer->end() && list->is_object()) {
        auto results = list->find("result");
        if (results != list->end() && results->is_array()) {
          for (const auto& r : *results) {
            if (auto item = europepmc_result_to_item(r)) items.push_back(std::move(*item));
          }
        }
      }
    }
    return report(std::move(items), std::nullopt, false);
  });
}

Result<FeedReport> openalex_rising_feed(const OpenAlexRisingFeedArgs& a) {
  const std::uint32_t limit = feed_limit(a.limit);
  const std::uint32_t days = std::clamp<std::uint32_t>(a.days, 7, 1095);
  std::vector<std::string> topics;
  for (const auto& t : a.topic_ids) {
    if (auto id = topic_id(t)) topics.push_back(*id);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also makes
  // the key independent of the order the caller used: T2, T1, T2 and T1, T2 both join to T1|T2.
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  // The cut follows the sort, so the ten ids kept are the first in text order, where T10 comes
  // before T2, and not the first ten given.
  if (topics.size() > 10) topics.resize(10);
  if (topics.empty()) return report({}, std::nullopt, false);
  std::string joined;
  for (const auto& t : topics) joined += (joined.empty() ? "" : "|") + t;
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // The key leaves out the root path and the settings, so libraries that ask about the same topics
  // share one report.
  const std::string key = fmt::format("openalex:{}:{}:{}:{}", joined, days, limit, day_text(today));
  // Read on every call, a cache hit too: the library's settings are part of
  // what a call answers with, not of the cached report.
  const auto settings = paperloom_core::universe_settings::UniverseSettings::load(a.root_path);
  return cached_feed(key, 86400s, a.force, [&]() -> Result<FeedReport> {
    // In an OpenAlex filter commas mean AND and bars mean OR, so a work needs one of the topics,
    // one of the three types and a date inside the window.
    const std::string filter = fmt::format(
        "primary_topic.id:{},from_publication_date:{},to_publication_date:{},is_retracted:false,type:article|preprint|review",
        joined, day_text(today - std::chrono::days{days}), day_text(today));
    const std::string url = openalex_url(paperloom_core::net::base(ep::kOpenAlexApi) + "/works",
                                         {{"filter", filter}, {"sort", "cited_by_count:desc"},
                                          {"per-page", std::to_string(limit)},
                                          {"select", kRisingSelect}},
                                         settings.openalex);
    auto answer = openalex_get(url, settings.openalex);
    if (!answer) return std::unexpected(answer.error());
    std::vector<FeedItem> items;
    if (auto results = answer->find("results"); answer->is_object() && results != answer->end() && results->is_array()) {
      for (const auto& w : *results) {
        if (auto item = openalex_work_to_item(w)) items.push_back(std::move(*item));
      }
    }
    return report(std::move(items), std::nullopt, false);
  });
}

}  // namespace paperloom_lib::commands::feeds
