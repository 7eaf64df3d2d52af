/*
 * Adds tags to a paper's tags.yaml when the parts of a registered tag occur in its abstract.
 * read_registry_tags gathers candidate tags, match_auto_tags tests them against the text, and
 * apply_to_paper merges the hits with the tags on file and writes the result atomically. Parsing
 * keeps an empty list apart from text that is no tag list, so a file that cannot be understood is
 * reported rather than overwritten. build_tags_yaml and quick_tags belong together: a change to
 * the written form needs the same change in the quick reader.
 */
#include "core/pipeline/autotag.h"

#include "core/fetch/yaml_scalar.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/fetch/paper_folder.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/pipeline/yaml_fields.h"
#include "core/text/unicode.h"
#include "core/yaml/load.h"

namespace paperloom_core::pipeline::autotag {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;

namespace {
constexpr std::string_view kTarget = "paperloom_core::pipeline::autotag";
}  // namespace

// A tag matches when all its dash-separated parts occur somewhere in the text, in any order and as
// plain substrings, ignoring case. "graph-theory" thus matches "A theory of random graphs". The
// result keeps the registry's spelling and order.
std::vector<std::string> match_auto_tags(std::string_view text, const std::vector<std::string>& registry) {
  std::string lower = unicode::to_lower(text);
  std::vector<std::string> out;
  for (const auto& tag : registry) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto dash = tag.find('-', start);
      std::string part = unicode::to_lower(unicode::trim(std::string_view(tag).substr(start, dash == std::string::npos ? std::string::npos : dash - start)));
      if (!part.empty()) parts.push_back(std::move(part));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    // A tag such as "-" has no parts, and all_of over nothing is true, so without this line it
    // would match every text.
    if (parts.empty()) continue;
    bool all = std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return lower.find(p) != std::string::npos; });
    if (all) out.push_back(tag);
  }
  return out;
}

