// Search over a library's free-standing Markdown notes (the folder "notes" of
// the root): a linear scan of at most 1500 files per request, scored by where
// the query's words occur (title, path, body), with a plain-text snippet
// around the first match. No index is kept between requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace paperloom_core::search::notes {

inline constexpr std::size_t kMaxFiles = 1500;
inline constexpr std::size_t kMaxChars = 200000;

struct NotesSearchArgs {
  std::string root_path;
  std::string query;
  std::uint32_t limit = 8;
  std::optional<std::string> scope_path;
};

struct NoteCandidate {
  std::string path;      // relative to the notes folder
  std::string abs_path;
  std::string text;
};

struct NoteSearchHit {
  std::string path;
  std::string abs_path;
  std::string title;
  std::string snippet;
  std::int64_t score = 0;
};

struct NoteSearchReply {
  std::vector<NoteSearchHit> hits;
  std::uint32_t scanned = 0;
  bool truncated = false;
};

// Trims the query, answers an empty one at once, brings the limit into 1..30
// and runs the search (blocking).
NoteSearchReply notes_search(const NotesSearchArgs& args);
// The blocking job: `query` trimmed and not empty, `limit` 1..30.
NoteSearchReply search_notes_blocking(const std::filesystem::path& root, std::string_view query,
                                      const std::optional<std::string>& scope, std::size_t limit);
// Scores, orders (stable, best first) and cuts; pure.
std::vector<NoteSearchHit> rank_notes(const std::vector<NoteCandidate>& notes, std::string_view query,
                                      std::size_t limit);

std::string relative_to(const std::filesystem::path& base, const std::filesystem::path& path);
bool path_is_within(const std::filesystem::path& candidate, const std::filesystem::path& base);
std::string_view truncate_chars(std::string_view text, std::size_t n);
void inline_plain(std::string_view line, std::string& out);

}  // namespace paperloom_core::search::notes

namespace paperloom_core::json {
template <>
struct Record<search::notes::NotesSearchArgs> {
  using T = search::notes::NotesSearchArgs;
  static constexpr std::string_view name = "NotesSearchArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("query", &T::query),
                                                 opt_field("limit", &T::limit), field("scopePath", &T::scope_path));
};
}  // namespace paperloom_core::json

PL_JSON_RECORD(paperloom_core::search::notes::NoteSearchHit, field("path", &T::path), field("absPath", &T::abs_path),
               field("title", &T::title), field("snippet", &T::snippet), field("score", &T::score));
PL_JSON_RECORD(paperloom_core::search::notes::NoteSearchReply, field("hits", &T::hits), field("scanned", &T::scanned),
               field("truncated", &T::truncated));
