// Export of library papers as Markdown notes into an Obsidian vault. Repeatable:
// a later run finds the note it wrote before and rewrites only what it owns (a
// set of front matter keys and the region between two marker lines), leaving the
// user's own text, keys and tags alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/fetch/metadata_writer.h"

namespace paperloom_core::obsidian_export {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kStart = "%% orvanta:start %%";
inline constexpr std::string_view kEnd = "%% orvanta:end %%";
inline constexpr std::string_view kDeepLink = "paperloom://widget?route=paper&id=";

struct Sites {
  std::string arxiv = "https://arxiv.org";
  std::string doi = "https://doi.org";
  std::string doi_host = "doi.org";
};

// ---- the run ----
struct ObsidianExportPaper {
  std::string id;
  std::string citekey;
};
enum class SkipReason { MarkersMissing, NotInLibrary };
struct ObsidianExportSkip {
  std::string paper_id;
  std::optional<std::string> file;
  SkipReason reason;
};
struct ObsidianExportFailure {
  std::string paper_id;
  std::string error;
};
struct ObsidianExportSummary {
  std::string dir;
  std::vector<std::string> created;
  std::vector<std::string> updated;
  std::uint32_t unchanged = 0;
  std::vector<ObsidianExportSkip> skipped;
  std::vector<ObsidianExportFailure> failed;
};
Json to_json(const ObsidianExportSummary& s);
// Reads "papers" elements: {"id", "citekey"}, both required.
Result<std::vector<ObsidianExportPaper>> read_papers(const Json& v);

Result<fs::path> resolve_export_dir(std::string_view vault, std::string_view subfolder);
bool is_single_component(std::string_view text);
Result<ObsidianExportSummary> export_papers(const fs::path& root, std::string_view vault, std::string_view subfolder,
                                            const std::vector<ObsidianExportPaper>& papers, const Sites& sites = {});
// The same run into an export folder held open (`folder`, a descriptor of the
// folder `dir`, which lies in the vault): every note and its temporary file is
// read, made and renamed inside that very folder by one entry name, never
// through a link, so a folder on the way swapped meanwhile changes nothing.
Result<ObsidianExportSummary> export_papers_into(int folder, const fs::path& dir, const fs::path& root,
                                                 const fs::path& vault, const std::vector<ObsidianExportPaper>& papers,
                                                 const Sites& sites = {});

// ---- note format ----
enum class AnnotationKind { Highlight, Note };
struct ExportAnnotation {
  std::string text;
  std::optional<std::string> comment;
  std::optional<std::string> colour;
  std::optional<std::uint32_t> page;
  double first = 0;
  double second = 0;
  std::int64_t created_at = 0;
  AnnotationKind kind = AnnotationKind::Highlight;
  bool operator==(const ExportAnnotation&) const = default;
};

struct NoteInput {
  std::string id;
  std::string citekey;
  fetch::metadata_writer::MetadataYaml metadata;
  std::vector<std::string> tags;
  std::vector<ExportAnnotation> annotations;
  std::optional<std::string> notes_link;
};

struct RenderedNote {
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;  // ten keys, fixed order
  std::vector<std::string> tags;
  std::optional<std::string> alias;
  std::string region;
};

// The owned front matter keys in the order of a new note.
const std::vector<std::string>& owned_keys();

RenderedNote render_note(const NoteInput& in, const Sites& sites = {});
std::string new_note(const RenderedNote& n);
std::optional<std::string> fresh_entry_text(const RenderedNote& n, std::string_view key);
std::string yaml_quote(std::string_view text);
std::optional<std::string> yaml_list(std::string_view key, const std::vector<std::string>& items);
std::string md_link(std::string_view label, std::string_view target);
void push_quoted_lines(std::string& out, std::string_view text);
std::vector<ExportAnnotation> parse_annotations(std::string_view json_text);
std::optional<std::int32_t> year_of(std::string_view text);
std::string deep_link(std::string_view id);

// ---- merge ----
struct FrontmatterSpan {
  std::size_t body_start = 0, body_end = 0, after = 0;
};
struct FrontmatterEntry {
  std::optional<std::string> key;
  std::string text;
  bool operator==(const FrontmatterEntry&) const = default;
};
std::optional<FrontmatterSpan> split_frontmatter(std::string_view text);
std::vector<FrontmatterEntry> split_entries(std::string_view body);
std::optional<std::string> top_level_key(std::string_view line);
std::optional<std::vector<std::string>> entry_list(std::string_view entry_text, std::string_view separators);
std::optional<std::string> frontmatter_scalar(std::string_view text, std::string_view key);
std::optional<std::string> ledger_read(std::string_view region, std::string_view prefix);
// Nothing when the note has no complete region.
std::optional<std::string> merge_note(std::string_view text, const RenderedNote& rendered);

// ---- the export folder ----
struct FolderIndex {
  std::map<std::string, std::string> by_id;
  std::set<std::string> taken;     // lower case
  std::set<std::string> id_owned;  // lower case
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_identifier;

  void claim(const std::string& id, const std::string& name);
  bool is_taken(std::string_view name) const;
  bool has_id_owner(std::string_view name) const;
};
Result<FolderIndex> scan_folder(const fs::path& folder);
// The index of the folder held open as `folder` (`shown` names it in errors).
Result<FolderIndex> scan_folder_at(int folder, const fs::path& shown);
std::vector<std::string> paper_identifiers(const std::optional<std::string>& doi, const std::optional<std::string>& arxiv);
bool region_mentions_paper(std::string_view text, std::string_view id);
std::string readable_stem(const fetch::metadata_writer::MetadataYaml& meta, std::string_view fallback);
std::string sanitize_stem(std::string_view text);
namespace surname {
bool is_suffix(std::string_view word);
std::optional<std::string> of(std::string_view author);
}  // namespace surname
std::string allocate_filename(const std::string& stem, const FolderIndex& index, const fs::path& folder);
std::string allocate_filename_at(const std::string& stem, const FolderIndex& index, int folder);

}  // namespace paperloom_core::obsidian_export
