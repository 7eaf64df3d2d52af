/*
 * Turns CSL style documents, bundled or supplied by the user, into immutable ParsedStyle objects.
 * Both go through load(), which parses and checks the shape, and finish(), which reads the options
 * and writes the XML out again. Bundled styles are parsed together on first use and kept in a
 * cache that parsed() and list_styles() read. parse_custom() accepts a full style as it is, and
 * resolves a dependent one to its bundled parent through that same cache.
 */
#include "core/citations/styles.h"

#include <pugixml.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/citations/data.h"
#include "core/log.h"

namespace paperloom_core::citations::styles {

namespace {

constexpr std::string_view kTarget = "paperloom_core::citations::styles";
constexpr std::string_view kCslNs = "http://purl.org/net/xbiblio/csl";

// Drops a namespace prefix, so "csl:style" gives "style". The view points into the node's own name
// and is valid only as long as the document.
std::string_view local(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto p = name.find(':');
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

// Gives the first matching child element, or an empty node if there is none. pugixml lets lookups
// on an empty node come back empty, so calls can be nested without a check between them.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local(c) == name) return c;
  }
  return {};
}

// Limits the value to what 16 bits hold: a missing or negative value gives 1, 70000 gives 65535,
// and 0 stays 0.
std::uint16_t spacing(const pugi::xml_node& bib, const char* attr) {
  pugi::xml_attribute a = bib.attribute(attr);
  if (!a) return 1;
  int v = a.as_int(1);
  return static_cast<std::uint16_t>(v < 0 ? 1 : (v > 65535 ? 65535 : v));
}

[[maybe_unused]] void repair(pugi::xml_node style) {
  if (auto c = child(style, "citation")) add_default_names::walk(child(c, "layout").first_child());
  if (auto b = child(style, "bibliography")) add_default_names::walk(child(b, "layout").first_child());
  for (pugi::xml_node m = style.first_child(); m; m = m.next_sibling()) {
    if (m.type() == pugi::node_element && local(m) == "macro") add_default_names::walk(m.first_child());
  }
}

// Owns the parsed document. root is a handle into doc and must not be used after this object is
// gone.
struct Loaded {
  pugi::xml_document doc;
  pugi::xml_node root;
  bool dependent = false;
  std::optional<std::string> parent;
};

// Parses and checks the shape of a style document; the error text is the reason.
std::expected<std::unique_ptr<Loaded>, std::string> load(std::string_view text) {
  auto l = std::make_unique<Loaded>();
  // pugixml copies the buffer here, so text need not outlive the call.
  pugi::xml_parse_result r = l->doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return std::unexpected(fmt::format("{} at byte {}", r.description(), r.offset));
  l->root = l->doc.document_element();
  if (!l->root || local(l->root) != "style") {
    return std::unexpected(fmt::format("the root element is <{}>, not a CSL <style>", l->root ? l->root.name() : ""));
  }
  // A missing attribute reads as an empty string, so a style without xmlns or class fails these
  // comparisons with the same message as one with a wrong value.
  std::string_view ns = l->root.attribute("xmlns").value();
  if (ns != kCslNs) return std::unexpected(fmt::format("the style is not in the CSL namespace ({})", kCslNs));
  std::string_view cls = l->root.attribute("class").value();
  if (cls != "in-text" && cls != "note") return std::unexpected("the style's class must be in-text or note");
  if (auto info = child(l->root, "info")) {
    for (pugi::xml_node link = info.first_child(); link; link = link.next_sibling()) {
      if (local(link) == "link" && std::string_view(link.attribute("rel").value()) == "independent-parent") {
        l->dependent = true;
        l->parent = link.attribute("href").value();
      }
    }
  }
  // Only an independent style must have a citation layout; a dependent one takes it from its
  // parent. So callers have to look at dependent before they pass the result to finish().
  if (!l->dependent) {
    auto citation = child(l->root, "citation");
    if (!citation || !child(citation, "layout")) return std::unexpected("the style has no citation layout");
  }
  return l;
}

std::shared_ptr<const ParsedStyle> finish(Loaded& l) {
  // No names repair here: citeproc-js gives a `names` element without a `name` child
  // the inherited name options itself, and a `names` shorthand inside `substitute`
  // must inherit the parent's `name`, which an inserted empty `name` would override.
  auto s = std::make_shared<ParsedStyle>();
  pugi::xml_node info = child(l.root, "info");
  if (auto id = child(info, "id")) s->id = id.text().get();
  s->note = std::string_view(l.root.attribute("class").value()) == "note";
  for (pugi::xml_node c = info.first_child(); c; c = c.next_sibling()) {
    if (local(c) == "category" && std::string_view(c.attribute("citation-format").value()) == "numeric") s->numeric = true;
  }
  if (pugi::xml_node bib = child(l.root, "bibliography")) {
    s->has_bibliography = true;
    s->hanging_indent = bib.attribute("hanging-indent").as_bool(false);
    s->line_spacing = spacing(bib, "line-spacing");
    s->entry_spacing = spacing(bib, "entry-spacing");
    std::string_view sfa = bib.attribute("second-field-align").value();
    // Both CSL values mean that the first field is set apart; which of the two it was is not kept.
    s->second_field_align = sfa == "flush" || sfa == "margin";
  }
  if (pugi::xml_attribute dl = l.root.attribute("default-locale")) s->default_locale = dl.value();
  std::ostringstream out;
  // Written from the parsed tree without added indentation or a declaration, so xml and the key
  // made from it don't depend on the declaration in the input.
  l.doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  s->xml = out.str();
  // Sixteen hex digits of hash, then the length, which tells apart texts of different size whose
  // hashes collide. std::hash promises equal results only within one run of the program, so the
  // key must not be stored.
  s->key = fmt::format("{:016x}:{}", std::hash<std::string>{}(s->xml), s->xml.size());
  return s;
}

using Cache = std::map<std::string, std::shared_ptr<const ParsedStyle>, std::less<>>;

const Cache& cache() {
  // Initialised once, even when several threads arrive together, and only read afterwards, so
  // lookups take no lock.
  static const Cache c = [] {
    Cache m;
    for (const auto& row : builtin_styles()) {
      auto text = style_xml(row.id);
      // A style whose file isn't found is loaded as empty text, which fails to parse and ends in
      // the same warning. One bad style is left out and the others still load.
      auto l = load(text ? *text : std::string_view());
      // A dependent style would pass load() without any layout, so it is turned into an error
      // before finish() sees it.
      if (l && (*l)->dependent) l = std::unexpected(std::string("a built-in style must be independent"));
      if (!l) {
        log::warn(kTarget, "bundled CSL style failed to parse", {{"style", std::string(row.id)}, {"error", l.error()}});
        continue;
      }
      m.emplace(std::string(row.id), finish(**l));
    }
    return m;
  }();
  return c;
}

}  // namespace

