// Bringing an existing note up to date: the owned front matter entries are
// rewritten in place, every other line is kept, and only the region between the
// markers is replaced. The small front matter reader is shared with the scan of
// the export folder.
#include <algorithm>

#include "core/obsidian_export/obsidian_export.h"
#include "core/text/unicode.h"
#include "core/yaml/load.h"

namespace paperloom_core::obsidian_export {

namespace uni = paperloom_core::text::unicode;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view rtrim_breaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Breaks are first reduced to "\n" so that an existing "\r\n" does not become "\r\r\n". A "\r" on
// its own is kept.
std::string to_crlf(std::string_view s) {
  std::string lf;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    lf += s[i];
  }
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// A YAML value as the merge compares it: plain scalars resolved to their type.
struct Value {
  enum Type { Null, Bool, Int, Float, Str, Seq, Map } type = Null;
  std::string text;
  std::vector<Value> items;                            // Seq
  std::vector<std::pair<Value, Value>> members;        // Map
  // Compares type, text and children. Members count in their written order and numbers by their
  // text, so 1.0 and 1.00 differ. In merge_note such a difference only means that the entry is
  // rewritten.
  bool operator==(const Value&) const = default;
};

Value::Type plain_type(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Value::Bool;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Tested before strtod, which would take whole numbers as well and make them Float. A lone sign
  // is not a number.
  if (i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Value::Int;
  }
  char* end = nullptr;
  (void)std::strtod(s.c_str(), &end);
  // The number must fill the whole text. The digit is required because strtod also reads words
  // such as "inf" and "nan", which are plain strings in YAML.
  if (end && *end == '\0' && s.find_first_of("0123456789") != std::string::npos) return Value::Float;
  if (s == ".inf" || s == "-.inf" || s == ".nan") return Value::Float;
  return Value::Str;
}

Value value_of(const YAML::Node& n) {
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      v.type = Value::Null;
      break;
    case YAML::NodeType::Scalar:
      v.text = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so '2019' stays a string while a bare 2019 is
      // an Int.
      v.type = n.Tag() == "!" ? Value::Str : plain_type(v.text);
      // Null and Bool are brought to one spelling, so that ~ equals null and True equals true in a
      // comparison.
      if (v.type == Value::Null) v.text.clear();
      if (v.type == Value::Bool) v.text = (v.text[0] == 't' || v.text[0] == 'T') ? "true" : "false";
      break;
    case YAML::NodeType::Sequence:
      v.type = Value::Seq;
      for (const auto& i : n) v.items.push_back(value_of(i));
      break;
    case YAML::NodeType::Map:
      v.type = Value::Map;
      for (const auto& kv : n) v.members.emplace_back(value_of(kv.first), value_of(kv.second));
      break;
  }
  return v;
}

// Loads one entry as a document of its own and returns the value of its first key. Nothing comes
// back if it does not load or is no map, for example when it refers to an anchor set in another
// entry. Callers then fall back on the raw text.
std::optional<Value> entry_value(std::string_view text) {
  try {
    auto loaded = yaml::load_all(text);
    if (!loaded) return std::nullopt;
    const auto& docs = *loaded;
    if (docs.size() != 1 || !docs[0].IsMap() || docs[0].size() == 0) return std::nullopt;
    return value_of(docs[0].begin()->second);
  } catch (...) {
    // yaml-cpp reports errors by exception. Unusual YAML in a user's note must not end the merge,
    // so it becomes "no value".
    return std::nullopt;
  }
}

// Each line keeps its break, so the pieces joined give back the body exactly. They are views and
// live no longer than the text behind `body`.
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto nl = body.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    out.push_back(body.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace

// Returns byte offsets. For "---\nx: 1\n---\nBody" body_start is 4, body_end is 9 (the start of
// the closing line) and after is 13. The opening line must be exactly "---", past an optional byte
// order mark; the closing one may have trailing blanks.
std::optional<FrontmatterSpan> split_frontmatter(std::string_view text) {
  std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  if (rtrim_breaks(text.substr(pos, nl + 1 - pos)) != "---") return std::nullopt;
  FrontmatterSpan s;
  s.body_start = nl + 1;
  std::size_t cur = s.body_start;
  while (cur < text.size()) {
    auto n2 = text.find('\n', cur);
    std::size_t end = n2 == std::string_view::npos ? text.size() : n2 + 1;
    std::string_view line = rtrim_breaks(text.substr(cur, end - cur));
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line == "---") {
      s.body_end = cur;
      s.after = end;
      return s;
    }
    cur = end;
  }
  // Without a closing line there is no front matter, and callers treat the whole text as body.
  return std::nullopt;
}

