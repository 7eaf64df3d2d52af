/*
 * Parses HTML with libxml2 and finds elements in the tree by a small part of CSS. A Document owns
 * the tree, and Elements are bare pointers into it. Selector::parse turns text into alternatives,
 * each a chain of compounds; collect then walks the tree and tests nodes against them, from the
 * last compound outward. A parsed selector holds no pointer into a tree, so it can be used on many
 * documents. Selector text that can't be read comes back as an error, whereas HTML that yields no
 * tree becomes an empty page.
 */
#include "core/html/dom.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <expected>
#include <mutex>
#include <utility>

namespace paperloom_core::html {
namespace {

// Unlike std::isspace, this leaves out the vertical tab and doesn't depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes from 0x80 up count, so a UTF-8 name is taken whole. A dot doesn't: the bare value in
// [href=a.pdf] ends after "a" and the selector is refused, so such a value needs quotes.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The flag lets threads that parse their first documents at the same moment share one
// initialisation; the later ones wait until it is done.
void init_parser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// An attribute without a value gives an empty string and a missing one gives nullopt; [name]
// relies on that difference. The name is compared letter for letter.
std::optional<std::string> node_attr(const xmlNode* n, const char* name) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (a->name && std::string_view(reinterpret_cast<const char*>(a->name)) == name) {
      // The 1 asks for entity references to be replaced by their text. The result is an allocated
      // copy that has to be freed here, and xmlFree accepts null.
      xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
      std::string out = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      return out;
    }
  }
  return std::nullopt;
}

// Compares whole tokens, letter case included: class="paper-meta big" has "big" but not "paper".
// An empty token matches nothing.
bool class_has(const xmlNode* n, std::string_view token) {
  auto cls = node_attr(n, "class");
  if (!cls) return false;
  std::string_view s = *cls;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i && s.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

}  // namespace

// One step of a selector, such as p.big[title]; an element has to meet every part of it.
struct Compound {
  std::string tag;  // lower case; empty: any
  std::vector<std::string> classes;
  std::optional<std::string> id;
  // [name] (present) and [name=value] (equal, letter case included).
  std::vector<std::pair<std::string, std::optional<std::string>>> attributes;

  bool matches(const xmlNode* n) const {
    if (n->type != XML_ELEMENT_NODE) return false;
    if (!tag.empty() && ascii_lower(reinterpret_cast<const char*>(n->name)) != tag) return false;
    for (const auto& c : classes)
      if (!class_has(n, c)) return false;
    // A missing id is nullopt, which is unequal to every string, so it fails here without a test
    // of its own.
    if (id && node_attr(n, "id") != *id) return false;
    for (const auto& [name, value] : attributes) {
      auto v = node_attr(n, name.c_str());
      // Without a wanted value, presence is enough: [name] accepts name="".
      if (!v || (value && *v != *value)) return false;
    }
    return true;
  }
};

struct Selector::Impl {
  // Each alternative is a chain of compounds, outermost first.
  std::vector<std::vector<Compound>> alternatives;

  // The last compound has to match the node itself; the others are looked for among its ancestors.
  // Taking the nearest fitting ancestor is enough for descendant combinators, as it leaves the
  // most ancestors for the rest. For "#info p a" on a link, k starts at 2, drops to 1 at the p and
  // to 0 at the #info element.
  static bool chain_matches(const std::vector<Compound>& chain, const xmlNode* n) {
    if (chain.empty() || !chain.back().matches(n)) return false;
    std::size_t k = chain.size() - 1;
    for (const xmlNode* p = n->parent; p && k > 0; p = p->parent) {
      // The parent chain ends at the document node, which isn't an element and has no name to
      // compare.
      if (p->type == XML_ELEMENT_NODE && chain[k - 1].matches(p)) --k;
    }
    return k == 0;
  }
  bool matches(const xmlNode* n) const {
    for (const auto& alt : alternatives)
      if (chain_matches(alt, n)) return true;
    return false;
  }
};

