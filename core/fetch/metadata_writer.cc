/*
 * Turns metadata.yaml text into a MetadataYaml record and back. Reading starts at try_parse, which
 * first offers the text to a line-by-line reader for the writer's own form and hands whatever that
 * declines to the YAML parser; both roads have to give equal records for the same text. On the
 * parser's road classify decides whether a node is text, number, bool, null or something else, and
 * the field rules build on its answer. Rendering puts the recognised fields out in a fixed order
 * through quote, then the extra entries through the YAML emitter.
 */
#include "core/fetch/metadata_writer.h"
#include "core/fetch/yaml_scalar.h"

#include "core/yaml/load.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::fetch::metadata_writer {

namespace {
bool is_bool(std::string_view s, std::string& out);
bool is_null_plain(std::string_view s);
std::optional<std::string> number_text(std::string_view s);
}  // namespace

namespace {

constexpr std::string_view kTarget = "paperloom_core::fetch::metadata_writer";

using text::unicode::trim;

// Keys that have a field of their own; from_mapping puts other text keys into extra. A new field
// has to be added here, in from_mapping, in try_parse_quick and in render together. Left out here,
// it would land in its field and in extra as well, and a rewrite would write it twice; left out of
// render, it would vanish on a rewrite.
constexpr std::array<std::string_view, 19> kRecognised = {
    "schema_version", "arxiv_id",  "openreview_id", "doi",   "id",       "title",   "authors",
    "abstract",       "primary_category", "categories", "published", "updated", "journal_ref", "venue",
    "venue_id",       "keywords",  "url",           "pdf_url", "source_url"};

bool recognised(std::string_view key) {
  for (auto k : kRecognised) {
    if (k == key) return true;
  }
  return false;
}

void append_u_escape(std::string& out, std::uint32_t cp) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

// Characters that YAML allows unescaped inside a double-quoted scalar and reads
// back as themselves (line breaks are folded by readers, so they are escaped too).
bool plain_in_quotes(std::uint32_t cp) {
  // read_double_quoted calls this for non-ASCII characters and repeats the ASCII limits by hand,
  // so a change here may need one there. Backslash and double quote pass as plain, which is why
  // quote has to test for them first.
  if (cp == '\t') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls, NEL included
  if (cp == 0x2028 || cp == 0x2029) return false;
  if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                           : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string shortest(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  // Room for the longest fixed form: the largest double has 309 integer digits, and the tiniest
  // need a little over 320 places after the point.
  char buf[400];
  // Plain positional form ("100000", "0.0001"), the shortest that reads back the same.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The decimal text of a plain scalar that the YAML core schema reads as a number.
std::optional<std::string> number_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::string(".nan");
  // body is the text without its sign, while s keeps it for the octal and hex test, which
  // therefore takes no sign: "0x1F" gives "31", but "+0x1F" ends up as text.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return std::string(neg ? "-.inf" : ".inf");
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    int base = s[1] == 'o' ? 8 : 16;
    std::string_view digits = s.substr(2);
    if (!is_digits(digits, base)) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (r.ec != std::errc()) return shortest(std::strtod(std::string(s).c_str(), nullptr));
    return std::to_string(v);
  }
  // Whole numbers of up to 19 digits, leading zeros not counted, are handled as text and stay
  // exact: "007" gives "7", "+5" gives "5", "-0" gives "0". Longer ones pass through a double, so
  // their last digits can change.
  if (is_digits(body, 10)) {
    auto first = body.find_first_not_of('0');
    std::string digits = first == std::string_view::npos ? "0" : std::string(body.substr(first));
    if (digits.size() > 19) {
      double d = 0;
      std::from_chars(body.data(), body.data() + body.size(), d);
      return shortest(neg ? -d : d);
    }
    return (neg && digits != "0") ? "-" + digits : digits;
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (!dot && int_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes it text, so "2401.10000v2" stays as it is while "2401.10000" becomes
  // "2401.1".
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  return shortest(neg ? -d : d);
}

// Folds the three spellings to lower case and leaves out untouched when it returns false. "yes"
// and "no" are not bools here and stay text.
bool is_bool(std::string_view s, std::string& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = "true";
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = "false";
    return true;
  }
  return false;
}

bool is_null_plain(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Reads a field that holds one value. Null, lists, maps and tagged values count as absent, not as
// errors, and so does blank text. The map is const, so looking up a missing key gives an undefined
// node and adds nothing to the mapping.
std::optional<std::string> scalar_rule(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v.IsDefined()) return std::nullopt;
  Scalar s = classify(v);
  switch (s.type) {
    case ScalarType::String: {
      auto t = trim(s.text);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    case ScalarType::Number:
    case ScalarType::Bool:
      // The normalised text, not the source spelling: an unquoted TRUE gives "true".
      return s.text;
    default:
      return std::nullopt;
  }
}

// Reads a field that holds several values, giving an empty list when the node is missing or not a
// sequence; a lone scalar is not promoted to a one-item list.
std::vector<std::string> list_rule(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  YAML::Node v = map[key];
  if (!v.IsDefined() || !v.IsSequence()) return out;
  if (v.Tag() != "?" && v.Tag() != "!" && !v.Tag().empty()) return out;
  for (const auto& item : v) {
    Scalar s = classify(item);
    // Bools, nulls, nested lists and maps drop out without affecting their neighbours: [Ann, true,
    // 42] gives Ann and 42.
    if (s.type == ScalarType::String) {
      auto t = trim(s.text);
      if (!t.empty()) out.emplace_back(t);
    } else if (s.type == ScalarType::Number) {
      out.push_back(s.text);
    }
  }
  return out;
}

// Parses into 64 bits first, so that a value just past the limit is seen and refused instead of
// wrapping: 4294967296 gives nothing. One leading plus is allowed, a minus is not.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!is_digits(s, 10)) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// yaml-cpp tags a plain node "?" and a quoted scalar "!"; a node may also have an empty tag. Other
// tags were spelled out in the source.
bool explicitly_tagged(const YAML::Node& n) { return !n.Tag().empty() && n.Tag() != "?" && n.Tag() != "!"; }

// Writes a node keeping what the reader would otherwise retype: text that was
// quoted stays quoted, so "2401.10000" does not come back as the number 2401.1.
void emit_node(YAML::Emitter& out, const YAML::Node& n) {
  if (explicitly_tagged(n)) out << YAML::VerbatimTag(n.Tag());
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      // Aliases are not kept: a node shared by several places is written in full at each.
      for (std::size_t i = 0; i < n.size(); ++i) emit_node(out, n[i]);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (auto it = n.begin(); it != n.end(); ++it) {
        YAML::Node k = it->first;
        YAML::Node v = it->second;
        out << YAML::Key;
        emit_node(out, k);
        out << YAML::Value;
        emit_node(out, v);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!") out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    default:
      out << YAML::Null;
      break;
  }
}

std::string emit_value(const YAML::Node& value) {
  YAML::Emitter out;
  emit_node(out, value);
  return out.good() ? std::string(out.c_str()) : std::string();
}

// Works in two passes: one walk over the entries collects the unknown ones in file order, then the
// recognised keys are looked up by name, so the order of fields in the file does not matter.
MetadataYaml from_mapping(const YAML::Node& map) {
  MetadataYaml m;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The iterator hands out temporaries: keep copies of the handles.
    YAML::Node k = it->first;
    YAML::Node v = it->second;
    Scalar ks = classify(k);
    // Keys such as 42, ~ or [a] are not text and are dropped. A quoted "42" is text and is kept.
    if (ks.type != ScalarType::String) continue;
    if (recognised(ks.text)) continue;
    m.extra.push_back({ks.text, emit_value(v)});
  }
  if (auto v = scalar_rule(map, "schema_version")) {
    // An unreadable version such as "abc" or -1 leaves the field absent. A newer one is only
    // logged, and reading goes on.
    m.schema_version = read_u32(*v);
    if (m.schema_version && *m.schema_version > kSchemaVersion) {
      log::warn(kTarget, "metadata.yaml was written by a newer app version; unrecognized fields will be preserved on rewrite",
                {{"found", std::to_string(*m.schema_version)}, {"supported", std::to_string(kSchemaVersion)}});
    }
  }
  m.arxiv_id = scalar_rule(map, "arxiv_id");
  m.openreview_id = scalar_rule(map, "openreview_id");
  m.doi = scalar_rule(map, "doi");
  m.id = scalar_rule(map, "id");
  m.title = scalar_rule(map, "title").value_or("");
  m.authors = list_rule(map, "authors");
  m.abstract = scalar_rule(map, "abstract");
  m.primary_category = scalar_rule(map, "primary_category");
  m.categories = list_rule(map, "categories");
  m.published = scalar_rule(map, "published");
  m.updated = scalar_rule(map, "updated");
  m.journal_ref = scalar_rule(map, "journal_ref");
  m.venue = scalar_rule(map, "venue");
  m.venue_id = scalar_rule(map, "venue_id");
  m.keywords = list_rule(map, "keywords");
  m.url = scalar_rule(map, "url");
  m.pdf_url = scalar_rule(map, "pdf_url");
  m.source_url = scalar_rule(map, "source_url");
  return m;
}

// A present but empty value is still written, as `doi: ""`, and is absent once read again.
void push_opt(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) push_scalar(out, key, *v);
}

void push_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  // A bare `key:` would read as null, and quick_fields declines a list key without items, so an
  // empty list leaves no line.
  if (items.empty()) return;
  out += key;
  out += ":\n";
  for (const auto& item : items) {
    out += "  - ";
    out += quote(item);
    out += '\n';
  }
}

