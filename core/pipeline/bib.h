// Bibliographies of a LaTeX source folder: the `.bib` and `.bbl` files below
// it, filtered by what its `.tex` files cite, and the reference index that
// finds the entry of a reference by DOI, arXiv identifier or title.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace paperloom_core::pipeline::bib {

// One entry of a `.bib` or `.bbl` bibliography.
struct BibEntry {
  std::string citeKey;
  std::string entryType;
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::int32_t> year;
  std::optional<std::string> journal;
  std::optional<std::string> booktitle;
  std::optional<std::string> publisher;
  std::optional<std::string> pages;
  std::optional<std::string> volume;
  std::optional<std::string> number;
  std::optional<std::string> url;
  std::optional<std::string> doi;
  std::optional<std::string> arxivId;

  bool operator==(const BibEntry&) const = default;
};

// The entry's JSON form: fixed key order, absent fields (and an empty author list) left out.
nlohmann::ordered_json to_json(const BibEntry& entry);

// An item of a `.bbl` file that gave no entry.
struct BblWarning {
  std::string reason;
  std::string snippet;
  std::size_t index = 0;
  bool operator==(const BblWarning&) const = default;
};

enum class BibFileFormat { Bibtex, Thebibliography, Empty };
std::string_view format_name(BibFileFormat format);  // "Bibtex", "Thebibliography", "Empty"

struct BibFileReport {
  std::string file;
  BibFileFormat format = BibFileFormat::Empty;
  std::size_t seen = 0;
  std::size_t parsed = 0;
  std::optional<std::size_t> kept;
  std::vector<BblWarning> skipped;
  std::optional<std::string> error;
};

struct BibCollection {
  std::vector<BibEntry> entries;
  std::vector<BibFileReport> files;
  std::size_t tex_files = 0;
  std::size_t distinct_keys = 0;
  std::optional<bool> cite_all;
};

// The report as JSON, for logs and the front end.
nlohmann::ordered_json report_json(const BibCollection& collection);

// Runs collect_blocking on the blocking pool; a job that cannot complete gives an empty collection.
BibCollection collect_bib_entries(const std::filesystem::path& folder);
BibCollection collect_blocking(const std::filesystem::path& folder);
// Appends the bibliography files and the `.tex` files below `folder`.
void walk(const std::filesystem::path& folder, std::vector<std::filesystem::path>& bib_files,
          std::vector<std::filesystem::path>& tex_files);

struct BibIndex {
  std::unordered_map<std::string, std::size_t> by_doi;
  std::unordered_map<std::string, std::size_t> by_arxiv;
  std::unordered_map<std::string, std::size_t> by_title;

  // The position of the entry for a reference: by DOI, else arXiv id, else title.
  std::optional<std::size_t> lookup(const std::optional<std::string>& doi, const std::optional<std::string>& arxiv_id,
                                    const std::optional<std::string>& title) const;
};
BibIndex build_index(const std::vector<BibEntry>& entries);

// The title key two spellings of one title share: lower-cased (full Unicode),
// only ASCII letters and digits kept, every run of anything else between them
// one blank, no blanks at either end. May be empty; never fails.
std::string normalize_title_for_match(std::string_view text);
// Trimmed, without one enclosing pair of braces.
std::string strip_braces(std::string_view value);

struct Person {
  std::string given;
  std::string prefix;
  std::string family;
  std::string suffix;
};
std::string format_person(const Person& person);

}  // namespace paperloom_core::pipeline::bib