// Tells whether an entry starts here. Indented lines, comments and list items at the margin yield
// nothing, so split_entries leaves them with the entry above. A quoted key is returned without its
// quotes and with escapes as written.
std::optional<std::string> top_level_key(std::string_view line) {
  if (line.empty() || is_space(line[0])) return std::nullopt;
  if (line[0] == '"' || line[0] == '\'') {
    auto close = line.find(line[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with(":")) return std::nullopt;
    return std::string(line.substr(1, close - 1));
  }
  if (line[0] == '#' || line[0] == '-') return std::nullopt;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ':') continue;
    // A colon ends a key only before white space or the end of the line, so "a:b: c" has the key
    // "a:b".
    if (i + 1 == line.size() || line[i + 1] == '\t' || line[i + 1] == '\n' || line[i + 1] == '\r' || line[i + 1] == ' ') {
      std::string_view k = line.substr(0, i);
      while (!k.empty() && is_space(k.back())) k.remove_suffix(1);
      return std::string(k);
    }
  }
  return std::nullopt;
}

// Cuts the body into entries whose texts, joined in order, are the body byte for byte. merge_note
// relies on this to keep what it does not own.
std::vector<FrontmatterEntry> split_entries(std::string_view body) {
  const auto lines = lines_of(body);
  std::vector<FrontmatterEntry> out;
  std::size_t i = 0;
  auto join = [&](std::size_t from, std::size_t to) {
    std::string t;
    for (std::size_t k = from; k < to; ++k) t += lines[k];
    return t;
  };
  // Lines before the first key line.
  while (i < lines.size() && !top_level_key(lines[i])) ++i;
  if (i > 0) out.push_back({std::nullopt, join(0, i)});
  while (i < lines.size()) {
    auto key = top_level_key(lines[i]);
    std::size_t end = i + 1;
    while (end < lines.size() && !top_level_key(lines[end])) ++end;
    std::size_t keep = end;
    // Blank lines and margin comments after an entry become a keyless entry, so that rewriting the
    // one above does not delete them: "mine: 1\n# a comment\n" gives two entries. The key line
    // itself always stays.
    while (keep > i + 1) {
      std::string_view l = lines[keep - 1];
      if (uni::trim(l).empty() || l.front() == '#') --keep;
      else break;
    }
    out.push_back({key, join(i, keep)});
    if (keep < end) out.push_back({std::nullopt, join(keep, end)});
    i = end;
  }
  return out;
}