// These are defined here because unique_ptr needs the complete Impl to delete it, and the header
// only declares it.
Selector::~Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;

namespace {

// The inside of "[...]" from `i` (just after "["): a name, optionally "=" and a
// value bare or in quotes, then "]"; `i` ends after the "]".
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> parse_attribute(std::string_view text,
                                                                                                 std::size_t& i) {
  auto skip = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip();
  std::size_t j = i;
  while (j < text.size() && is_name_char(text[j])) ++j;
  if (j == i) return std::unexpected("expected an attribute name");
  std::string name = ascii_lower(text.substr(i, j - i));
  i = j;
  skip();
  std::optional<std::string> value;
  if (i < text.size() && text[i] == '=') {
    ++i;
    skip();
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      char quote = text[i++];
      std::size_t end = text.find(quote, i);
      if (end == std::string_view::npos) return std::unexpected("unterminated attribute value");
      // A quoted value runs to the next quote of the same kind, with no escapes. It may be empty,
      // while an empty bare value is an error.
      value = std::string(text.substr(i, end - i));
      i = end + 1;
    } else {
      std::size_t k = i;
      while (k < text.size() && is_name_char(text[k])) ++k;
      if (k == i) return std::unexpected("expected an attribute value");
      value = std::string(text.substr(i, k - i));
      i = k;
    }
    skip();
  }
  if (i >= text.size() || text[i] != ']') return std::unexpected("expected ']'");
  ++i;
  return std::pair{std::move(name), std::move(value)};
}

}  // namespace

// Reads one compound per turn; white space before the next one is what makes it a descendant step.
// A comma or the end of the text closes the chain, so "", "," and "a," fail with an empty chain.
Result<Selector> Selector::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  std::size_t i = 0;
  // Holds `i` by reference, so the message gives the place where reading stopped, also after
  // parse_attribute has moved it: "a[href^=x]" fails at position 6.
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::invalid(std::string(why) + " at position " + std::to_string(i)));
  };
  std::vector<Compound> chain;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] == ',') {
      if (chain.empty()) return fail("empty selector");
      impl->alternatives.push_back(std::move(chain));
      // A moved-from vector has no promised content, so it is emptied before the next alternative.
      chain.clear();
      if (i >= text.size()) break;
      ++i;
      continue;
    }
    Compound c;
    bool any = false;
    // "*" leaves the tag empty, as does a compound that starts with ".", "#" or "[", and an empty
    // tag fits every element.
    if (text[i] == '*') {
      ++i;
      any = true;
    } else if (is_name_char(text[i])) {
      std::size_t j = i;
      while (j < text.size() && is_name_char(text[j])) ++j;
      c.tag = ascii_lower(text.substr(i, j - i));
      i = j;
      any = true;
    }
    while (i < text.size() && (text[i] == '.' || text[i] == '#' || text[i] == '[')) {
      char kind = text[i++];
      if (kind == '[') {
        auto attribute = parse_attribute(text, i);
        if (!attribute) return fail(attribute.error());
        c.attributes.push_back(std::move(*attribute));
        any = true;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && is_name_char(text[j])) ++j;
      if (j == i) return fail("expected a name");
      std::string name(text.substr(i, j - i));
      i = j;
      if (kind == '.') {
        c.classes.push_back(std::move(name));
      } else {
        c.id = std::move(name);
      }
      any = true;
    }
    if (!any) return fail(std::string("unexpected character '") + text[i] + "'");
    // A compound has to end at white space, a comma or the end of the text. This refuses
    // "a:first-child" and "a>b", where the next character would otherwise be taken as the start of
    // a descendant step.
    if (i < text.size() && !is_space(text[i]) && text[i] != ',') {
      return fail(std::string("unsupported character '") + text[i] + "'");
    }
    chain.push_back(std::move(c));
  }
  Selector s;
  s.impl_ = std::move(impl);
  return s;
}

