// In app/note_import/ with the import it serves; its namespace keeps the module path paperloom_lib::commands::import_match.
#include "app/note_import/match.h"

#include "app/note_import/core.h"
#include "core/db/index.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::obsidian_import {

// A separator only sets `gap`; the blank is written before the next alphanumeric, so punctuation
// at either end leaves nothing behind: "Is All You Need! " becomes "is all you need". A title
// without any alphanumeric gives an empty string, which the callers here treat as no key.
std::string normalize_paper_title(std::string_view title) {
  namespace unicode = paperloom_core::text::unicode;
  std::string out;
  bool gap = false;
  std::size_t i = 0;
  while (i < title.size()) {
    const std::size_t from = i;
    const char32_t c = unicode::next_char(title, i);
    if (unicode::is_alphanumeric(c)) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out += unicode::to_lower(title.substr(from, i - from));
    } else {
      gap = true;
    }
  }
  return out;
}

}  // namespace paperloom_lib::commands::obsidian_import

namespace paperloom_lib::commands::import_match {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;
using paperloom_core::Error;

// Gives the form that both stored and noted DOIs are compared in, or none when the text is no DOI.
// At most one prefix is removed, and prefixes are matched case-sensitively, before the
// lower-casing.
std::optional<std::string> normalize_doi(std::string_view text) {
  std::string_view s = unicode::trim(text);
  for (std::string_view prefix : {"https://doi.org/", "http://doi.org/", "https://dx.doi.org/", "http://dx.doi.org/",
                                  "doi:", "DOI:"}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      break;
    }
  }
  s = unicode::trim(s);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out = unicode::to_lower(s);
  // "doi:10.5555" is refused here, because "10.5555" has no slash.
  if (!out.starts_with("10.") || out.find('/') == std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_arxiv(std::string_view text) {
  std::string_view s = unicode::trim(text);
  if (s.size() >= 6 && (s.starts_with("arXiv:") || s.starts_with("arxiv:") || s.starts_with("arXiv "))) {
    s.remove_prefix(6);
    s = unicode::trim(s);
  }
  // Cuts a version so that all versions of a paper share one key: "2301.12345v3" becomes
  // "2301.12345". Only digits may follow the last "v", so "2301.1234v2a" stays whole, as does a
  // text ending in a bare "v".
  if (const auto v = s.rfind('v'); v != std::string_view::npos && v + 1 < s.size()) {
    bool digits = true;
    for (char c : s.substr(v + 1)) digits = digits && c >= '0' && c <= '9';
    if (digits) s = s.substr(0, v);
  }
  std::string out = unicode::to_lower(unicode::trim(s));
  const bool has_digit = out.find_first_of("0123456789") != std::string::npos;
  // A digit together with a "." or "/" is the least an identifier must have; a plain number such
  // as "12345" or a plain word gives none.
  if (!has_digit || out.find_first_of("./") == std::string::npos) return std::nullopt;
  return out;
}

// Row order matters: the first row with a given DOI or arXiv identifier keeps it. An identifier
// that does not normalise is left out, while the row's other keys still count.
PaperMatchIndex PaperMatchIndex::from_rows(std::vector<paperloom_core::db::papers::MatchKeys> rows) {
  PaperMatchIndex ix;
  for (auto& r : rows) {
    PaperRef ref{r.id, r.folder_path};
    if (r.doi) {
      if (auto k = normalize_doi(*r.doi)) ix.by_doi_.try_emplace(*k, ref);
    }
    if (r.arxiv_id) {
      if (auto k = normalize_arxiv(*r.arxiv_id)) ix.by_arxiv_.try_emplace(*k, ref);
    }
    if (r.title) {
      std::string k = obsidian_import::normalize_paper_title(*r.title);
      if (k.empty()) continue;
      auto [it, fresh] = ix.by_title_.try_emplace(std::move(k), ref);
      // A title held by two papers names neither. The emptied entry stays in the map, so a third
      // paper of that title finds it taken and cannot make it look unique again.
      if (!fresh) it->second.reset();
    }
  }
  return ix;
}

namespace {

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The text after `needle` (ASCII case ignored) in `value`, if it occurs.
std::optional<std::string_view> after(std::string_view value, std::string_view needle) {
  // Lower-casing ASCII alone keeps every byte in its place, so an offset found in `lower` also
  // holds in `value`. `needle` must itself be lower-case.
  const std::string lower = unicode::ascii_lower(value);
  const auto at = lower.find(needle);
  if (at == std::string::npos) return std::nullopt;
  return value.substr(at + needle.size());
}

}  // namespace

// Reads all lines first and looks up afterwards, so DOI goes before arXiv and arXiv before title,
// whatever order the lines come in. A key that finds no paper falls through to the next kind.
std::optional<PaperRef> PaperMatchIndex::match_metadata(std::string_view metadata) const {
  std::optional<std::string> doi, arxiv, title;
  std::size_t pos = 0;
  while (pos <= metadata.size()) {
    std::size_t nl = metadata.find('\n', pos);
    std::string_view line = metadata.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Going one past the end stops the loop after the last line, even when that line is empty.
    pos = nl == std::string_view::npos ? metadata.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    // The first colon splits the line, so the colons of a URL stay in the value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = unicode::to_lower(strip_quotes(unicode::trim(line.substr(0, colon))));
    const std::string_view value = unicode::trim(strip_quotes(unicode::trim(line.substr(colon + 1))));
    if (value.empty()) continue;
    if (key == "doi") {
      // The first non-empty value is kept even if it is no DOI: after "doi: nothing", a later
      // "doi: 10.1/x" is ignored and the arXiv line decides.
      if (!doi) doi = std::string(value);
    } else if (key == "url" || key == "uri") {
      // Unlike a doi line, a URL counts only if its rest normalises, so an unrelated link does not
      // block a later line.
      if (!doi) {
        if (auto rest = after(value, "doi.org/")) {
          if (auto d = normalize_doi(*rest)) doi = *d;
        }
      }
      if (!arxiv) {
        auto rest = after(value, "arxiv.org/abs/");
        if (!rest) rest = after(value, "arxiv.org/pdf/");
        if (rest) {
          // The ".pdf" has to go before normalising, since a version is cut only when digits end
          // the text: "2301.12345v2.pdf" becomes "2301.12345v2", then "2301.12345".
          std::string_view r = *rest;
          while (r.ends_with(".pdf")) r.remove_suffix(4);
          if (auto a = normalize_arxiv(r)) arxiv = *a;
        }
      }
    } else if (key == "arxiv" || key == "eprint" || key == "arxivid" || key == "arxiv_id" || key == "arxiv-id") {
      if (!arxiv) arxiv = std::string(value);
    } else if (key == "title") {
      if (!title) title = std::string(value);
    }
  }
  if (doi) {
    if (auto k = normalize_doi(*doi)) {
      if (auto it = by_doi_.find(*k); it != by_doi_.end()) return it->second;
    }
  }
  if (arxiv) {
    if (auto k = normalize_arxiv(*arxiv)) {
      if (auto it = by_arxiv_.find(*k); it != by_arxiv_.end()) return it->second;
    }
  }
  if (title) {
    const std::string k = obsidian_import::normalize_paper_title(*title);
    if (!k.empty()) {
      // For an ambiguous title the stored value is empty, so this returns no match.
      if (auto it = by_title_.find(k); it != by_title_.end()) return it->second;
    }
  }
  return std::nullopt;
}

Result<PaperMatchIndex> build_index(const fs::path& root) {
  PL_ASSIGN_OR_RETURN(auto conn, paperloom_core::db::open(root));
  PL_ASSIGN_OR_RETURN(auto rows, paperloom_core::db::papers::list_match_keys(conn));
  // The rows come in no set order; by id, the first-wins rule is the same every run.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return PaperMatchIndex::from_rows(std::move(rows));
}

paperloom_core::Status merge_into_paper_notes(const fs::path& root, const fs::path& folder, std::string_view text) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(Error::io(ec));
  const fs::path real = fs::canonical(folder, ec);
  // Both paths are resolved first, so links and ".." cannot disguise where the folder lies. It is
  // inside the library when it shares every component of the root; the root itself is refused, and
  // metadata.yaml marks a paper folder.
  if (ec || note_import::common_prefix(real_root, real) != static_cast<std::size_t>(std::distance(real_root.begin(), real_root.end())) ||
      real == real_root || !fs::exists(real / "metadata.yaml", ec)) {
    return std::unexpected(Error::msg("the paper's folder is not a paper folder of this library: " + note_import::lossy(folder)));
  }
  const fs::path notes = real / "notes.md";
  std::string existing;
  if (auto bytes = paperloom_core::files::read_all(notes); bytes) {
    if (!unicode::is_valid(*bytes)) return std::unexpected(Error::msg("notes.md is not valid UTF-8: " + note_import::lossy(notes)));
    existing = std::move(*bytes);
  } else if (bytes.error().code != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error::io(bytes.error()));
  }
  const std::string_view add = unicode::trim_start(text);
  // A note merged before (by an import that was killed before it finished, and
  // is now run again) is not appended a second time.
  if (const std::string_view block = unicode::trim_end(add); !block.empty()) {
    // Every occurrence is tried, as an early one may lie inside other text. It counts as merged
    // only as a block of its own, starting the file or following a blank line, and ending at a
    // blank line or the end. With "foo bar" in the notes, a note "foo" is still appended.
    for (auto at = existing.find(block); at != std::string::npos; at = existing.find(block, at + 1)) {
      const bool starts = at == 0 || (at >= 2 && existing.compare(at - 2, 2, "\n\n") == 0);
      const std::string_view after = std::string_view(existing).substr(at + block.size());
      if (starts && unicode::trim_end(after).size() == 0) return {};
      if (starts && after.starts_with("\n\n")) return {};
    }
  }
  std::string next;
  if (!unicode::trim(existing).empty()) {
    // Trailing blanks of the old notes are dropped so that exactly one blank line separates the
    // two: "a\n\n\n" and "b" give "a\n\nb".
    next = std::string(unicode::trim_end(existing)) + "\n\n" + std::string(add);
  } else {
    next = std::string(add);
  }
  if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(notes, next); !w) {
    return std::unexpected(Error::io(w.error()));
  }
  return {};
}

std::unordered_map<std::string, std::string> title_map(const fs::path& root, std::string_view log_target,
                                                       std::string_view warning) {
  std::unordered_map<std::string, std::string> out;
  auto conn = paperloom_core::db::open(root);
  // A failed open is carried into `rows`, so both failures are logged in one place and give an
  // empty map.
  auto rows = conn ? paperloom_core::db::papers::list_id_title(*conn)
                   : Result<std::vector<std::pair<std::string, std::string>>>(std::unexpected(conn.error()));
  if (!rows) {
    paperloom_core::log::warn(log_target, warning, {{"error", rows.error().display()}});
    return out;
  }
  // Pairs sort by id first, so the lowest id wins a shared title on every run. Here a shared title
  // still names a paper, unlike in PaperMatchIndex.
  std::sort(rows->begin(), rows->end());
  for (const auto& [id, title] : *rows) {
    std::string k = obsidian_import::normalize_paper_title(title);
    if (!k.empty()) out.try_emplace(std::move(k), id);
  }
  return out;
}

}  // namespace paperloom_lib::commands::import_match
