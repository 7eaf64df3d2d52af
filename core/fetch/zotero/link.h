// The link between a paper folder and one Zotero item: `zotero.json` with the
// item's library and key, the versions and digests seen at the last
// synchronisation and the two field snapshots a three-way merge starts from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::fetch::zotero::link {

namespace fs = std::filesystem;

struct FieldView {
  std::string title;
  std::vector<std::string> authors;
  std::string abstract;
  std::string date;
  std::string venue;
  std::string doi;
  std::string url;
  std::vector<std::string> tags;
  std::vector<std::string> collections;
  bool operator==(const FieldView&) const = default;

  FieldView normalized() const;
  // {"title":...} without blanks, the nine keys in order.
  std::string compact_json() const;
};

struct ZoteroLink {
  std::uint32_t schema = 0;
  std::string library;
  std::string key;
  std::uint64_t item_version = 0;
  std::string remote_hash;
  FieldView base_local;
  FieldView base_remote;
  std::map<std::string, std::string> annotations;
  std::string notes_hash;
  std::vector<std::string> attachments;
  std::string attachments_hash;
  std::vector<std::string> files;
  bool deleted_remote = false;
  std::string synced_at;
  bool operator==(const ZoteroLink&) const = default;

  static ZoteroLink make(std::string library, std::string key);
};

// SHA-256 over each part's 8-byte little-endian length and bytes, as lower-case hex.
std::string hash_hex(const std::vector<std::string>& parts);

Result<ZoteroLink> parse_zotero_link(std::string_view text);
// The pretty form stored in `zotero.json` (no line break at the end).
std::string render(const ZoteroLink& link);
// Nothing for a missing, unreadable, unparsable or keyless file, or one that is
// not a regular file (a pipe there is never waited on).
std::optional<ZoteroLink> read_link(const fs::path& folder);
// False when the stored link already equals `link` in every field but `syncedAt`.
Result<bool> write_link(const fs::path& folder, const ZoteroLink& link);

struct Conflict {
  std::string local, remote, winner;
};
struct ScalarMerge {
  std::string local, remote, base_local, base_remote;
  std::optional<Conflict> conflict;
};
struct SetMerge {
  std::vector<std::string> local, remote;
};
struct FieldConflict {
  std::string field, local, remote, winner;
};
struct MergeInput {
  FieldView local, remote, base_local, base_remote;
  std::set<std::string> tracked_collections;
  bool local_wins = false;
  bool push = false;
};
struct MergeOutcome {
  FieldView local, remote, base_local, base_remote;
  std::vector<FieldConflict> conflicts;
};

ScalarMerge merge_scalar(const std::string& l, const std::string& r, const std::string& bl, const std::string& br,
                         bool local_wins, bool push);
SetMerge merge_set(const std::vector<std::string>& l, const std::vector<std::string>& r,
                   const std::vector<std::string>& bl, const std::vector<std::string>& br, bool push);
MergeOutcome merge(const MergeInput& in);

}  // namespace paperloom_core::fetch::zotero::link
