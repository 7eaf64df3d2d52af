/*
 * Fills the gaps of a paper's metadata from two JSON sidecars. Each sidecar is first reduced to a
 * MetadataCandidate by pure functions that treat a missing, mistyped or blank member as absent, so
 * odd records cost a field and not the run. backfill_metadata_from_sidecars then merges the
 * candidates into the parsed metadata, Crossref before OpenAlex, and rewrites the file when at
 * least one field was filled. Errors come from an unparsable metadata.yaml or a failed write; a
 * missing file or an unusable sidecar is no error.
 */
#include "core/pipeline/backfill.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fetch/metadata_writer.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::backfill {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;

namespace {

// A blank string counts as missing, so callers can treat a returned value as non-empty. The type
// is checked before get_ref, which throws on a value that is not a string.
std::optional<std::string> trimmed_string(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  std::string t(unicode::trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Looks at element 0 alone: when that one is blank or not a string the result is nothing, even if
// later elements are usable.
std::optional<std::string> first_string(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return std::nullopt;
  std::string t(unicode::trim((*it)[0].get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Tags go before entities are decoded, so a "<" written as an entity survives: "<jats:p>A &amp;lt;
// B</jats:p>" becomes "A &amp;lt; B", then "A &lt; B", then "A < B".
std::string clean_abstract(const std::string& in) {
  std::string no_tags;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '<') {
      auto close = in.find('>', i);
      if (close == std::string::npos) break;  // an open tag runs to the end
      i = close;
      continue;
    }
    // A ">" outside a tag is dropped as well.
    if (in[i] == '>') continue;
    no_tags += in[i];
  }
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      auto at = s.find(from, pos);
      if (at == std::string::npos) break;
      out.append(s, pos, at - pos);
      out.append(to);
      pos = at + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
  };
  // "&amp;" has to be decoded first: it turns a doubly escaped "&amp;lt;" into "&lt;", which the
  // next step resolves.
  std::string s = replace_all(no_tags, "&amp;", "&");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&#39;", "'");
  s = replace_all(s, "&apos;", "'");
  std::string out;
  // Joining the words with single blanks also removes the line breaks and indentation left between
  // stripped tags.
  for (auto w : unicode::split_whitespace(s)) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

// The range is inclusive. A number written as 2021.0 is a float to the JSON library and is
// refused.
std::optional<std::int64_t> int_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (!v.is_number_integer()) return std::nullopt;
  auto n = v.get<std::int64_t>();
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// The first member with a year in range decides, even if a later one is more exact: an "issued" of
// [2021] gives "2021" although "published-print" has a full date. An unusable year moves on to the
// next member.
std::optional<std::string> crossref_date(const Json& record) {
  for (const char* member : {"issued", "published-print", "published-online", "created"}) {
    auto it = record.find(member);
    if (it == record.end() || !it->is_object()) continue;
    auto dp = it->find("date-parts");
    if (dp == it->end() || !dp->is_array() || dp->empty()) continue;
    const Json& parts = (*dp)[0];
    if (!parts.is_array() || parts.empty()) continue;
    auto year = int_in(parts[0], 1800, 2999);
    if (!year) continue;
    // A bad month shortens the date and does not reject it: [2021, 13, 1] gives "2021". The day is
    // read only under a valid month, so a day can't end up in the month's place.
    std::optional<std::int64_t> month = parts.size() > 1 ? int_in(parts[1], 1, 12) : std::nullopt;
    std::optional<std::int64_t> day = month && parts.size() > 2 ? int_in(parts[2], 1, 31) : std::nullopt;
    if (month && day) return fmt::format("{:04}-{:02}-{:02}", *year, *month, *day);
    if (month) return fmt::format("{:04}-{:02}", *year, *month);
    return fmt::format("{:04}", *year);
  }
  return std::nullopt;
}

// Returns a copy, because the parsed document ends with this function. An unreadable file, bad
// JSON, a non-object and a missing member all give nothing.
std::optional<Json> sidecar_member(const fs::path& file, const char* member) {
  auto text = json_util::read_file(file);
  if (!text) return std::nullopt;
  auto v = json::parse_value(*text, json::ParseOptions{json::Duplicates::LastWins});
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(member);
  if (it == v->end()) return std::nullopt;
  return *it;
}

}  // namespace

bool is_placeholder_title(std::string_view title) {
  std::string_view t = unicode::trim(title);
  return t.empty() || t == "Untitled" || t.starts_with("Untitled (doi:");
}

MetadataCandidate candidate_from_crossref_message(const Json& r) {
  MetadataCandidate c;
  if (!r.is_object()) return c;
  c.title = first_string(r, "title");
  if (auto a = r.find("author"); a != r.end() && a->is_array()) {
    for (const auto& el : *a) {
      auto given = trimmed_string(el, "given");
      auto family = trimmed_string(el, "family");
      auto name = trimmed_string(el, "name");
      // The order of preference is given plus family, family alone, then "name". An author with
      // just a given name is left out.
      if (given && family) {
        c.authors.push_back(*given + " " + *family);
      } else if (family) {
        c.authors.push_back(*family);
      } else if (name) {
        c.authors.push_back(*name);
      }
    }
  }
  if (auto ab = r.find("abstract"); ab != r.end() && ab->is_string()) {
    std::string t = clean_abstract(ab->get<std::string>());
    if (!t.empty()) c.abstract = std::move(t);
  }
  c.published = crossref_date(r);
  c.venue = first_string(r, "container-title");
  return c;
}

std::optional<std::string> authorship_display_name(const Json& ship) {
  if (!ship.is_object()) return std::nullopt;
  auto au = ship.find("author");
  if (au == ship.end() || !au->is_object()) return std::nullopt;
  auto dn = au->find("display_name");
  if (dn == au->end() || !dn->is_string()) return std::nullopt;
  std::string t(unicode::trim(dn->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

MetadataCandidate candidate_from_openalex_work(const Json& work) {
  MetadataCandidate c;
  if (!work.is_object()) return c;
  // The presence of "display_name" decides, not its value: if it is there but null or blank,
  // "title" is not tried.
  c.title = work.contains("display_name") ? trimmed_string(work, "display_name") : trimmed_string(work, "title");
  if (auto a = work.find("authorships"); a != work.end() && a->is_array()) {
    for (const auto& ship : *a) {
      if (auto n = authorship_display_name(ship)) c.authors.push_back(std::move(*n));
    }
  }
  c.published = trimmed_string(work, "publication_date");
  return c;
}

Result<bool> backfill_metadata_from_sidecars(const fs::path& folder) {
  auto text = json_util::read_file(folder / "metadata.yaml");
  if (!text) return false;
  auto parsed = fetch::metadata_writer::try_parse(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& m = *parsed;
  // Saves reading the sidecars when no field that they could fill is open.
  bool wants = is_placeholder_title(m.title) || m.authors.empty() || !m.abstract || !m.published || !m.journal_ref;
  if (!wants) return false;

  std::vector<MetadataCandidate> candidates;
  // The order sets the priority, since the merge below takes the first usable value for each
  // field.
  if (auto msg = sidecar_member(folder / "crossref.json", "message")) candidates.push_back(candidate_from_crossref_message(*msg));
  if (auto work = sidecar_member(folder / "openalex.json", "work")) candidates.push_back(candidate_from_openalex_work(*work));

  bool filled = false;
  for (const auto& c : candidates) {
    // The gap is tested again for each candidate, so one paper can take its title from Crossref
    // and its authors from OpenAlex.
    if (is_placeholder_title(m.title) && c.title && !unicode::trim(*c.title).empty()) {
      m.title = std::string(unicode::trim(*c.title));
      filled = true;
    }
    if (m.authors.empty() && !c.authors.empty()) {
      m.authors = c.authors;
      filled = true;
    }
    if (!m.abstract && c.abstract && !unicode::trim(*c.abstract).empty()) {
      m.abstract = std::string(unicode::trim(*c.abstract));
      filled = true;
    }
    if (!m.published && c.published && !c.published->empty()) {
      m.published = *c.published;
      filled = true;
    }
    // The candidate's venue goes into journal_ref; the metadata's own venue field is left alone.
    if (!m.journal_ref && c.venue && !unicode::trim(*c.venue).empty()) {
      m.journal_ref = std::string(unicode::trim(*c.venue));
      filled = true;
    }
  }
  // A gap that no sidecar could fill leaves the file untouched, so repeated runs do not rewrite
  // it.
  if (!filled) return false;
  if (auto st = atomic::write_atomic(folder / "metadata.yaml", m.render()); !st) {
    return std::unexpected(Error::context("metadata.yaml backfill write", Error::io(std::move(st.error())), false));
  }
  return true;
}

}  // namespace paperloom_core::pipeline::backfill
