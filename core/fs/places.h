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
  // Only watches the way to `path`, for a set that looks at what lies there
  // itself (after this, so a change from now on is seen).
  void watch(const std::filesystem::path& path);
  // The same, and the content of the file the way ends at: a file kept by
  // what it holds, which another process may write in place.
  void watch_file(const std::filesystem::path& file);
  // Whether every resolution so far is watched.
  bool watched() const { return watched_; }

 private:
  bool watched_ = true;
};

// Watches the way to `folder` (absolute, lexically normal, the folder a name
// was found in with no link on the way) when it is not watched yet in the
// current state: from then on, while `places_epoch` stays, nothing on that way
// was made, removed, renamed or replaced by a link. False when it cannot be
// watched.
bool watch_folder_way(std::string_view folder);

// The current state of the watched ways: the same number as when a set was
// resolved means nothing on any of its ways changed since. Nothing when
// changes cannot be watched at all.
std::optional<std::uint64_t> places_epoch();
// The same read from the queue now, even within a judgement: for an act that
// relies on nothing having changed since its judgement.
std::optional<std::uint64_t> places_epoch_now();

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
// Which judgement of this thread is under way (the same number for all of it,
// and a new one for the next), 0 outside any: what one judgement looked up
// once stands for the rest of it.
std::uint64_t places_moment();

// `p` lies at or below `prefix`, both absolute and lexically normal (as
// resolutions are): compared as text, which for such paths is comparing their
// components.
inline bool within_resolved(std::string_view p, std::string_view prefix) {
  if (prefix.size() == 1 && prefix.front() == '/') return !p.empty() && p.front() == '/';
  // The cheap tells first: a place is compared with many names, and most
  // names have no separator just where it ends.
  if (p.size() < prefix.size()) return false;
  if (p.size() != prefix.size() && p[prefix.size()] != '/') return false;
  if (!prefix.empty() && p[prefix.size() - 1] != prefix.back()) return false;
  return p.compare(0, prefix.size(), prefix) == 0;
}
// `p` as `lexically_normal` has it, without a trailing separator (but for
// "/" itself): "." for a relative path that normalises to nothing, "" for "".
// Linear in the length of the text.
std::string normal_text(std::string_view p);
std::string normal_text(const std::filesystem::path& p);
inline std::string normal_text(const std::string& p) { return normal_text(std::string_view(p)); }
// Whether `p` is absolute and written as `normal_text` writes it already.
bool normal_absolute(std::string_view p);
inline std::string normal_text(const char* p) { return normal_text(std::string_view(p)); }

// The places a guard refuses, for telling whether a name judged by its own
// text (where the kernel met no link on its way, RESOLVE_NO_SYMLINKS) could
// still be one of them: a file system that takes names regardless of case
// (FAT, NTFS, a folder marked so on ext4) opens "~/.SSH" as "~/.ssh", where
// the text alone is not the name of the place. Told apart in ASCII only: a
// text or place that is not all ASCII counts as possibly any place.
class FoldedPlaces {
 public:
  void add(std::string_view place);
  // `text` (absolute, normal) may lie at or in one of the places when case
  // is not told apart.
  bool may_hold(std::string_view text) const;
  // The same for a text in ASCII lower case already.
  bool may_hold_lower(std::string_view lower) const;

 private:
  std::vector<std::string> lower_;  // in ASCII lower case
  bool ascii_ = true;                // every place added was ASCII text
  // What all the places begin with, and for each byte that follows it the
  // places with that byte there (those that are the start itself under 0):
  // a name is compared only with the places that could hold it.
  std::string start_;
  std::vector<std::vector<std::size_t>> after_ = std::vector<std::vector<std::size_t>>(256);
};
// The environment the places are found from ($HOME and the XDG folders'
// variables) as a number that changes whenever one of them does: what was
// found from them holds while it stays. Looked at once for each judgement.
std::uint64_t places_env();

// Whether every byte of `text` is ASCII; its ASCII lower case.
bool ascii_text(std::string_view text);
std::string ascii_lower(std::string_view text);

// A few sets of resolved places, each under its key (a home, the environment's
// folders), kept while nothing on their ways changed.
template <class Value>
class WatchedPlaces {
 public:
  using Build = std::function<Value(PlaceResolver&)>;

  // `kept`, when given, tells whether the set is one kept under the current
  // state (and so stands for as long as that state does).
  std::shared_ptr<const Value> get(const std::string& key, const Build& build, bool* kept = nullptr) {
    if (kept) *kept = false;
    const auto epoch = places_epoch();
    if (epoch) {
      std::lock_guard lock(mu_);
      for (const auto& e : entries_) {
        if (e.epoch == *epoch && e.key == key) {
          if (kept) *kept = true;
          return e.value;
        }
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
      if (kept) *kept = true;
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