namespace {

// Visits `first`, its following siblings and their subtrees, adding a node before its descendants,
// which gives document order. With `only_first`, `out` must come in empty, since a filled one ends
// the walk.
void collect(const xmlNode* first, const Selector::Impl& sel, std::vector<Element>& out, bool only_first) {
  for (const xmlNode* n = first; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (sel.matches(n)) {
      out.emplace_back(const_cast<xmlNode*>(n));
      if (only_first) return;
    }
    collect(n->children, sel, out, only_first);
    if (only_first && !out.empty()) return;
  }
}

// Comments are passed over. The content of script and style elements is included, because libxml2
// keeps it in CDATA nodes.
void gather_text(const xmlNode* first, std::string& out) {
  for (const xmlNode* n = first; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      gather_text(n->children, out);
    }
  }
}

}  // namespace

std::string_view Element::name() const { return reinterpret_cast<const char*>(node_->name); }

// The parser stores attribute names in lower case and the name isn't folded here, so ask for
// "href", not "HREF".
std::optional<std::string> Element::attr(std::string_view name) const { return node_attr(node_, std::string(name).c_str()); }

bool Element::has_class(std::string_view token) const { return class_has(node_, token); }

bool Element::matches(const Selector& selector) const { return selector.impl_->matches(node_); }

// The search starts at the children, but matching climbs past this element: "div a" finds a link
// below this element even when the div is outside it.
std::vector<Element> Element::select(const Selector& selector) const {
  std::vector<Element> out;
  collect(node_->children, *selector.impl_, out, false);
  return out;
}

std::optional<Element> Element::select_first(const Selector& selector) const {
  std::vector<Element> out;
  collect(node_->children, *selector.impl_, out, true);
  if (out.empty()) return std::nullopt;
  return out.front();
}

std::string Element::text() const {
  std::string out;
  gather_text(node_->children, out);
  return out;
}

std::vector<Element> Element::ancestors() const {
  std::vector<Element> out;
  for (xmlNode* p = node_->parent; p; p = p->parent)
    if (p->type == XML_ELEMENT_NODE) out.emplace_back(p);
  return out;
}

Document Document::parse(std::string_view html) {
  init_parser();
  Document d;
  int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
  // Naming the encoding makes libxml2 read the bytes as UTF-8 whatever a meta tag declares, so
  // callers convert other encodings first.
  d.doc_ = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options);
  if (!d.doc_) {
    // Even an empty text is a document: an empty page.
    static constexpr char empty[] = "<html><body></body></html>";
    d.doc_ = htmlReadMemory(empty, sizeof(empty) - 1, nullptr, "UTF-8", options);
  }
  return d;
}

Document::~Document() {
  if (doc_) xmlFreeDoc(doc_);
}

// The tree itself doesn't move, so Elements taken from the source stay valid under the new owner;
// the source is cleared so that the tree is freed once.
Document::Document(Document&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }

Document& Document::operator=(Document&& o) noexcept {
  // Without this test, a self-assignment would free the tree and lose it. Otherwise the old tree
  // goes, and Elements into it end there.
  if (this != &o) {
    if (doc_) xmlFreeDoc(doc_);
    doc_ = o.doc_;
    o.doc_ = nullptr;
  }
  return *this;
}

std::optional<Element> Document::root() const {
  if (!doc_) return std::nullopt;
  xmlNode* r = xmlDocGetRootElement(doc_);
  if (!r) return std::nullopt;
  return Element(r);
}

std::vector<Element> Document::select(const Selector& selector) const {
  std::vector<Element> out;
  // The top level can hold a doctype or comments beside the root element; collect skips them.
  if (doc_) collect(doc_->children, *selector.impl_, out, false);
  return out;
}

std::optional<Element> Document::select_first(const Selector& selector) const {
  std::vector<Element> out;
  if (doc_) collect(doc_->children, *selector.impl_, out, true);
  if (out.empty()) return std::nullopt;
  return out.front();
}

}  // namespace paperloom_core::html
