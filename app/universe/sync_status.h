// The records the front end exchanges with the git synchronisation of a root
// (status, merge preview, the user's resolutions) and the small pure functions
// that fill and check them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/record.h"

namespace paperloom_lib::universe::sync_status {

using paperloom_core::json::Json;

// A new state also needs a row in the Variants table near the end of this header, whose size is
// fixed at 6. state_of chooses among the first five; NotGit is what a fresh GitSyncStatus holds.
enum class GitSyncState { InSync, Ahead, Behind, Diverged, NoUpstream, NotGit };

struct PeerHeadRelation {
  std::string head;
  // Read this before the counts: a head added with known false still carries 0 and 0, the same
  // numbers as a head with nothing missing and nothing extra.
  bool known = false;
  std::uint32_t missing = 0;
  std::uint32_t extra = 0;
  bool operator==(const PeerHeadRelation&) const = default;
};

// A default object already describes a folder without git, and its empty optional fields are
// written as null, not left out. LoopSyncInfo::apply lays the loop's pause, times and error over
// it.
struct GitSyncStatus {
  bool is_git = false;
  std::optional<std::string> branch, head, upstream_head, remote_url;
  std::uint32_t ahead = 0, behind = 0, dirty = 0;
  GitSyncState state = GitSyncState::NotGit;
  std::optional<std::int64_t> last_commit_at, last_pull_at, last_push_at;
  // Set and cleared together by LoopSyncInfo::apply; the kind is a short word such as push,
  // conflict or commit that goes with the text.
  std::optional<std::string> last_error, error_kind;
  bool paused = false;
  bool auto_sync = false;
  std::vector<PeerHeadRelation> peers;
};

struct ConflictedFile {
  std::string path;
  std::optional<std::string> base, ours, theirs;
  bool binary = false;
  // A null text above does not mean that the side lacks the file, since a side can exist with its
  // text left null; these flags tell the two cases apart.
  bool base_exists = false, ours_exists = false, theirs_exists = false;
  bool operator==(const ConflictedFile&) const = default;
};

struct MergePreview {
  std::string head;
  std::string upstream;
  bool unrelated = false;
  std::vector<ConflictedFile> files;
};

// Read from an object with a required kind. The text is required when the kind is text, and an
// unknown kind is an error, not a fallback to the default Ours.
struct Resolved {
  enum class Kind { Ours, Theirs, Deleted, Text } kind = Kind::Ours;
  std::string text;  // Text only
  bool operator==(const Resolved&) const = default;
};

struct FileResolution {
  std::string path;
  Resolved resolved;
  // The object form may leave out both copies, which gives nullopt; the array form needs all four
  // places and takes null for an absent copy.
  std::optional<std::string> copy_ours_to;
  std::optional<std::string> copy_theirs_to;
  bool operator==(const FileResolution&) const = default;
};

struct UniverseGitMergeResolvedArgs {
  std::string root_path;
  std::string head;
  std::string upstream;
  std::vector<FileResolution> resolutions;
};

struct LoopSyncInfo {
  std::optional<std::int64_t> last_pull_at, last_push_at;
  // Several can be set at once but a status shows one: commit first, then the conflict text when
  // paused, then push, then pull.
  std::optional<std::string> last_pull_error, last_push_error, last_commit_error;
  bool paused = false;

  void apply(GitSyncStatus& status) const;
};

std::string_view state_name(GitSyncState s);
// inSync/ahead/behind/diverged from the counts; noUpstream without a resolving upstream.
GitSyncState state_of(bool upstream_resolves, std::uint32_t ahead, std::uint32_t behind);

Json to_json(const GitSyncStatus& s);
Json to_json(const ConflictedFile& f);
Json to_json(const std::optional<MergePreview>& p);

paperloom_core::Result<Resolved> read_resolved(const Json& v);
paperloom_core::Result<FileResolution> read_file_resolution(const Json& v);
paperloom_core::Result<UniverseGitMergeResolvedArgs> read_merge_resolved_args(const Json& v);
// What read_merge_resolved_args reads (its object form), described for the bridge.
struct MergeResolvedArgsShape {
  static Json shape();
};

// Two counts split by white space, each with at most one leading plus. Other text gives nullopt,
// including a third number or a count above 4294967295.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_left_right(std::string_view text);
std::vector<std::string> sanitize_peer_heads(const std::vector<std::string>& heads);
bool is_safe_relative_path(std::string_view path);
std::uint32_t count_porcelain_changes(std::string_view text);
// Not empty, no leading "-", no white space or control character.
bool is_valid_remote_part(std::string_view s);

}  // namespace paperloom_lib::universe::sync_status

namespace paperloom_lib::universe {
// The trimmed name and URL of a remote the user gave, or the refusal text.
paperloom_core::Result<std::pair<std::string, std::string>> validate_remote(std::string_view name, std::string_view url);
}  // namespace paperloom_lib::universe

namespace paperloom_core::json {
template <>
struct Variants<paperloom_lib::universe::sync_status::GitSyncState> {
  using S = paperloom_lib::universe::sync_status::GitSyncState;
  static constexpr std::string_view name = "GitSyncState";
  // These strings are what the front end sees in state, so changing one changes the exchanged data
  // even if the enum stays as it is.
  static constexpr std::array<std::pair<std::string_view, S>, 6> values = {{{"inSync", S::InSync},
                                                                            {"ahead", S::Ahead},
                                                                            {"behind", S::Behind},
                                                                            {"diverged", S::Diverged},
                                                                            {"noUpstream", S::NoUpstream},
                                                                            {"notGit", S::NotGit}}};
};
}  // namespace paperloom_core::json

// The order of the fields is the order of the keys in the output, which the tests compare as text.
PL_JSON_RECORD(paperloom_lib::universe::sync_status::PeerHeadRelation, field("head", &T::head),
               field("known", &T::known), field("missing", &T::missing), field("extra", &T::extra));
PL_JSON_RECORD(paperloom_lib::universe::sync_status::GitSyncStatus, field("isGit", &T::is_git),
               field("branch", &T::branch), field("head", &T::head), field("upstreamHead", &T::upstream_head),
               field("remoteUrl", &T::remote_url), field("ahead", &T::ahead), field("behind", &T::behind),
               field("dirty", &T::dirty), field("state", &T::state), field("lastCommitAt", &T::last_commit_at),
               field("lastPullAt", &T::last_pull_at), field("lastPushAt", &T::last_push_at),
               field("lastError", &T::last_error), field("errorKind", &T::error_kind), field("paused", &T::paused),
               field("autoSync", &T::auto_sync), field("peers", &T::peers));
PL_JSON_RECORD(paperloom_lib::universe::sync_status::ConflictedFile, field("path", &T::path), field("base", &T::base),
               field("ours", &T::ours), field("theirs", &T::theirs), field("binary", &T::binary),
               field("baseExists", &T::base_exists), field("oursExists", &T::ours_exists),
               field("theirsExists", &T::theirs_exists));
PL_JSON_RECORD(paperloom_lib::universe::sync_status::MergePreview, field("head", &T::head),
               field("upstream", &T::upstream), field("unrelated", &T::unrelated), field("files", &T::files));
