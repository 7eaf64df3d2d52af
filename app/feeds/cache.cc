// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
#include "app/feeds/cache.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace paperloom_lib::commands::feeds {

// Stamps the report with wall-clock seconds at build time. The cache never reads this stamp: it
// measures age on its own clock, so a served copy still shows when its data was fetched.
FeedReport report(std::vector<FeedItem> items, std::optional<std::string> period, bool fell_back) {
  FeedReport r;
  r.items = std::move(items);
  r.period = std::move(period);
  r.fell_back = fell_back;
  r.fetched_at = static_cast<std::int64_t>(std::time(nullptr));
  return r;
}

namespace cache {

FeedCache::FeedCache(std::shared_ptr<universe::Clock> clock) : clock_(std::move(clock)) {}

std::optional<FeedReport> FeedCache::lookup(std::string_view key, std::chrono::seconds ttl) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.at >= ttl) return std::nullopt;
  return it->second.report;
}

void FeedCache::store(const std::string& key, const FeedReport& report) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The key is looked up before the size is checked, so replacing one of 64 entries does not evict
  // another. With 64 entries and a new key, the scan drops the smallest `at`, and the size is 64
  // again after the insert.
  if (it == entries_.end() && entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
    it = entries_.end();
  }
  if (it != entries_.end()) {
    it->second = Cached{report, now};
  } else {
    entries_.emplace(key, Cached{report, now});
  }
}

void FeedCache::forget(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first.starts_with(prefix); });
}

// Takes no lock itself, because lookup() and store() each lock `mu_` and std::mutex must not be
// locked twice by one thread. With `force` the lookup is skipped but the result is still stored,
// so a forced call renews the entry for later callers.
Result<FeedReport> FeedCache::cached(const std::string& key, std::chrono::seconds ttl, bool force,
                                     const FeedFetch& fetch) {
  if (!force) {
    if (auto hit = lookup(key, ttl)) return std::move(*hit);
  }
  auto fetched = fetch();
  if (!fetched) return fetched;
  store(key, *fetched);
  return fetched;
}

std::size_t FeedCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool FeedCache::contains(std::string_view key) {
  std::lock_guard lock(mu_);
  return entries_.contains(std::string(key));
}

// A function-local static is initialised once even when several threads make the first call
// together.
FeedCache& CACHE() {
  static FeedCache cache(universe::system_clock());
  return cache;
}

}  // namespace cache

Result<FeedReport> cached_feed(const std::string& key, std::chrono::seconds ttl, bool force, const FeedFetch& fetch) {
  return cache::CACHE().cached(key, ttl, force, fetch);
}

void forget_cached(std::string_view prefix) { cache::CACHE().forget(prefix); }

}  // namespace paperloom_lib::commands::feeds