// Parses the stored value again and writes it as a one-entry block mapping, which can follow the
// lines already there. Nothing is added to out before the emitter has finished without error, so a
// refused entry leaves no half line.
void push_extra(std::string& out, const ExtraEntry& e) {
  try {
    auto loaded = yaml::load(e.value_yaml);
    if (!loaded) return;
    const YAML::Node& value = *loaded;
    YAML::Emitter em;
    em << YAML::BeginMap << YAML::Key;
    // A key that would read back as something other than this text is quoted.
    std::string ignored;
    // Take the text key "42": written bare it would come back as a number, and from_mapping would
    // drop the entry.
    if (is_null_plain(e.key) || is_bool(e.key, ignored) || number_text(e.key)) em << YAML::DoubleQuoted;
    em << e.key << YAML::Value;
    emit_node(em, value);
    em << YAML::EndMap;
    if (!em.good()) return;
    out += em.c_str();
    if (out.empty() || out.back() != '\n') out += '\n';
  } catch (const YAML::Exception&) {
    // Left out: the entry cannot be written back in a form that reads the same.
  }
}

}  // namespace

// What a node is under the YAML core schema: quoted scalars are strings, plain
// scalars are resolved, explicitly tagged values are "other".
Scalar classify(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) {
    // yaml-cpp resolves plain null forms itself; a tagged null still counts as tagged.
    if (node.IsDefined() && node.Tag() != "?" && node.Tag() != "!" && !node.Tag().empty()) return {};
    return {ScalarType::Null, {}};
  }
  if (!node.IsScalar()) return {};
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  // This has to come before the plain forms are tried: a quoted "null", "true" or "1e5" is text.
  if (tag == "!") return {ScalarType::String, s};
  if (tag != "?" && !tag.empty()) return {};
  if (is_null_plain(s)) return {ScalarType::Null, {}};
  std::string b;
  if (is_bool(s, b)) return {ScalarType::Bool, b};
  if (auto n = number_text(s)) return {ScalarType::Number, *n};
  return {ScalarType::String, s};
}