// No result means the value is not a usable list, and merge_note then leaves the entry as it is.
// An empty list means a null value or no items. One item that is neither text nor a number rejects
// the whole list.
std::optional<std::vector<std::string>> entry_list(std::string_view entry_text, std::string_view separators) {
  auto v = entry_value(entry_text);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  if (v->type == Value::Null) return out;
  if (v->type == Value::Str) {
    std::size_t start = 0;
    const std::string& s = v->text;
    while (start <= s.size()) {
      // Tags are split at commas and blanks, aliases at commas only, so an alias may hold several
      // words. Empty pieces are dropped, so "a, b" gives two items.
      auto next = s.find_first_of(separators, start);
      if (next == std::string::npos) next = s.size();
      std::string_view piece = uni::trim(std::string_view(s).substr(start, next - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = next + 1;
    }
    return out;
  }
  if (v->type == Value::Seq) {
    for (const auto& item : v->items) {
      if (item.type == Value::Str) out.emplace_back(uni::trim(item.text));
      else if (item.type == Value::Int || item.type == Value::Float) out.push_back(item.text);
      else return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

// The first entry with the key decides, and a blank value counts as none. scan_folder_at uses this
// for the id, the DOI and the arXiv number.
std::optional<std::string> frontmatter_scalar(std::string_view text, std::string_view key) {
  auto fm = split_frontmatter(text);
  if (!fm) return std::nullopt;
  for (const auto& e : split_entries(text.substr(fm->body_start, fm->body_end - fm->body_start))) {
    if (!e.key || *e.key != key) continue;
    std::string result;
    auto v = entry_value(e.text);
    if (v && v->type == Value::Str) {
      result = v->text;
    } else {
      // Reached for values that are not strings or do not load. The raw text after the colon is
      // used, so a bare 2101.00001, which resolves to a Float, comes back as written.
      auto colon = e.text.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string_view rest = uni::trim(std::string_view(e.text).substr(colon + 1));
      while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
      result = std::string(rest);
    }
    std::string t(uni::trim(result));
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Reads a line such as "%% orvanta-tags: a b %%" as "a b". Lines without the closing "%%" are
// passed over, and a line with nothing in between gives an empty string, not "nothing".
std::optional<std::string> ledger_read(std::string_view region, std::string_view prefix) {
  for (auto raw : lines_of(region)) {
    std::string_view line = rtrim_breaks(raw);
    line = uni::trim(line);
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = uni::trim_end(line.substr(prefix.size()));
    if (rest.size() < 2 || !rest.ends_with("%%")) continue;
    rest.remove_suffix(2);
    return std::string(uni::trim(rest));
  }
  return std::nullopt;
}

std::optional<std::string> merge_note(std::string_view text, const RenderedNote& rendered) {
  // One "\r\n" anywhere makes all inserted text use it; kept text is not converted.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  auto conv = [&](std::string_view s) { return crlf ? to_crlf(s) : std::string(s); };
  const auto fm = split_frontmatter(text);
  const std::size_t body_from = fm ? fm->after : 0;
  const std::string_view body = text.substr(body_from);
  // The search starts after the front matter, so marker text inside a YAML value does not count as
  // a region.
  const auto start = body.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = body.find(kEnd, start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t region_end = end + kEnd.size();
  const std::string_view old_region = body.substr(start, region_end - start);

  std::vector<std::string> old_tags;
  // The old region records which tags and alias the last export wrote. This is how they are told
  // from the user's own entries in the same lists.
  if (auto t = ledger_read(old_region, "%% orvanta-tags:")) {
    for (auto w : uni::split_whitespace(*t)) old_tags.emplace_back(w);
  }
  std::optional<std::string> old_alias;
  if (auto a = ledger_read(old_region, "%% orvanta-alias:")) {
    std::string s;
    for (std::size_t i = 0; i < a->size(); ++i) {
      // "%\\%" in a ledger stands for "%%", which would end an Obsidian comment. The step of 2
      // plus the loop's own step passes all three characters.
      if (a->compare(i, 3, "%\\%") == 0) {
        s += "%%";
        i += 2;
      } else {
        s += (*a)[i];
      }
    }
    if (!s.empty()) old_alias = std::move(s);
  }
  std::optional<std::string> stale_alias;
  // Only an alias that has changed is stale. An unchanged one stays at its place in the list.
  if (old_alias && (!rendered.alias || *old_alias != *rendered.alias)) stale_alias = old_alias;

  const auto& owned = owned_keys();
  auto is_owned = [&](const std::string& k) { return std::find(owned.begin(), owned.end(), k) != owned.end(); };

  std::string out;
  if (fm) {
    out += text.substr(0, fm->body_start);
    std::string new_body;
    std::set<std::string> seen;
    for (const auto& e : split_entries(text.substr(fm->body_start, fm->body_end - fm->body_start))) {
      if (!e.key || !is_owned(*e.key)) {
        new_body += e.text;
        continue;
      }
      // A second entry of an owned key is dropped, since the first already carries the merged
      // value. Repeated user keys are kept.
      if (!seen.insert(*e.key).second) continue;
      std::optional<std::string> fresh;
      if (*e.key == "aliases") {
        auto list = entry_list(e.text, ",");
        if (!list) {
          fresh = e.text;
        } else {
          // Removing comes before adding: [mykey, key1] with key1 replaced by key2 becomes [mykey,
          // key2].
          if (stale_alias) std::erase(*list, *stale_alias);
          if (rendered.alias && std::find(list->begin(), list->end(), *rendered.alias) == list->end()) {
            list->push_back(*rendered.alias);
          }
          fresh = yaml_list("aliases", *list);
        }
      } else if (*e.key == "tags") {
        auto list = entry_list(e.text, ", ");
        if (!list) {
          fresh = e.text;
        } else {
          std::vector<std::string> kept;
          for (auto item : *list) {
            std::string_view t = item;
            while (!t.empty() && t.front() == '#') t.remove_prefix(1);
            // Tags of the last export go out here and the present ones are added below. With a and
            // b in the ledger and b and c rendered, [a, mine, b] becomes [mine, b, c]. A tag the
            // user typed that is also in the ledger is treated as exported.
            if (t.empty() || std::find(old_tags.begin(), old_tags.end(), t) != old_tags.end() ||
                std::find(kept.begin(), kept.end(), t) != kept.end()) {
              continue;
            }
            kept.emplace_back(t);
          }
          for (const auto& t : rendered.tags) {
            if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
          }
          fresh = yaml_list("tags", kept);
        }
      } else {
        fresh = fresh_entry_text(rendered, *e.key);
      }
      // An owned key that has no value any more disappears from the note.
      if (!fresh) continue;
      auto ov = entry_value(e.text), nv = entry_value(*fresh);
      if (ov && nv) {
        // Equal values keep the user's own quoting and layout. This also lets a repeated merge
        // return the text unchanged.
        if (*ov == *nv) {
          new_body += e.text;
          continue;
        }
      } else if (e.text == *fresh) {
        new_body += e.text;
        continue;
      }
      new_body += conv(*fresh);
    }
    // Owned keys the note lacks go to the end of the front matter, in the order of owned_keys.
    for (const auto& k : owned) {
      if (seen.count(k)) continue;
      auto fresh = fresh_entry_text(rendered, k);
      if (!fresh) continue;
      if (!new_body.empty() && !new_body.ends_with('\n')) new_body += crlf ? "\r\n" : "\n";
      new_body += conv(*fresh);
    }
    out += new_body;
    out += text.substr(fm->body_end, fm->after - fm->body_end);
  } else {
    // A new block goes in front of the text. An opening "---" that was never closed stays below it
    // as ordinary text.
    std::string head = "---\n";
    for (const auto& k : owned) {
      if (auto e = fresh_entry_text(rendered, k)) head += *e;
    }
    head += "---\n";
    out += conv(head);
  }
  out += body.substr(0, start);
  out += conv(rendered.region);
  out += body.substr(region_end);
  return out;
}

}  // namespace paperloom_core::obsidian_export