std::string build_tags_yaml(const std::vector<std::string>& tags) {
  if (tags.empty()) return "tags: []\n";
  std::string out = "tags:\n";
  for (const auto& t : tags) {
    out += "  - \"";
    for (char c : t) {
      // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
      // test for being below 0x20; as unsigned they reach the last branch and are copied
      // unchanged.
      const auto u = static_cast<unsigned char>(c);
      if (c == '\\' || c == '"') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (u < 0x20 || u == 0x7f) {
        // A raw control character would fold or break the quoted scalar: escape it
        // so the tag reads back as it was written.
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        // High half first, then low half: byte 0x1b gives "\x1b".
        out += kHex[u >> 4];
        out += kHex[u & 15];
      } else {
        out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

bool equal_string_arrays(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

namespace {

// Looks for seven marker characters at the very start of a line; indented ones do not count.
bool has_conflict_markers(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("<<<<<<<") || line.starts_with(">>>>>>>") || line.starts_with("=======")) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// Trims each item and drops those left empty; order and duplicates stay as they were.
std::vector<std::string> cleaned(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& s : items) {
    std::string t(unicode::trim(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

namespace {

// The form `build_tags_yaml` writes, read without the YAML parser; nothing for
// any other text, which the parser then reads.
std::optional<std::vector<std::string>> quick_tags(std::string_view text) {
  if (text == "tags: []\n") return std::vector<std::string>{};
  if (!text.starts_with("tags:\n")) return std::nullopt;
  std::vector<std::string> out;
  // Six is the length of "tags:\n", so reading starts at the first item line.
  std::size_t pos = 6;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.starts_with("  - \"")) return std::nullopt;
    // Offset 4 keeps the opening quote, which is part of what the reader is given.
    auto v = fetch::metadata_writer::read_double_quoted(line.substr(4));
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  // A bare "tags:" line is not what the writer produces; the YAML parser gets it and reads the
  // null value as an empty list.
  if (out.empty()) return std::nullopt;
  return cleaned(out);
}

}  // namespace

// Accepts a map with a "tags" list or a bare list. A blank document and a missing or null "tags"
// count as no tags, while nullopt means the text is something else and must not be replaced.
// Conflict markers are checked before any parsing, so a half-merged file is refused whatever the
// parser would make of it.
std::optional<std::vector<std::string>> parse_tags_yaml(std::string_view text) {
  if (has_conflict_markers(text)) return std::nullopt;
  if (auto quick = quick_tags(text)) return quick;
  auto doc = yaml::load(text);
  if (!doc) return std::nullopt;
  const YAML::Node& d = *doc;
  if (!d.IsDefined() || d.IsNull()) return std::vector<std::string>{};
  if (d.IsMap()) {
    YAML::Node tags = yaml_fields::member(d, "tags");
    if (tags.IsDefined() && tags.IsSequence()) return cleaned(yaml_fields::texts(tags));
    if (!tags.IsDefined() || tags.IsNull()) return std::vector<std::string>{};
    return std::nullopt;
  }
  if (d.IsSequence()) return cleaned(yaml_fields::texts(d));
  return std::nullopt;
}

// True means tags.yaml was written. False covers the quiet cases: metadata that does not parse, a
// blank abstract, no match, or nothing to change. Errors are kept for files that cannot be read,
// understood or written.
Result<bool> apply_to_paper(const fs::path& folder, const std::vector<std::string>& registry) {
  auto meta = json_util::read_file(folder / "metadata.yaml");
  if (!meta) return std::unexpected(Error::context("read metadata.yaml", Error::io(std::move(meta.error())), false));
  auto doc = yaml::load(*meta, fetch::paper_folder::path_text(folder / "metadata.yaml"));
  if (!doc) {
    log::warn(kTarget, "metadata.yaml refused; no tags added", {{"error", doc.error().display()}});
    return false;
  }
  std::string abstract = yaml_fields::text(yaml_fields::member(*doc, "abstract")).value_or("");
  if (unicode::trim(abstract).empty()) return false;
  auto matched = match_auto_tags(abstract, registry);
  if (matched.empty()) return false;

  std::vector<std::string> existing;
  fs::path file = folder / "tags.yaml";
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  if (!ec && exists) {
    auto text = json_util::read_file(file);
    if (!text) {
      return std::unexpected(Error::context("tags.yaml cannot be read, so it was left as it is",
                                            Error::io(std::move(text.error())), false));
    }
    auto tags = parse_tags_yaml(*text);
    if (!tags) return std::unexpected(Error::msg("tags.yaml is not a tag list, so it was left as it is"));
    existing = std::move(*tags);
  }
  // The set sorts and removes duplicates, so the written file does not depend on registry order.
  std::set<std::string> merged_set(existing.begin(), existing.end());
  for (const auto& m : matched) {
    std::string t(unicode::trim(m));
    if (!t.empty()) merged_set.insert(std::move(t));
  }
  std::vector<std::string> merged(merged_set.begin(), merged_set.end());
  // Compares with the order on file: existing [b, a] and a match for a merge to [a, b], which
  // differs and is written once; the next run finds them equal and leaves the file alone.
  if (equal_string_arrays(existing, merged)) return false;
  if (auto st = atomic::write_atomic(file, build_tags_yaml(merged)); !st) {
    return std::unexpected(Error::context("write tags.yaml", Error::io(std::move(st.error())), false));
  }
  return true;
}

// Unites the "tags" list with the lists under "papers", trimmed, sorted and without duplicates:
// tags ["b", " a "] and one paper with ["a", "c"] give a, b, c. An unreadable or malformed
// registry gives an empty list, so nothing is matched and no error is raised.
std::vector<std::string> read_registry_tags(const fs::path& root) {
  auto text = json_util::read_file(root / ".paperloom" / "tag-registry.json");
  if (!text) return {};
  auto v = json::parse_value(*text, json::ParseOptions{json::Duplicates::LastWins});
  if (!v || !v->is_object()) return {};
  std::set<std::string> out;
  // Skips values that are not lists and elements that are not strings, so one odd entry does not
  // cost the remaining tags.
  auto take = [&](const json::Json& arr) {
    if (!arr.is_array()) return;
    for (const auto& el : arr) {
      if (!el.is_string()) continue;
      std::string t(unicode::trim(el.get_ref<const std::string&>()));
      if (!t.empty()) out.insert(std::move(t));
    }
  };
  if (auto it = v->find("tags"); it != v->end()) take(*it);
  if (auto it = v->find("papers"); it != v->end() && it->is_object()) {
    for (const auto& [k, arr] : it->items()) take(arr);
  }
  return {out.begin(), out.end()};
}

}  // namespace paperloom_core::pipeline::autotag
