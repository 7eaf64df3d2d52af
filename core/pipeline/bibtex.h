// A BibTeX/BibLaTeX reader: entries with their raw field values (string
// abbreviations resolved, concatenations joined, inner braces kept) and the
// BibTeX rules for splitting a name list into persons.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/pipeline/bib.h"

namespace paperloom_core::pipeline::bibtex {

struct Entry {
  std::string type;  // lower case
  std::string key;
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case name, raw value

  // The raw value of a field, by lower-case name.
  const std::string* field(std::string_view name) const;
};

// A file is small on disk whatever it asks for: one abbreviation can be used in
// any number of fields, and each use is a copy.
struct Limits {
  std::size_t max_total_bytes = 128ull << 20;  // all values of the file, abbreviations included
  std::size_t max_entries = 200'000;
};

// Fails with a description of the first syntax error or passed limit (and its line).
Result<std::vector<Entry>> parse(std::string_view text, const Limits& limits = {});

// A name list ("A and B and C") split into persons by the BibTeX rules.
std::vector<bib::Person> persons(std::string_view names);

}  // namespace paperloom_core::pipeline::bibtex
