// In app/note_import/ with the import it serves; its namespace keeps the module path paperloom_lib::commands::obsidian_import.
#include "app/note_import/obsidian_convert.h"

#include <functional>

#include "app/note_import/match.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::obsidian_import {

namespace unicode = paperloom_core::text::unicode;
using paperloom_core::text::Match;
using paperloom_core::text::Regex;
using note_import::lossy;
using note_import::url_encode_path;

namespace {

// What may follow the run of "`" or "~" that closes a fence.
bool fence_closes(std::string_view rest) {
  // Trimming the end first removes a `\r` or line break, so CRLF notes close their fences too. A
  // rest such as `js` is refused, so that line does not end an open fence.
  for (char c : unicode::trim_end(rest)) {
    if (c != '`' && c != '~' && c != ' ' && c != '\t') return false;
  }
  return true;
}

// The fixed patterns, compiled once per process.
const Regex& frontmatter_re() {
  // Counts only at the very start of the text, and the closing `---` must be followed by a line
  // break. The lazy group stops at the first such line.
  static const Regex r(R"((?s)\A---\r?\n(.*?)\r?\n---\r?\n)");
  return r;
}
const Regex& comment_re() {
  // Lazy, so `%%a%% b %%c%%` is two comments and `b` survives; a single `%%` without a partner
  // matches nothing.
  static const Regex r(R"((?s)%%.*?%%)");
  return r;
}
const Regex& excess_newlines_re() {
  static const Regex r(R"(\n{3,})");
  return r;
}
const Regex& block_math_re() {
  static const Regex r(R"((?s)\$\$(.+?)\$\$)");
  return r;
}
const Regex& embed_re() {
  static const Regex r(R"(!\[\[([^\]\n]+?)\]\])");
  return r;
}
const Regex& wikilink_re() {
  static const Regex r(R"(\[\[([^\]\n]+?)\]\])");
  return r;
}
// A wiki link that is no embed: once the embeds are rewritten, those left are
// ones already reported and stay as written.
const Regex& plain_wikilink_re() {
  static const Regex r(R"((?<!!)\[\[([^\]\n]+?)\]\])");
  return r;
}
// The blanks a callout header allows never run over a line break.
const Regex& callout_line_re() {
  // The groups are the indent, the callout's type and its title; the fold sign `+` or `-` after
  // the bracket is matched but not captured.
  static const Regex r(R"((?m)^([^\S\n]*)>[^\S\n]*\[!([A-Za-z0-9_-]+)\][+-]?[^\S\n]*(.*)$)");
  return r;
}
const Regex& block_ref_re() {
  // The blank before `^` belongs to the match and may be a line break, so a reference on its own
  // line goes with that line: `a\n^id\nb` becomes `a\nb`.
  static const Regex r(R"((?m)\s\^[A-Za-z0-9_-]+[^\S\n]*$)");
  return r;
}
const Regex& md_image_re() {
  // Group 1 is a target in angle brackets, which may hold spaces; group 2 is a bare one, which may
  // not. An optional quoted title is skipped.
  static const Regex r(R"re(!\[[^\]\n]*\]\(\s*(?:<([^>\n]+)>|([^)\s]+))(?:\s+"[^"\n]*")?\s*\))re");
  return r;
}

