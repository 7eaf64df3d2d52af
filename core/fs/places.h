// The places the guards compare paths with (the protected folders of a home,
// the program's own folders, the start-up entries), resolved once and again
// only when something on the way to one of them changes.
//
// Every folder a resolution passes through is watched (inotify) for a change
// of the entry the way takes there: an entry made, removed, renamed or
// replaced by a link, or its permissions changed. Such a change, by any
// process, is queued by the kernel before the call that made it returns, so a
// judgement that reads the queue first never uses a resolution older than the
// file system it judges. Where changes cannot be watched (no inotify left, a
// folder that cannot be watched, a relative path), nothing is kept and every
// judgement resolves afresh. Changes the kernel does not report (a mount, an
// edit on another computer of a network home) are not seen; a page can make
// neither.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::files {

// Resolves places for one kept set, and says whether the result may be kept.
class PlaceResolver {
 public:
  // `resolve_for_guard` of the path, its way watched first; the path itself
  // when it resolves nowhere.
  std::filesystem::path resolve(const std::filesystem::path& path);
  // Whether every resolution so far is watched.
  bool watched() const { return watched_; }

 private:
  bool watched_ = true;
};

// The current state of the watched ways: the same number as when a set was
// resolved means nothing on any of its ways changed since. Nothing when
// changes cannot be watched at all.
std::optional<std::uint64_t> places_epoch();

// One judgement of a path, on this thread, while it lasts: the change queue is
// read once, at its start, and that state stands for all of it (as a path is
// judged at one moment and then used by descriptor). Judgements may nest.
class PlacesMoment {
 public:
  PlacesMoment();
  ~PlacesMoment();
  PlacesMoment(const PlacesMoment&) = delete;
  PlacesMoment& operator=(const PlacesMoment&) = delete;
};

// `p` lies at or below `prefix`, both absolute and lexically normal (as
// resolutions are): compared as text, which for such paths is comparing their
// components.
bool within_resolved(std::string_view p, std::string_view prefix);
// `p` as a lexically normal absolute text without a trailing separator.
std::string normal_text(const std::filesystem::path& p);

// A few sets of resolved places, each under its key (a home, the environment's
// folders), kept while nothing on their ways changed.
template <class Value>
class WatchedPlaces {
 public:
  using Build = std::function<Value(PlaceResolver&)>;

  std::shared_ptr<const Value> get(const std::string& key, const Build& build) {
    const auto epoch = places_epoch();
    if (epoch) {
      std::lock_guard lock(mu_);
      for (const auto& e : entries_) {
        if (e.epoch == *epoch && e.key == key) return e.value;
      }
    }
    PlaceResolver resolver;
    auto value = std::make_shared<const Value>(build(resolver));
    // Kept under the state it began in: a change made while it was resolved
    // moves the state on, and the next judgement resolves again.
    if (epoch && resolver.watched()) {
      std::lock_guard lock(mu_);
      // Another thread saw a later state already: that one's sets stay.
      for (const auto& e : entries_) {
        if (e.epoch > *epoch) return value;
      }
      std::erase_if(entries_, [&](const Entry& e) { return e.key == key || e.epoch < *epoch; });
      if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
      entries_.push_back(Entry{key, *epoch, value});
    }
    return value;
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  struct Entry {
    std::string key;
    std::uint64_t epoch;
    std::shared_ptr<const Value> value;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace paperloom_core::files
