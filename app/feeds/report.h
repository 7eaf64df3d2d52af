// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
// The records every research feed answers with: one FeedItem per entry and one
// FeedReport per answer. Every member of both is always written, an absent
// value as null, so the page never has to tell a missing key from a null one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.h"
#include "core/search/hit.h"

namespace paperloom_lib::commands::feeds {

struct FeedItem {
  paperloom_core::search::SearchHit hit;
  std::optional<std::string> published;  // YYYY-MM-DD
  std::vector<std::string> categories;
  std::optional<std::string> venue;
  std::optional<std::string> tldr;
  std::optional<std::uint32_t> upvotes;
  std::optional<std::uint32_t> points;
  std::optional<std::uint32_t> comments;
  std::optional<std::uint32_t> citations;
  std::optional<std::uint32_t> github_stars;
  std::optional<std::string> discussion_url;
  std::optional<std::string> github_url;
  std::optional<std::string> project_url;
  std::optional<std::string> image_url;
  std::optional<std::string> via;  // only alphaXiv's own items fill it

  bool operator==(const FeedItem&) const = default;
};

struct FeedReport {
  std::vector<FeedItem> items;
  std::optional<std::string> period;
  bool fell_back = false;
  std::int64_t fetched_at = 0;  // Unix seconds of the moment the answer arrived

  bool operator==(const FeedReport&) const = default;
};

// A report of these items stamped with the current time.
FeedReport report(std::vector<FeedItem> items, std::optional<std::string> period, bool fell_back);

}  // namespace paperloom_lib::commands::feeds

PL_JSON_RECORD(paperloom_lib::commands::feeds::FeedItem, field("hit", &T::hit), field("published", &T::published),
               field("categories", &T::categories), field("venue", &T::venue), field("tldr", &T::tldr),
               field("upvotes", &T::upvotes), field("points", &T::points), field("comments", &T::comments),
               field("citations", &T::citations), field("githubStars", &T::github_stars),
               field("discussionUrl", &T::discussion_url), field("githubUrl", &T::github_url),
               field("projectUrl", &T::project_url), field("imageUrl", &T::image_url), field("via", &T::via));
PL_JSON_RECORD(paperloom_lib::commands::feeds::FeedReport, field("items", &T::items), field("period", &T::period),
               field("fellBack", &T::fell_back), field("fetchedAt", &T::fetched_at));
