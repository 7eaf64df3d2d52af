// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
// The one in-memory cache of feed reports that every feed command (and the
// alphaXiv feeds) reads through. Entries are keyed by a text naming the feed
// and its parameters ("hn:7:30", "alphaxiv:hot:20"), served while younger than
// the caller's time-to-live and never written to disk.
//
// The cache's lock is held only to copy one entry in or out, never while a
// fetch runs, so two callers missing the same key both fetch and the later
// store wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/feeds/report.h"
#include "app/universe/timing.h"
#include "core/error.h"

namespace paperloom_lib::commands::feeds {

using paperloom_core::Result;

// A feed's own fetch: the report, or the message the command answers with.
using FeedFetch = std::function<Result<FeedReport>()>;

namespace cache {

inline constexpr std::size_t kCapacity = 64;

struct Cached {
  FeedReport report;
  universe::SteadyTime at;  // when it was stored, on the cache's monotonic clock
};

class FeedCache {
 public:
  // Ages are measured on `clock` (tests pass a clock they move by hand).
  explicit FeedCache(std::shared_ptr<universe::Clock> clock);

  // A copy of the entry's report when it is younger than `ttl` (an entry
  // exactly `ttl` old is stale); a stale entry is neither served nor removed.
  std::optional<FeedReport> lookup(std::string_view key, std::chrono::seconds ttl);
  // Stores `report` under `key` as of now. A new key arriving at a full cache
  // first evicts the entry stored longest ago; replacing a key evicts nothing.
  void store(const std::string& key, const FeedReport& report);
  // Removes every entry whose key starts with `prefix` (all of them for "").
  void forget(std::string_view prefix);

  // The read-through protocol: a fresh entry unless `force`, else `fetch`. A
  // failed fetch answers its message and leaves the cache as it was (an older
  // entry is kept but not offered in place of the failure).
  Result<FeedReport> cached(const std::string& key, std::chrono::seconds ttl, bool force, const FeedFetch& fetch);

  std::size_t size();
  bool contains(std::string_view key);

 private:
  std::shared_ptr<universe::Clock> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Cached> entries_;
};

// The process-wide cache, made on first use on the real monotonic clock.
FeedCache& CACHE();

}  // namespace cache

// `cache::CACHE().cached(...)`: every feed command wraps its fetch in this.
Result<FeedReport> cached_feed(const std::string& key, std::chrono::seconds ttl, bool force, const FeedFetch& fetch);
// Drops the process-wide cache's entries under `prefix`; the alphaXiv
// integration calls it after a sign-in ("alphaxiv:") or a folder change
// ("alphaxiv:folder:").
void forget_cached(std::string_view prefix);

}  // namespace paperloom_lib::commands::feeds
