// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
// The feeds' conversions from the services' answers to FeedItems, and the
// search expressions they send. Pure: no requests here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/feeds/fetch.h"
#include "app/feeds/report.h"

namespace paperloom_lib::commands::feeds {

// ---- arXiv new submissions ----

// At most eight phrases of letters, digits (any script), hyphens and single
// blanks; later repeats (ASCII case aside) dropped.
std::vector<std::string> query_phrases(const std::vector<std::string>& keywords);
std::optional<std::string> any_of(const std::vector<std::string>& terms);
// The arXiv search expression of the categories (at most eight) and keyword
// phrases; nothing when neither leaves a term.
std::optional<std::string> arxiv_new_query(const std::vector<std::string>& categories,
                                           const std::vector<std::string>& keywords);
std::vector<FeedItem> arxiv_entries_to_items(std::vector<paperloom_core::search::ArxivAtomEntry> entries);

// ---- Hacker News ----

struct HnStory {
  std::string arxiv_id;
  std::string title;
  std::string story_id;
  std::uint32_t points = 0;
  std::uint32_t comments = 0;
};

// One story per arXiv paper (the one with most points), most points first.
std::vector<HnStory> hn_stories(const Json& answer);
FeedItem hn_story_to_item(HnStory story, const ArxivEntries& lookup);

// ---- Europe PMC ----

// Plain text of marked-up text: tags dropped (block tags become a blank), the
// five basic entities decoded once.
std::string strip_tags(std::string_view text);
std::optional<FeedItem> europepmc_result_to_item(const Json& result);

// ---- OpenAlex rising works ----

// "T" and digits from a topic id or URL ("https://openalex.org/t10320" gives "T10320").
std::optional<std::string> topic_id(std::string_view text);
std::optional<FeedItem> openalex_work_to_item(const Json& work);

// ---- Hugging Face ----

enum class HfPeriod { Trending, Today, Week, Month };
std::string_view hf_period_name(HfPeriod p);  // "Trending", …

struct Ymd {
  int year;
  unsigned month, day;
};
// (parameter name, current value, previous value).
struct HfSpans {
  std::string name, current, previous;
};
HfSpans hf_spans(HfPeriod period, Ymd today);
std::optional<FeedItem> hf_entry_to_item(const Json& entry);

}  // namespace paperloom_lib::commands::feeds

template <>
struct paperloom_core::json::Variants<paperloom_lib::commands::feeds::HfPeriod> {
  using P = paperloom_lib::commands::feeds::HfPeriod;
  static constexpr std::string_view name = "HfPeriod";
  static constexpr std::array<std::pair<std::string_view, P>, 4> values{{
      {"trending", P::Trending},
      {"today", P::Today},
      {"week", P::Week},
      {"month", P::Month},
  }};
};
