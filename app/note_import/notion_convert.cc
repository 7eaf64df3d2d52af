// In app/note_import/ with the import it serves; its namespace keeps the module path paperloom_lib::commands::notion_import.
#include "app/note_import/notion_convert.h"

#include <unordered_set>

#include "app/note_import/match.h"
#include "app/note_import/obsidian_convert.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::notion_import {

namespace unicode = paperloom_core::text::unicode;
using note_import::lossy;
using note_import::url_encode_path;
using paperloom_core::text::Regex;

namespace {

// The fixed patterns, compiled once per process.
const Regex& h1_re() { static const Regex r(R"(\A#[ \t]+[^\n]*(?:\n|\z))"); return r; }
// The groups are the optional `!`, the link text and the target. A target ends at the first blank
// or `)`, so spaces in a path have to arrive percent-encoded.
const Regex& link_re() { static const Regex r(R"((!)?\[([^\]\n]*)\]\(([^)\s]+)\))"); return r; }
// The greedy first group runs up to the last space before the digits, so `A B <id>` gives the
// title `A B`.
const Regex& id_suffix_re() { static const Regex r(R"(^(.*) ([0-9a-fA-F]{32})$)", {.dot_all = true}); return r; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape with two hex digits becomes one byte, so `a%20b` gives `a b`; a `%` without them, as
// in `50%` or `%zz`, stays. The bytes need not form valid UTF-8, so the caller checks the result.
std::string percent_decode(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size()) {
      const int hi = hex(t[i + 1]);
      const int lo = hex(t[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(t[i]);
  }
  return out;
}

// By components alone: "." dropped, ".." removes the one before it.
fs::path normalise(const fs::path& p) {
  fs::path out;
  for (const auto& c : p) {
    if (c == ".") continue;
    if (c == "..") {
      // At the root, or in an empty path, there is nothing to remove and the ".." is dropped:
      // `/e/../../x` ends as `/x`.
      if (out.has_filename() && out != out.root_path()) out = out.parent_path();
      continue;
    }
    out /= c;
  }
  return out;
}

// Compares whole components, not characters: `/e` has two, `/` and `e`; `/e/a.png` shares both,
// `/ex/a.png` just the first.
bool inside(const fs::path& base, const fs::path& p) {
  return note_import::common_prefix(base, p) == static_cast<std::size_t>(std::distance(base.begin(), base.end()));
}

// The state of one page's conversion. What the references name must outlive it, and the order of
// the members matters: `names` is built from `ctx`, and `ctx` from `page` and `note`. One run
// serves every stretch of the page, so issues, copies and taken names add up across them.
struct PageRun {
  const NotionImportOptions& opts;
  const fs::path& page;
  const fs::path& note;
  const ExportTables& tables;
  PageResult out;
  obsidian_import::NoteContext ctx = obsidian_import::note_context(page, note);
  note_import::AttachmentNames names{ctx.attachment_folder, false};

  void issue(std::string kind, std::string detail) {
    // Past the limit an issue is dropped silently, so the list can be shorter than the number of
    // links left unresolved.
    if (out.issues.size() >= note_import::kMaxIssues) return;
    out.issues.push_back({std::move(kind), note_import::relative_to(tables.export_folder, page), std::move(detail)});
  }

  std::string rewrite(const paperloom_core::text::Match& m) {
    const std::string whole = m.str(0);
    const std::string x = m.str(2);
    const std::string t = m.str(3);
    if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("mailto:") || t.starts_with("#")) {
      return whole;
    }
    std::string d = percent_decode(t);
    // A name that does not decode to valid UTF-8 is looked up, and reported, in its raw form.
    if (!unicode::is_valid(d)) d = t;
    while (d.starts_with("./")) d.erase(0, 2);
    const std::string lower = unicode::to_lower(d);
    if (lower.size() >= 3 && lower.ends_with(".md")) {
      const fs::path last = fs::path(d).filename();
      const std::string stem = last.empty() || last == "." || last == ".." ? std::string() : lossy(last.stem());
      auto [title, id] = strip_notion_id_from_stem(stem);
      if (id) {
        // Two look-ups lead from the id to the page's path and from there to its new note. If
        // either fails, the link still gets its chance as a paper title below.
        if (auto p = tables.ids.find(*id); p != tables.ids.end()) {
          if (auto n = tables.pages.find(p->second.native()); n != tables.pages.end()) {
            return "[" + (x.empty() ? std::string("(untitled)") : x) + "](" +
                   obsidian_import::markdown_relative_link(note, n->second) + ")";
          }
        }
      }
      if (!tables.title_map.empty()) {
        // The link text is tried first, then the title without its id, then the whole stem; the
        // first that normalises to a known paper title wins.
        for (const std::string& key : {x, title, stem}) {
          const std::string k = obsidian_import::normalize_paper_title(key);
          if (k.empty()) continue;
          if (auto hit = tables.title_map.find(k); hit != tables.title_map.end()) {
            return "[" + (x.empty() ? title : x) + "](pl://paper/" + hit->second + ")";
          }
        }
      }
      issue("unresolved_page_link", "could not resolve page link `" + d + "`");
      return whole;
    }
    const fs::path resolved = normalise(fs::path(d).is_absolute() ? fs::path(d) : page.parent_path() / d);
    std::optional<fs::path> real;
    // The check by words comes first, so a target such as `../../x.png` that climbs out of the
    // export is never looked up on disk. confined_file then judges the real file against the
    // canonical folder.
    if (inside(tables.export_folder, resolved)) real = note_import::confined_file(tables.export_canonical, resolved);
    if (!real) {
      issue("missing_attachment", "could not find attachment `" + d + "`");
      return whole;
    }
    // Placed after the search, so a missing attachment is reported even when nothing is to be
    // copied.
    if (!opts.copy_attachments) return whole;
    const std::string name = resolved.has_filename() ? lossy(resolved.filename()) : d;
    const std::string target = names.take(*real, name);
    // The copy is only noted here as source and destination; this code writes no file. The
    // destination keeps the plain name, while the link carries it URL-encoded.
    out.copies.emplace_back(*real, names.folder() / target);
    const std::string link = ctx.link_prefix + "/" + url_encode_path(target);
    const std::string fname = lossy(resolved.filename());
    const auto dot = fname.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : unicode::ascii_lower(fname.substr(dot + 1));
    // The file's extension decides the form, not the `!` in the page: `[x](a.png)` comes out as an
    // image, `![x](a.pdf)` as a plain link.
    if (note_import::is_image_ext(ext)) return "![" + x + "](" + link + ")";
    return "[" + (x.empty() ? name : x) + "](" + link + ")";
  }

  std::string rewrite_stretch(std::string_view s) {
    std::string result;
    std::size_t pos = 0;
    for (const auto& m : link_re().find_all(s)) {
      result.append(s.substr(pos, m.start() - pos));
      result += rewrite(m);
      pos = m.end();
    }
    result.append(s.substr(pos));
    return result;
  }
};

// The key of a property line, when the line is one.
bool property_line(std::string_view line) {
  // The first ": " divides key from value, so a URL alone is no property. The key has at most 79
  // bytes, does not start with a blank and holds no Markdown sign, which keeps list links,
  // headings and emphasis out of the block.
  const auto sep = line.find(": ");
  if (sep == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, sep);
  if (key.empty() || key.size() > 79) return false;
  std::size_t i = 0;
  if (unicode::is_whitespace(unicode::next_char(key, i))) return false;
  if (key.find_first_of("[]()*_#") != std::string_view::npos) return false;
  std::string_view value = line.substr(sep + 2);
  if (value.ends_with('\r')) value.remove_suffix(1);
  return !value.empty();
}

}  // namespace

// The match must span the whole name, so an id followed by a line break is not taken for one.
// Lower case lets ids written in either case meet in the tables.
std::pair<std::string, std::optional<std::string>> strip_notion_id_from_stem(std::string_view name) {
  if (auto m = id_suffix_re().find(name); m && m->start() == 0 && m->end() == name.size()) {
    return {m->str(1), unicode::ascii_lower(m->group(2))};
  }
  return {std::string(name), std::nullopt};
}

PageResult transform_body(std::string_view input, const NotionImportOptions& opts, const fs::path& page,
                          const fs::path& note, const ExportTables& tables) {
  PageRun run{opts, page, note, tables};

  std::string_view text = input;
  if (opts.strip_title_h1) {
    if (auto m = h1_re().find(text); m && m->start() == 0) text.remove_prefix(m->end());
  }
  if (opts.parse_properties) {
    std::size_t pos = 0;
    // Blank lines before the first line that holds something.
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!unicode::trim(line).empty()) break;
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    // For `Created: x\nTags: y\n\nBody` the block starts at 0, `block_end` stops at 18, after `y`,
    // and `rest` at 20, where `Body` begins.
    const std::size_t block_start = pos;
    std::size_t block_end = pos;  // end of the last property line
    std::size_t rest = pos;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
      const std::string_view line = text.substr(pos, line_end - pos);
      const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
      if (block_end > block_start && unicode::trim(line).empty()) {
        rest = next;  // the blank line that ends the block goes with it
        break;
      }
      // A line of other text right after the properties ends the block too, but stays in the body.
      if (!property_line(line)) {
        rest = pos;
        break;
      }
      block_end = line_end;
      pos = next;
      rest = next;
    }
    std::string_view block = text.substr(block_start, block_end - block_start);
    while (!block.empty() && (block.front() == '\r' || block.front() == '\n')) block.remove_prefix(1);
    while (!block.empty() && (block.back() == '\r' || block.back() == '\n')) block.remove_suffix(1);
    // Without properties just the blank lines before the first text go; with them the whole block
    // leaves the body.
    if (!unicode::trim(block).empty()) {
      run.out.properties = std::string(block);
      text.remove_prefix(rest);
    } else {
      text.remove_prefix(block_start);
    }
  }

  // Links are rewritten in the stretches by_fences hands to the first callback. The second judges
  // what follows a closing run: more fence signs or blanks are accepted, a word such as `js` is
  // not.
  const std::string result = note_import::by_fences(
      text, [&](std::string_view stretch) { return run.rewrite_stretch(stretch); },
      [](std::string_view rest) {
        for (char c : rest) {
          if (c != '`' && c != '~' && !unicode::is_whitespace(static_cast<unsigned char>(c))) return false;
        }
        return true;
      });
  // Leading line breaks go, so that exactly one blank line stands between the yaml fence and the
  // body.
  std::string_view r = result;
  while (!r.empty() && r.front() == '\n') r.remove_prefix(1);
  if (run.out.properties) {
    run.out.text = "```yaml\n" + *run.out.properties + "\n```\n\n" + std::string(r);
  } else {
    run.out.text = std::string(r);
  }
  // `run.out` is a member, not a local variable, so without std::move the return would copy it.
  return std::move(run.out);
}

}  // namespace paperloom_lib::commands::notion_import
