// The on-disk cache of OpenReview forums and venues, one folder per account:
//   <root>/<sha-256 of the profile id>/forums/<forum id>.json   (a Snapshot)
//   <root>/<sha-256 of the profile id>/venues/<sha-256 of the venue id>.json
// A forum file is updated only under its lock; every write replaces the file
// whole. Removing the cache (sign-out) waits for the updates in progress and
// makes those that started before it write nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/fetch/openreview_api.h"

namespace paperloom_core::fetch::openreview_cache {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// 64 lower-case hexadecimal digits of the SHA-256 of `text`.
std::string sha256_hex(std::string_view text);
fs::path profile_dir(const fs::path& cache_root, std::string_view profile_id);
// OpenReview's forum ids are ASCII letters, digits, "-" and "_"; any other id
// is refused rather than mapped, so two forums never share a file.
Result<fs::path> forum_path(const fs::path& account_dir, std::string_view forum_id);
fs::path venue_path(const fs::path& account_dir, std::string_view venue_id);

// The lock of one forum file, keyed by its path.
std::mutex& forum_lock(const fs::path& forum_file);

struct RatingEvent {
  std::string note_id;
  std::string reviewer;
  std::optional<double> from;
  double to = 0;
  std::int64_t at_ms = 0;
};

struct Snapshot {
  std::uint32_t version = 0;
  std::optional<Json> view;  // the forum as last fetched
  std::int64_t fetched_at_ms = 0;
  std::int64_t seen_at_ms = 0;
  std::vector<RatingEvent> history;
  std::set<std::string> notified;
  std::uint32_t polls = 0;
};

Json to_json(const Snapshot& s);
Json to_json(const RatingEvent& e);
// The default snapshot for anything that cannot be read.
Snapshot read_snapshot(const fs::path& forum_file);
// The writers of the cache take the epoch at the start of their update: a write
// whose epoch has passed (the cache was removed meanwhile) is refused.
std::uint64_t cache_epoch();
Status write_snapshot(const fs::path& forum_file, const Snapshot& snapshot, std::optional<std::uint64_t> epoch = std::nullopt);

struct VenueEntry {
  Json info;  // the venue's settings; "id" names the venue
  std::int64_t fetched_at_ms = 0;
};
std::optional<VenueEntry> read_venue(const fs::path& venue_file);
Status store_venue(const fs::path& venue_file, const VenueEntry& entry, std::optional<std::uint64_t> epoch = std::nullopt);
// Fetched less than a day before `now_ms` (a future time counts as current), for `venue_id`.
bool venue_current(const VenueEntry& entry, std::string_view venue_id, std::int64_t now_ms);

// The summary of a cached forum; none without a view.
std::optional<Json> digest_of(const Snapshot& snapshot);
// Marks the forum seen now: its digest afterwards, none when nothing is cached.
Result<std::optional<Json>> mark_seen(const fs::path& account_dir, std::string_view forum_id, std::int64_t now_ms);
// Every cached forum's digest, latest activity first.
std::vector<Json> digests(const fs::path& account_dir);

// The changes from the stored forum to a newly fetched view, as ForumChange
// objects: new replies, rating changes, edited reviews, deletions, the status.
std::vector<Json> diff(const Snapshot& stored, const Json& view);
// {"view","digest","history"} of a snapshot with a view.
std::optional<Json> cached(const Snapshot& snapshot);
// The refresh's update of the forum file under its lock: compares, records the
// rating history and the reported keys, writes, and answers the RefreshOutcome
// {"forum","changes","toNotify","first"}. `at_epoch` is the cache epoch the
// refresh began in. A file that cannot be written is a "network" error.
std::expected<Json, openreview_api::ApiError> record(const fs::path& account_dir, Json view, std::int64_t now_ms,
                    std::optional<std::uint64_t> at_epoch = std::nullopt);

// Removes the whole cache root (every account's folder) under every forum lock.
Status remove_cache_root(const fs::path& cache_root);

}  // namespace paperloom_core::fetch::openreview_cache