std::string quote(std::string_view raw) {
  // Holds the repaired copy when raw is not UTF-8. It is declared out here because s goes on
  // pointing into it through the loop.
  std::string valid;
  std::string_view s = raw;
  if (!text::is_valid_utf8(raw)) {
    valid = text::to_valid_utf8(raw);
    s = valid;
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    // next_char moves i past the character, so start to i spans its bytes and an unescaped
    // character is copied as it stood.
    std::uint32_t cp = text::unicode::next_char(s, i);
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!plain_in_quotes(cp)) {
      append_u_escape(out, cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// Only the value is escaped; key goes out as given, so it must be a name that YAML reads as plain
// text.
void push_scalar(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += quote(value);
  out += '\n';
}

std::string MetadataYaml::render() const {
  std::string out;
  // Absent and 0 both become kSchemaVersion, while a newer number is kept, so a rewrite does not
  // pass a newer file off as an old one.
  std::uint32_t version = schema_version.value_or(0) >= 1 ? *schema_version : kSchemaVersion;
  push_scalar(out, "schema_version", std::to_string(version));
  push_opt(out, "arxiv_id", arxiv_id);
  push_opt(out, "openreview_id", openreview_id);
  push_opt(out, "doi", doi);
  push_opt(out, "id", id);
  push_scalar(out, "title", title);
  push_list(out, "authors", authors);
  push_opt(out, "abstract", abstract);
  push_opt(out, "primary_category", primary_category);
  push_list(out, "categories", categories);
  push_opt(out, "published", published);
  push_opt(out, "updated", updated);
  push_opt(out, "journal_ref", journal_ref);
  push_opt(out, "venue", venue);
  push_opt(out, "venue_id", venue_id);
  push_list(out, "keywords", keywords);
  push_opt(out, "url", url);
  push_opt(out, "pdf_url", pdf_url);
  push_opt(out, "source_url", source_url);
  // Extra entries come last, in their stored order. A file that has an unknown key is read by the
  // YAML parser next time, not by quick_fields.
  for (const auto& e : extra) push_extra(out, e);
  return out;
}

// Looks in extra, where the entry lands because its key is not a recognised one. Names come back
// as written, not trimmed, so they can differ in outer spaces from the names in authors.
std::vector<std::string> literal_authors(const MetadataYaml& m) {
  std::vector<std::string> out;
  for (const auto& e : m.extra) {
    if (e.key != kLiteralAuthorsKey) continue;
    try {
      auto loaded = yaml::load(e.value_yaml);
      if (!loaded || !loaded->IsSequence()) continue;
      const YAML::Node& list = *loaded;
      for (const auto& item : list) {
        if (item.IsScalar()) out.push_back(item.Scalar());
      }
    } catch (const YAML::Exception&) {
    }
  }
  return out;
}

void set_literal_authors(MetadataYaml& m, const std::vector<std::string>& names) {
  // Removing first leaves at most one entry and makes an empty names list mean removal. The new
  // entry goes to the end of extra, whatever place the old one had.
  std::erase_if(m.extra, [](const ExtraEntry& e) { return e.key == kLiteralAuthorsKey; });
  if (names.empty()) return;
  YAML::Emitter em;
  em << YAML::BeginSeq;
  // Quoted one by one, so that a name such as "null" stays a scalar; literal_authors would skip a
  // plain null.
  for (const auto& n : names) em << YAML::DoubleQuoted << n;
  em << YAML::EndSeq;
  if (em.good()) m.extra.push_back({std::string(kLiteralAuthorsKey), em.c_str()});
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough, since the escapes read here carry at most four hex digits; the caller
// has already refused surrogates. U+00E9 takes the middle branch: 0xC0 | 3 gives 0xC3 and 0x80 |
// 0x29 gives 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One canonical metadata.yaml value: a quoted scalar or a list of them.
struct QuickValue {
  // Tells which of the two members below holds the value.
  bool list = false;
  std::string text;
  std::vector<std::string> items;
};

// The form `render` writes: recognised keys once each, `key: "text"` or `key:`
// followed by `  - "text"` lines. Anything else (comments, plain or folded
// scalars, other keys, a byte-order mark, CR line ends) gives nothing.
std::optional<std::vector<std::pair<std::string_view, QuickValue>>> quick_fields(std::string_view text) {
  // The keys are views into text, so the result must not outlive it; the values are unescaped
  // copies.
  std::vector<std::pair<std::string_view, QuickValue>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;  // the writer ends every line
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("  - \"")) {
      if (out.empty() || !out.back().second.list) return std::nullopt;
      auto v = read_double_quoted(line.substr(4));
      if (!v) return std::nullopt;
      out.back().second.items.push_back(std::move(*v));
      continue;
    }
    // A new key closes the list before it. A list key without items is null in YAML, so that text
    // goes to the parser; the check after the loop does the same for the last line.
    if (!out.empty() && out.back().second.list && out.back().second.items.empty()) return std::nullopt;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view key = line.substr(0, colon);
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
    }
    if (!recognised(key)) return std::nullopt;
    // What a repeated key means is left to the YAML parser.
    for (const auto& [k, _] : out) {
      if (k == key) return std::nullopt;
    }
    std::string_view rest = line.substr(colon + 1);
    QuickValue value;
    if (rest.empty()) {
      value.list = true;
    } else {
      if (!rest.starts_with(" \"")) return std::nullopt;
      auto v = read_double_quoted(rest.substr(1));
      if (!v) return std::nullopt;
      value.text = std::move(*v);
    }
    out.emplace_back(key, std::move(value));
  }
  if (out.empty() || (out.back().second.list && out.back().second.items.empty())) return std::nullopt;
  return out;
}

// Gives nothing both for text in another form and for a newer schema version; neither is an error,
// only a sign to use the parser.
std::optional<MetadataYaml> try_parse_quick(std::string_view text) {
  auto fields = quick_fields(text);
  if (!fields) return std::nullopt;
  auto find = [&](std::string_view key) -> const QuickValue* {
    for (const auto& [k, v] : *fields) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  // The same rules as for a parsed mapping: quoted scalars are trimmed texts
  // (empty ones absent), a list where a scalar belongs is absent, and the other way round.
  auto scalar = [&](std::string_view key) -> std::optional<std::string> {
    // No number or bool handling is needed: quick_fields lets only quoted scalars through, and
    // those are text.
    const QuickValue* v = find(key);
    if (!v || v->list) return std::nullopt;
    auto t = trim(v->text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto list = [&](std::string_view key) {
    std::vector<std::string> items;
    const QuickValue* v = find(key);
    if (!v || !v->list) return items;
    for (const auto& i : v->items) {
      auto t = trim(i);
      if (!t.empty()) items.emplace_back(t);
    }
    return items;
  };
  // extra stays empty, since quick_fields declines text with an unknown key. The fields below have
  // to mirror from_mapping, or a record would depend on which road its file took.
  MetadataYaml m;
  if (auto v = scalar("schema_version")) {
    m.schema_version = read_u32(*v);
    // A newer writer's file takes the full reader's road, which says so in the log.
    if (m.schema_version && *m.schema_version > kSchemaVersion) return std::nullopt;
  }
  m.arxiv_id = scalar("arxiv_id");
  m.openreview_id = scalar("openreview_id");
  m.doi = scalar("doi");
  m.id = scalar("id");
  m.title = scalar("title").value_or("");
  m.authors = list("authors");
  m.abstract = scalar("abstract");
  m.primary_category = scalar("primary_category");
  m.categories = list("categories");
  m.published = scalar("published");
  m.updated = scalar("updated");
  m.journal_ref = scalar("journal_ref");
  m.venue = scalar("venue");
  m.venue_id = scalar("venue_id");
  m.keywords = list("keywords");
  m.url = scalar("url");
  m.pdf_url = scalar("pdf_url");
  m.source_url = scalar("source_url");
  return m;
}

}  // namespace

// An empty result means a form not handled here, not bad YAML: the parser may still accept the
// text. q must span the whole scalar, both quotes included.
std::optional<std::string> read_double_quoted(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      // A backslash at the very end of the body means the last quote was an escaped one, so the
      // scalar is not closed.
      if (i + 1 >= body.size()) return std::nullopt;
      const char e = body[i + 1];
      i += 2;
      int digits = 0;
      switch (e) {
        // continue goes on with the next character of the body, while break leaves only the switch
        // and moves on to the hex digits.
        case '\\': out += '\\'; continue;
        case '"': out += '"'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        default: return std::nullopt;
      }
      // Has to come before the loop, which reads body[i + d] without a bound of its own.
      if (i + digits > body.size()) return std::nullopt;
      std::uint32_t cp = 0;
      for (int d = 0; d < digits; ++d) {
        const int h = hex_value(body[i + d]);
        if (h < 0) return std::nullopt;
        cp = cp * 16 + static_cast<std::uint32_t>(h);
      }
      i += digits;
      if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
      append_utf8(out, cp);
      continue;
    }
    if (c < 0x80) {
      // quote escapes these, so a raw control character was not written by it. Tab is the
      // exception: quote writes it as it is.
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Only well-formed characters that a quoted scalar holds as themselves.
    std::size_t start = i;
    // The lead byte gives the length. 0x80 to 0xC1 cannot start a well-formed character and get 0;
    // lead bytes above 0xF4 would lie beyond U+10FFFF.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || start + len > body.size()) return std::nullopt;
    std::string_view ch = body.substr(start, len);
    if (!text::is_valid_utf8(ch)) return std::nullopt;
    std::size_t k = 0;
    const std::uint32_t cp = static_cast<std::uint32_t>(text::unicode::next_char(ch, k));
    if (k != len || !plain_in_quotes(cp)) return std::nullopt;
    out.append(ch);
    i += len;
  }
  return out;
}

Result<MetadataYaml> try_parse(std::string_view text) {
  // A blank file is an empty record and not an error, the same as a document that holds only `~`.
  if (trim(text).empty()) return MetadataYaml{};
  // Nearly every file is in the writer's own form; reading that by hand is
  // what keeps a pass over a whole library from being one YAML parse per paper.
  if (auto quick = try_parse_quick(text)) return std::move(*quick);
  auto loaded = yaml::load(text);
  if (!loaded) return std::unexpected(Error::msg("metadata.yaml is not valid YAML: " + loaded.error().display()));
  const YAML::Node& root = *loaded;
  if (root.IsNull() && (root.Tag() == "?" || root.Tag().empty())) return MetadataYaml{};
  if (!root.IsMap() || (root.Tag() != "?" && root.Tag() != "!" && !root.Tag().empty())) {
    return std::unexpected(Error::msg("metadata.yaml does not hold a mapping of fields"));
  }
  // yaml-cpp can throw while nodes are being read, not just on loading; callers get an error with
  // the same opening words in either case.
  try {
    return from_mapping(root);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error::msg(std::string("metadata.yaml is not valid YAML: ") + e.what()));
  }
}

}  // namespace paperloom_core::fetch::metadata_writer
