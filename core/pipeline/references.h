// `references.json`: the works a paper cites, as the pipeline builds them from
// the arXiv HTML page, the `.bib`/`.bbl` files of its source and the works its
// OpenAlex match cites; with the rules that key and merge those references.
// Everything but the file helpers at the end is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace paperloom_core::pipeline::arxiv_html {
struct HtmlReference;
}
namespace paperloom_core::pipeline::bib {
struct BibEntry;
struct BibCollection;
}  // namespace paperloom_core::pipeline::bib

namespace paperloom_core::pipeline {

struct RichReference {
  std::string raw;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::int32_t> year;
  std::vector<std::string> authors;
  std::optional<std::string> cite_key;
  std::optional<std::string> entry_type;
  std::optional<std::string> journal;
  std::optional<std::string> booktitle;
  std::optional<std::string> publisher;
  std::optional<std::string> pages;
  std::optional<std::string> volume;
  std::optional<std::string> number;
  std::optional<std::string> url;
  std::optional<std::string> source;
  bool operator==(const RichReference&) const = default;
};

struct RefsFile {
  std::uint32_t version = 2;
  std::vector<RichReference> references;
};

inline constexpr std::string_view kReferencesFile = "references.json";

// The exact text of the file: two-space indent, keys in their fixed order,
// absent fields and an empty author list left out, no final line break.
std::string serialize_refs_file(const std::vector<RichReference>& references);
// Reads the file's text: only `references` is looked at (missing: empty list);
// every key of a reference is optional, unknown keys are ignored, a repeated
// key, a null `raw`/`authors` or a `year` that is no 32-bit integer fails the read.
Result<std::vector<RichReference>> parse_refs_file(std::string_view text);

RichReference from_html(const arxiv_html::HtmlReference& ref);

// "arxiv:…", else "doi:…", else "title:…" for a title long enough to match on.
std::optional<std::string> canonical_ref_key(const RichReference& ref);

std::string format_bib_raw(const bib::BibEntry& entry);

struct BibMerge {
  std::vector<RichReference> references;
  std::uint64_t linked = 0;
  std::uint64_t unmatched = 0;
};
BibMerge merge_refs_with_bib(std::vector<RichReference> references, std::vector<bib::BibEntry> entries);

// Logs what the bibliography collection found, file by file.
void log_bib_report(std::string_view paper_id, const bib::BibCollection& report);

std::optional<std::string> openalex_arxiv_id(const nlohmann::ordered_json& work);
RichReference openalex_work_to_ref(const nlohmann::ordered_json& work);

// ---- the file in a paper folder ----

// Replaces `<folder>/references.json`; a failure carries the context "references.json write".
Status write_refs_file(const std::filesystem::path& folder, const std::vector<RichReference>& references);

enum class RefsFileState { Missing, Read, Unreadable };
struct RefsOnDisk {
  RefsFileState state = RefsFileState::Missing;
  std::vector<RichReference> references;
  std::string error;  // why an existing file could not be used
};
RefsOnDisk read_refs_file(const std::filesystem::path& folder);

// Appends the works cited by the paper's OpenAlex match (`openalex.json`) that
// `references.json` does not hold yet, and rewrites the file when it added any;
// gives the number added. An existing `references.json` that cannot be read is
// kept as it is (nothing is merged) rather than replaced by the OpenAlex works.
Result<std::uint64_t> merge_openalex_into_references(const std::filesystem::path& folder);

}  // namespace paperloom_core::pipeline
