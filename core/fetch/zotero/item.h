// A Zotero item in the library's own vocabulary: its metadata record, the keys
// that match it against existing papers (arXiv identifier, DOI, title and
// year), its tags in `tags.yaml`, and its child notes in the Zotero block of
// `notes.md`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/zotero/records.h"

namespace paperloom_core::fetch::zotero {

namespace fs = std::filesystem;

metadata_writer::MetadataYaml build_metadata(const std::string& paper_id, const ZoteroItem& item);
std::optional<std::string> canonical_doi(std::string_view text);
std::optional<std::string> sniff_arxiv_id(const ZoteroItem& item);
std::string normalize_title(std::string_view text);
std::optional<std::int32_t> year_of(std::string_view text);
// A `year` beside a `published` whose head is no year (the date as typed in Zotero);
// none otherwise.
void set_year_from_date(metadata_writer::MetadataYaml& m);
std::string strip_html(std::string_view text);
std::string decode_entities(std::string_view text);
std::optional<std::string> format_creator(const ZoteroCreator& c);
std::string paper_id_from_folder(const fs::path& folder);

// The tags of a `tags.yaml`; nothing when the file exists but is no tag list
// this program can read back (so it is never rewritten from an empty list).
std::optional<std::vector<std::string>> read_tags_yaml_checked(const fs::path& path);
// Never fails: a missing or unreadable file is the empty list.
std::vector<std::string> read_tags_yaml(const fs::path& path);
// True when `tags.yaml` was rewritten with the sorted, deduplicated union.
Result<bool> merge_tags(const fs::path& folder, const std::vector<std::string>& tags);

// ---- duplicate index ----
class DedupIndex {
 public:
  static Result<DedupIndex> load(const fs::path& root);
  void insert_paper(const std::string& paper_id, const ZoteroItem& item);
  std::optional<std::string> find(const ZoteroItem& item) const;
  std::optional<std::string> lookup_arxiv(const std::string& key) const;
  std::optional<std::string> lookup_doi(const std::string& key) const;
  std::optional<std::string> lookup_title_year(const ZoteroItem& item) const;

 private:
  std::unordered_map<std::string, std::string> by_doi_, by_arxiv_;
  std::map<std::pair<std::string, std::int32_t>, std::vector<std::string>> by_title_year_;
};

// ---- notes block ----
inline constexpr std::string_view kNotesStart = "<!-- zotero-notes:start -->";
inline constexpr std::string_view kNotesEnd = "<!-- zotero-notes:end -->";

std::string html_to_markdown(std::string_view html);
std::string notes_markdown(const ZoteroItem& item);
bool write_notes_md(const fs::path& folder, const ZoteroItem& item);
Result<bool> sync_notes_section(const fs::path& folder, std::string_view notes, bool skip_if_present);
// Replaces (or with no section removes) the block between the two markers.
Result<bool> set_marked_section(const fs::path& file, std::string_view start, std::string_view end,
                                const std::optional<std::string>& section);

}  // namespace paperloom_core::fetch::zotero
