// metadata.yaml: a paper's bibliographic record, the source of truth for it.
//
// `render` writes a fixed, quoted form that every YAML reader reads back to the
// same values; `try_parse` reads any YAML mapping, keeps what it does not know in
// `extra` and writes it back, so a file from a newer version survives a rewrite.
// Both are pure: callers read and write the file themselves (atomically).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace paperloom_core::fetch::metadata_writer {

inline constexpr std::uint32_t kSchemaVersion = 1;

// An unrecognised entry of a parsed file: its key and its value as a YAML text
// (block style, as the YAML writer emits it).
struct ExtraEntry {
  std::string key;
  std::string value_yaml;
  bool operator==(const ExtraEntry&) const = default;
};

struct MetadataYaml {
  std::optional<std::uint32_t> schema_version;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> openreview_id;
  std::optional<std::string> doi;
  std::optional<std::string> id;
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::string> abstract;
  std::optional<std::string> primary_category;
  std::vector<std::string> categories;
  std::optional<std::string> published;
  std::optional<std::string> updated;
  std::optional<std::string> journal_ref;
  std::optional<std::string> venue;
  std::optional<std::string> venue_id;
  std::vector<std::string> keywords;
  std::optional<std::string> url;
  std::optional<std::string> pdf_url;
  std::optional<std::string> source_url;
  std::vector<ExtraEntry> extra;

  bool operator==(const MetadataYaml&) const = default;

  // The file's text. Never fails; an extra entry the YAML writer refuses is left out.
  std::string render() const;
};

// The authors whose name is one literal field ("Bat Consortium", never cited as
// "Consortium, B."). They stay in `authors` too, so a reader that does not know
// this entry still lists every author; the entry only says which are literal.
inline constexpr std::string_view kLiteralAuthorsKey = "literal_authors";
std::vector<std::string> literal_authors(const MetadataYaml& m);
// Replaces the entry; no names leave none.
void set_literal_authors(MetadataYaml& m, const std::vector<std::string>& names);

// Appends `key: "<escaped value>"` and a line feed.
void push_scalar(std::string& out, std::string_view key, std::string_view value);

// The double-quoted YAML form of a value, quotes included. Backslash and double
// quote are escaped, and so is every character that would make the file
// unreadable or change on reading (control characters, line breaks, characters
// YAML does not allow in a document, bytes that are not UTF-8).
std::string quote(std::string_view value);

// The record of a file's text; errors: "metadata.yaml is not valid YAML: <reason>"
// and "metadata.yaml does not hold a mapping of fields". Wrongly typed fields read
// as absent or empty, never as an error.
Result<MetadataYaml> try_parse(std::string_view text);

}  // namespace paperloom_core::fetch::metadata_writer