const std::vector<BuiltinStyle>& builtin_styles() {
  static const std::vector<BuiltinStyle> t = {
      {"apa", "APA 7th edition", "APA"},
      {"ieee", "IEEE", "IEEE"},
      {"chicago-author-date", "Chicago 18th edition (author-date)", "Chicago"},
      {"chicago-notes-bibliography", "Chicago 18th edition (notes and bibliography)", "Chicago notes"},
      {"modern-language-association", "MLA 9th edition", "MLA"},
      {"harvard-cite-them-right", "Harvard (Cite Them Right 12th edition)", "Harvard"},
      {"nlm-citation-sequence", "Vancouver (NLM, citation-sequence)", "Vancouver"},
      {"american-medical-association", "AMA 11th edition", "AMA"},
      {"nature", "Nature", "Nature"},
      {"science", "Science", "Science"},
      {"plos", "PLOS", "PLOS"},
      {"acm-sig-proceedings", "ACM SIG Proceedings", "ACM"},
      {"springer-lecture-notes-in-computer-science", "Springer Lecture Notes in Computer Science", "LNCS"},
      {"springer-basic-author-date", "Springer Basic (author-date)", "Springer"},
      {"elsevier-harvard", "Elsevier Harvard (with titles)", "Elsevier"},
  };
  return t;
}

json::Json to_json(const StyleInfo& i) { return json::write(i); }

// Returns null both for an unknown id and for a bundled style that failed to load. The match is
// exact, so "APA" doesn't find "apa".
std::shared_ptr<const ParsedStyle> parsed(std::string_view id) {
  const Cache& c = cache();
  auto it = c.find(id);
  return it == c.end() ? nullptr : it->second;
}

// Only an id from the table is made into a file name, so other text from a caller never reaches
// data::file().
std::optional<std::string_view> style_xml(std::string_view id) {
  for (const auto& row : builtin_styles()) {
    if (row.id == id) return data::file(std::string(id) + ".csl");
  }
  return std::nullopt;
}

Result<CustomStyle> parse_custom(std::string_view document) {
  auto l = load(document);
  if (!l) return fail(Error::invalid("Not a CSL style: " + l.error()));
  if (!(*l)->dependent) return CustomStyle{finish(**l), std::nullopt};
  std::string link = (*l)->parent.value_or("");
  while (!link.empty() && link.back() == '/') link.pop_back();
  auto slash = link.rfind('/');
  std::string piece = slash == std::string::npos ? link : link.substr(slash + 1);
  auto parent = parsed(piece);
  if (!parent) {
    return fail(Error::invalid(fmt::format(
        "This style depends on {}, which isn't bundled. Use the parent style's file instead.", link)));
  }
  CustomStyle out;
  out.style = std::make_shared<ParsedStyle>(*parent);  // a full copy of the parent
  // The default language is all that is taken from the dependent style. It travels beside the
  // copy, whose xml and key stay equal to the parent's.
  if (pugi::xml_attribute dl = (*l)->root.attribute("default-locale")) out.locale = dl.value();
  return out;
}

std::vector<StyleInfo> list_styles() {
  std::vector<StyleInfo> out;
  for (const auto& row : builtin_styles()) {
    auto s = parsed(row.id);
    // Leaves out a style that failed to load, so every style listed can also be rendered from the
    // cache.
    if (!s) continue;
    out.push_back({std::string(row.id), std::string(row.title), std::string(row.short_title), s->note, s->numeric});
  }
  return out;
}

namespace add_default_names {

// Covers n and the siblings after it, so callers pass a first child. It goes down into groups, the
// branches of choose, and substitute.
void walk(pugi::xml_node n) {
  for (; n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    const std::string_view name = local(n);
    if (name == "names") {
      // Put first, before any label or substitute; the loop below then also reaches names elements
      // nested in substitute.
      if (!child(n, "name")) n.prepend_child("name");
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local(c) == "substitute") walk(c.first_child());
      }
    } else if (name == "group") {
      walk(n.first_child());
    } else if (name == "choose") {
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        const std::string_view b = local(c);
        if (b == "if" || b == "else-if" || b == "else") walk(c.first_child());
      }
    }
  }
}

}  // namespace add_default_names

}  // namespace paperloom_core::citations::styles