// What `fn` returns goes in literally and is not searched again, so a replacement that itself
// looks like a match cannot loop.
std::string replace_each(const Regex& re, std::string_view text, const std::function<std::string(const Match&)>& fn) {
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (pos <= text.size()) {
    auto m = re.find(text, pos);
    if (!m) break;
    any = true;
    out.append(text.substr(pos, m->start() - pos));
    out += fn(*m);
    pos = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  if (!any) return std::string(text);
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Takes line breaks only; spaces stay, since indentation carries meaning in YAML.
std::string trim_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::string lowered_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return unicode::ascii_lower(name.substr(dot + 1));
}

// "200" or "200x100": the display size Obsidian takes after an image's "|".
bool is_size(std::string_view s) {
  // For `200x100` the first run ends at 3, `x` follows, and the second run reaches the end at 7.
  // `200x` fails because no digit comes after the `x`.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'x') return false;
  std::size_t more = 0;
  for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++more;
  return more > 0 && i == s.size();
}

// Inner text of [[...]]: the name (trimmed, before "#"), the heading, the alias.
struct LinkParts {
  // Empty for a link into the same note, such as `[[#Part]]`.
  std::string name;
  std::optional<std::string> heading;
  std::optional<std::string> alias;
};
// `Note#Part|shown` gives the name `Note`, the heading `Part` and the alias `shown`. The pipe is
// split off first, so a `#` within the alias starts no heading.
LinkParts parse_inner(std::string_view inner) {
  auto [target, alias] = split_pipe(inner);
  LinkParts p;
  p.alias = std::move(alias);
  const auto hash = target.find('#');
  if (hash != std::string::npos) p.heading = target.substr(hash + 1);
  p.name = std::string(unicode::trim(std::string_view(target).substr(0, hash)));
  return p;
}

// The state of one note's conversion, shared by all its segments so that issues, copies and taken
// names add up. It holds references, so options, context and tables must outlive it; `names` needs
// `note` set before it.
struct NoteRun {
  const ImportOptions& opts;
  const NoteContext& note;
  const VaultTables& tables;
  Converted out;
  note_import::AttachmentNames names{note.attachment_folder, true};
  std::unordered_set<std::string> planned;  // keep mode: sources planned

  void issue(std::string kind, std::string detail) {
    // Once the limit is reached, further issues are dropped silently.
    if (out.issues.size() >= note_import::kMaxIssues) return;
    out.issues.push_back({std::move(kind), note_import::relative_to(tables.vault, note.note), std::move(detail)});
  }

  // Null when the note has no output path, as when its name cleans to nothing. The pointer leads
  // into the table, so it holds as long as that entry does.
  const fs::path* output_of(const fs::path& vault_note) const {
    auto it = tables.output_paths.find(vault_note.native());
    return it == tables.output_paths.end() ? nullptr : &it->second;
  }

  // A name in the note's attachment folder for `source`: its own name unless
  // that is taken, on disk or by another file of this note (then "name (N).ext").
  std::string target_name(const fs::path& source) { return names.take(source, lossy(source.filename())); }

  std::string embed(const Match& m) {
    const LinkParts p = parse_inner(m.group(1));
    if (p.name.empty()) return "![[" + p.alias.value_or("") + "]]";
    const std::string ext = lowered_ext(p.name);
    // A name without a dot, or ending in `.md`, means a note; any other ending means a file. An
    // embedded note turns into a plain link to its new place, not into its content.
    const bool note_embed = p.name.find('.') == std::string::npos || ext == "md";
    if (note_embed) {
      if (auto found = resolve_note_link(p.name, note.note, tables.notes_by_stem)) {
        if (const fs::path* target = output_of(*found)) {
          return "[" + p.alias.value_or(p.name) + "](" + markdown_relative_link(note.output, *target) + ")";
        }
      }
      issue("unresolved_embed", "could not resolve embed `![[" + p.name + "]]`");
      return "![[" + p.name + "]]";
    }
    auto found = resolve_attachment(p.name, note.note, tables.attachments_by_name);
    std::optional<fs::path> real;
    // The name was found among the vault's files, but only the file that confined_file accepts
    // against the canonical vault folder is copied; a refusal counts as missing.
    if (found) real = note_import::confined_file(tables.vault_canonical, *found);
    if (!real) {
      issue("missing_attachment", "could not find attachment `" + p.name + "`");
      return "![[" + p.name + "]]";
    }
    const std::string target = target_name(*found);
    // The name is chosen from the file's place in the vault, while the bytes come from the real
    // path. The destination is unencoded; the link below carries the encoded name.
    out.copies.emplace_back(*real, note.attachment_folder / target);
    const std::string link = note.link_prefix + "/" + url_encode_path(target);
    if (note_import::is_image_ext(lowered_ext(lossy(found->filename())))) {
      // "|200" or "|200x100" after an image is its shown size, not a text.
      const bool size = p.alias && is_size(*p.alias);
      return "![" + (size ? std::string() : p.alias.value_or("")) + "](" + link + ")";
    }
    return "[" + p.alias.value_or(lossy(found->filename())) + "](" + link + ")";
  }

  std::string wikilink(const Match& m) {
    const LinkParts p = parse_inner(m.group(1));
    std::string label;
    // An alias wins; without one, `[[A#B]]` is shown as `A § B`, `[[#B]]` as `B` and `[[A]]` as
    // `A`.
    if (p.alias) label = *p.alias;
    else if (p.heading && !p.name.empty()) label = p.name + " § " + *p.heading;
    else if (p.heading) label = *p.heading;
    else label = p.name;
    const std::string anchor = p.heading ? "#" + slug_heading(*p.heading) : "";
    // A link within the note itself needs no look-up: `[[#Part]]` becomes `[Part](.#part)`.
    if (p.name.empty()) return "[" + label + "](." + anchor + ")";
    if (auto found = resolve_note_link(p.name, note.note, tables.notes_by_stem)) {
      if (const fs::path* target = output_of(*found)) {
        return "[" + label + "](" + markdown_relative_link(note.output, *target) + anchor + ")";
      }
      return "[[" + p.name + "]]";
    }
    // The library is asked only when no note of the vault fits, so a note wins over a paper of the
    // same title.
    const std::string key = normalize_paper_title(p.name);
    if (!key.empty()) {
      if (auto hit = tables.title_map.find(key); hit != tables.title_map.end()) {
        return "[" + label + "](pl://paper/" + hit->second + ")";
      }
    }
    issue("unresolved_wikilink", "could not resolve `[[" + p.name + "]]`");
    return "[[" + p.name + "]]";
  }

  // The order of the steps matters. Comments go first, so links inside them are neither copied nor
  // reported. Embeds come before wiki links, because `![[x]]` contains `[[x]]`. A callout's title
  // is wrapped in bold after its links are converted.
  std::string convert_segment(std::string_view seg) {
    std::string s(seg);
    if (opts.strip_comments) {
      bool removed = false;
      s = replace_each(comment_re(), s, [&](const Match&) {
        removed = true;
        return std::string();
      });
      // Removing a comment on its own line leaves a gap, so runs of three or more line breaks
      // shrink to two. Without a removed comment the segment's spacing is left alone.
      if (removed) s = replace_each(excess_newlines_re(), s, [](const Match&) { return std::string("\n\n"); });
    }
    if (opts.convert_callouts_and_math) {
      s = replace_each(block_math_re(), s, [](const Match& m) -> std::string {
        const std::string_view formula = m.group(1);
        // A formula of nothing but blanks disappears instead of leaving an empty fence.
        if (unicode::trim(formula).empty()) return {};
        std::string content;
        // A formula over several lines loses just its outer line breaks and keeps its indentation;
        // one on a single line is trimmed on both sides, so `$$ x $$` holds `x`.
        if (formula.find('\n') != std::string_view::npos) {
          std::string_view f = formula;
          while (!f.empty() && f.front() == '\n') f.remove_prefix(1);
          while (!f.empty() && f.back() == '\n') f.remove_suffix(1);
          content = std::string(f);
        } else {
          content = std::string(unicode::trim(formula));
        }
        return "```math\n" + content + "\n```";
      });
    }
    if (opts.copy_attachments) s = replace_each(embed_re(), s, [&](const Match& m) { return embed(m); });
    if (opts.convert_wikilinks) {
      // With copying on, an embed still standing here has already been reported, so the pattern
      // that passes over `![[` is used.
      s = replace_each(opts.copy_attachments ? plain_wikilink_re() : wikilink_re(), s,
                       [&](const Match& m) { return wikilink(m); });
    }
    if (opts.convert_callouts_and_math) {
      // `> [!tip]- Read` becomes `> **Read**`; without a title a bare `>` keeps the quote in one
      // piece. The type is dropped.
      s = replace_each(callout_line_re(), s, [](const Match& m) -> std::string {
        const std::string_view title = unicode::trim(m.group(3));
        if (title.empty()) return m.str(1) + ">";
        return m.str(1) + "> **" + std::string(title) + "**";
      });
    }
    // Runs whatever the options say.
    s = replace_each(block_ref_re(), s, [](const Match&) { return std::string(); });
    return s;
  }

  // Keep mode: finds the attachments a segment uses, changing nothing.
  // `source` as the note names it (its place in the vault), `real` the file copied.
  void plan(const fs::path& source, const fs::path& real) {
    // A file used several times in the note is planned once.
    if (!planned.insert(source.native()).second) return;
    const fs::path rel = source.lexically_relative(tables.vault);
    if (rel.empty() || rel.native().starts_with("..")) return;
    // The text stays as written in keep mode, so the file keeps its place relative to the vault:
    // `/v/img/a.png` from vault `/v` goes to `img/a.png` under the import folder. Each part is
    // cleaned as the note folders are, and one that cleans to nothing becomes `_`.
    fs::path target = tables.import_folder;
    for (const auto& part : rel) {
      std::string clean = note_import::sanitize_node_name(lossy(part));
      target /= clean.empty() ? "_" : clean;
    }
    out.copies.emplace_back(real, target);
  }

  void scan_segment(std::string_view seg) {
    for (const auto& m : embed_re().find_all(seg)) {
      const LinkParts p = parse_inner(m.group(1));
      if (p.name.empty()) continue;
      const std::string ext = lowered_ext(p.name);
      // Embedded notes are passed over: they are imported as notes, not as attachments.
      if (p.name.find('.') == std::string::npos || ext.empty() || ext == "md") continue;
      auto found = resolve_attachment(p.name, note.note, tables.attachments_by_name);
      std::optional<fs::path> real;
      if (found) real = note_import::confined_file(tables.vault_canonical, *found);
      if (!real) {
        issue("missing_attachment", "could not find attachment `" + p.name + "`");
        continue;
      }
      plan(*found, *real);
    }
    for (const auto& m : md_image_re().find_all(seg)) {
      std::string target = m.has(1) ? m.str(1) : m.str(2);
      // Web addresses, inline data and absolute paths name no file relative to the note.
      if (target.find("://") != std::string::npos || target.starts_with("data:") || target.starts_with("/")) continue;
      for (std::size_t at; (at = target.find("%20")) != std::string::npos;) target.replace(at, 3, " ");
      // Resolved against the note's folder by its words alone: ".." climbs from it.
      std::vector<std::string> parts;
      // For a note in `/v/a` and the target `../img/x.png` the parts go from `v, a` to `v` and
      // then to `v, img, x.png`. A ".." with nothing left to remove is ignored.
      for (const auto& c : note.note.parent_path().relative_path()) parts.push_back(c.native());
      std::size_t start = 0;
      for (;;) {
        const auto slash = target.find('/', start);
        std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
          parts.push_back(std::move(part));
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // The root was left out of the parts by relative_path, so it is put back here.
      fs::path resolved = note.note.root_path();
      for (const auto& p : parts) resolved /= p;
      // The vault must be a full prefix by components; a target that climbs out is passed over
      // without an issue and before the disk is asked.
      if (note_import::common_prefix(tables.vault, resolved) !=
          static_cast<std::size_t>(std::distance(tables.vault.begin(), tables.vault.end()))) {
        continue;
      }
      std::error_code ec;
      // The overload with `ec` does not throw on a file system error. A path that leads to nothing
      // is skipped without an issue; the report below is for one that exists but is refused.
      if (!fs::exists(resolved, ec)) continue;
      // Inside by its words, but a link on the way may lead out: never copied.
      auto real = note_import::confined_file(tables.vault_canonical, resolved);
      if (!real) {
        issue("missing_attachment", "could not find attachment `" + target + "`");
        continue;
      }
      plan(resolved, *real);
    }
  }
};

}  // namespace

// For the output `/d/Sub/Plan.md` the attachments go to `/d/Sub/_assets/Plan` and links begin with
// `./_assets/Plan`. Folder and prefix must name the same place; just the prefix is URL-encoded.
// The Notion conversion uses this as well.
NoteContext note_context(const fs::path& note, const fs::path& output) {
  NoteContext c;
  c.note = note;
  c.output = output;
  const std::string stem = lossy(output.stem());
  c.attachment_folder = output.parent_path() / "_assets" / stem;
  c.link_prefix = "./_assets/" + url_encode_path(stem);
  return c;
}

// Gives the YAML without its `---` lines, or nothing when there is none or it is blank.
std::optional<std::string> front_matter(std::string_view text) {
  auto m = frontmatter_re().find(text);
  if (!m) return std::nullopt;
  std::string fm = trim_newlines(m->group(1));
  if (unicode::trim(fm).empty()) return std::nullopt;
  return fm;
}

// `---\na: 1\n---\nText` becomes a yaml fence holding `a: 1`, a blank line and `Text`. Blank front
// matter is removed, and a text without any comes back unchanged.
std::string frontmatter_as_fence(std::string_view text) {
  auto m = frontmatter_re().find(text);
  if (!m) return std::string(text);
  const std::string yaml = trim_newlines(m->group(1));
  std::string_view rest = text.substr(m->end());
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  if (unicode::trim(yaml).empty()) return std::string(rest);
  return "```yaml\n" + yaml + "\n```\n\n" + std::string(rest);
}

Converted transform_body(std::string_view text, const ImportOptions& opts, const NoteContext& note,
                         const VaultTables& tables) {
  NoteRun run{opts, note, tables};
  std::optional<std::string> fm;
  std::string_view body = text;
  // Front matter is cut off before the conversion, so no pattern touches the YAML. A blank one is
  // dropped and leaves no fence.
  if (auto m = frontmatter_re().find(text)) {
    std::string inner = trim_newlines(m->group(1));
    if (!unicode::trim(inner).empty()) fm = std::move(inner);
    body = text.substr(m->end());
  }
  std::string converted = note_import::by_fences(body, [&](std::string_view seg) { return run.convert_segment(seg); }, fence_closes);
  if (fm) {
    // The fence below ends with a blank line of its own, so the body's leading line breaks go.
    // Without front matter they stay.
    std::string_view rest = converted;
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    run.out.text = "```yaml\n" + *fm + "\n```\n\n" + std::string(rest);
  } else {
    run.out.text = std::move(converted);
  }
  return std::move(run.out);
}

// The text goes out exactly as it came in; the pass over it merely collects copies and issues.
Converted keep_body(std::string_view text, const ImportOptions& opts, const NoteContext& note, const VaultTables& tables) {
  NoteRun run{opts, note, tables};
  run.out.text = std::string(text);
  if (!opts.copy_attachments) return std::move(run.out);
  (void)note_import::by_fences(
      text,
      [&](std::string_view seg) {
        // by_fences expects a replacement for each segment; the empty string is fine because its
        // result is thrown away.
        run.scan_segment(seg);
        return std::string();
      },
      fence_closes);
  return std::move(run.out);
}

// ---------------------------------------------------------------- resolution

std::pair<std::string, std::optional<std::string>> split_pipe(std::string_view inner) {
  // Splits at the first bar, so `a|b|c` gives `a` and `b|c`. A bar with nothing after it gives an
  // empty alias, which differs from having none.
  const auto bar = inner.find('|');
  if (bar == std::string_view::npos) return {std::string(inner), std::nullopt};
  return {std::string(inner.substr(0, bar)), std::string(inner.substr(bar + 1))};
}

namespace {

// Lower case and forward slashes, the form in which resolve compares a link's path.
std::string path_key(const fs::path& p) {
  std::string s = unicode::to_lower(lossy(p));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The path that shares the most leading components with the current note wins: for `/v/a/n.md`,
// `/v/a/x.md` scores 3 and `/v/b/x.md` 2. On a tie the earlier entry stays, as the comparison is
// strict.
std::optional<fs::path> nearest(const std::vector<fs::path>& list, const fs::path& current) {
  if (list.empty()) return std::nullopt;
  const fs::path* best = &list.front();
  std::size_t score = note_import::common_prefix(list.front(), current);
  for (const auto& p : list) {
    const std::size_t s = note_import::common_prefix(p, current);
    if (s > score) {
      score = s;
      best = &p;
    }
  }
  return *best;
}

// Looks a target up regardless of case. One with a slash is first compared with the ends of whole
// paths, `sub/Plan` as `sub/plan.md` for a note; if none fits, its file name alone decides, as for
// a target without a slash.
std::optional<fs::path> resolve(std::string_view target, const fs::path& current, const PathLists& table, bool notes) {
  const std::string_view trimmed = unicode::trim(target);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = unicode::to_lower(trimmed);
  if (lower.find('/') != std::string::npos) {
    const std::string key = notes && !lower.ends_with(".md") ? lower + ".md" : lower;
    for (const auto& [_, list] : table) {
      for (const auto& p : list) {
        if (path_key(p).ends_with(key)) return p;
      }
    }
  }
  fs::path as_path(lower);
  std::string name = as_path.filename().empty() || as_path.filename() == "." || as_path.filename() == ".."
                         ? lower
                         : lossy(as_path.filename());
  // The table's keys for notes have every trailing `.md` removed, so the name looked up must lose
  // them too. Attachments keep their extension in the key.
  if (notes) {
    while (name.ends_with(".md")) name.resize(name.size() - 3);
  }
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return nearest(it->second, current);
}

}  // namespace

std::optional<fs::path> resolve_note_link(std::string_view target, const fs::path& current, const PathLists& notes) {
  return resolve(target, current, notes, true);
}

std::optional<fs::path> resolve_attachment(std::string_view target, const fs::path& current, const PathLists& files) {
  return resolve(target, current, files, false);
}

// Climbs from the folder of `from_output` to the shared part, then goes down: from `/d/a/n.md` to
// `/d/b/m.md` two components are shared, one `..` is added, and the link is `../b/m.md`.
std::string markdown_relative_link(const fs::path& from_output, const fs::path& to_output) {
  const fs::path base = from_output.parent_path();
  const std::size_t common = note_import::common_prefix(base, to_output);
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (auto it = base.begin(); it != base.end(); ++it, ++i) {
    // An empty component, left by a trailing slash, is no folder and must not add a `..`.
    if (i >= common && !it->empty()) parts.emplace_back("..");
  }
  i = 0;
  for (auto it = to_output.begin(); it != to_output.end(); ++it, ++i) {
    if (i >= common && !it->empty()) parts.push_back(lossy(*it));
  }
  if (parts.empty()) return ".";
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return url_encode_path(joined);
}

// Keeps ASCII letters and digits and turns blanks and hyphens into single hyphens, dropping the
// rest: `Part 2: Results` becomes `part-2-results`.
std::string slug_heading(std::string_view heading) {
  const std::string lower = unicode::to_lower(heading);
  std::string out;
  std::size_t i = 0;
  while (i < lower.size()) {
    const char32_t c = unicode::next_char(lower, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || unicode::is_whitespace(c)) {
      // No hyphen is added at the start or after another one, so removing a single one at the end
      // is enough.
      if (!out.empty() && out.back() != '-') out.push_back('-');
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Returns the whole opening run, so its sign and length are known to the caller: four backticks
// before `md` give four. The run must start the line and have at least three equal signs.
std::optional<std::string> detect_fence_open(std::string_view line) {
  if (line.size() < 3 || (line[0] != '`' && line[0] != '~')) return std::nullopt;
  std::size_t n = 0;
  while (n < line.size() && line[n] == line[0]) ++n;
  if (n < 3) return std::nullopt;
  return std::string(line.substr(0, n));
}

}  // namespace paperloom_lib::commands::obsidian_import
