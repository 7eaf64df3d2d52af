/*
 * Turns cited works and citation clusters into finished citations and a bibliography, each as HTML
 * and as plain text. render resolves the style and locale, cleans the works, builds one request
 * per cluster and sends all of it to the processor as JSON. The answer comes back as strings with
 * private-use markers in them; parse_output turns each into a tree of nodes, which to_html and
 * to_text write out. Requests and answers are matched by position alone, so a cluster keeps its
 * slot even when none of its works is known. Two process-wide counters and a small mutex-guarded
 * list of memos outlive a call; everything else belongs to one render.
 */
#include "core/citations/render.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/citations/data.h"
#include "core/citations/item.h"
#include "core/citations/processor.h"
#include "core/citations/styles.h"
#include "core/text/unicode.h"
#include "core/json/bounded.h"

namespace paperloom_core::json {

// Accepts an object with exactly one member, whose key chooses the kind and whose string value
// becomes the text: {"id": "apa"} gives Kind::Id with text "apa". Two members, or none, are a type
// error, so a style can't be named both ways at once. The string's content isn't checked here;
// render finds out whether the style exists or the XML parses.
ReadResult<citations::render::StyleRef> ValueReader<citations::render::StyleRef>::read(const Json& v, const Ctx& ctx) {
  using citations::render::StyleRef;
  static constexpr std::array<std::string_view, 2> kNames = {"id", "xml"};
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    return std::unexpected(ctx.error("unknown variant `" + s + "`, expected " + one_of(kNames.data(), kNames.size())));
  }
  if (!v.is_object() || v.size() != 1) return type_error(ctx, v, expected());
  auto it = v.begin();
  StyleRef r;
  if (it.key() == "id") {
    r.kind = StyleRef::Kind::Id;
  } else if (it.key() == "xml") {
    r.kind = StyleRef::Kind::Xml;
  } else {
    return std::unexpected(ctx.error("unknown variant `" + it.key() + "`, expected " + one_of(kNames.data(), kNames.size())));
  }
  if (!it->is_string()) return type_error(ctx.child(0), *it, "a string");
  r.text = it->get<std::string>();
  return r;
}

}  // namespace paperloom_core::json

namespace paperloom_core::citations::render {

namespace uni = paperloom_core::text::unicode;

namespace {

// The one message render gives when the processor fails or its answer doesn't fit the request; the
// processor's own error text is not passed on.
constexpr std::string_view kFailed =
    "The citation formatter stopped on this document's data. Try another style, or remove the citation added last.";

// The last two entries must stay last: locator_term searches only up to end() - 2, having dealt
// with "sub verbo" and the empty label before the search. A new term goes in front of them.
constexpr std::array<std::string_view, 31> kLocatorTerms = {
    "act",     "appendix", "article-locator", "book",     "canon",   "chapter", "column",    "elocation",
    "equation", "figure",  "folio",           "issue",    "line",    "note",    "opus",      "page",
    "paragraph", "part",   "rule",            "scene",    "section", "sub-verbo", "supplement", "table",
    "timestamp", "title",  "title-locator",   "verse",    "volume",  "sub verbo", ""};

// Compared exactly, letter case included, by default_unknown_type; a type not listed here is
// replaced by "article" before the processor sees the work.
constexpr std::array<std::string_view, 45> kTypes = {
    "article",        "article-journal", "article-magazine", "article-newspaper", "bill",
    "book",           "broadcast",       "chapter",          "classic",           "collection",
    "dataset",        "document",        "entry",            "entry-dictionary",  "entry-encyclopedia",
    "event",          "figure",          "graphic",          "hearing",           "interview",
    "legal_case",     "legislation",     "manuscript",       "map",               "motion_picture",
    "musical_score",  "pamphlet",        "paper-conference", "patent",            "performance",
    "periodical",     "personal_communication", "post",      "post-weblog",       "regulation",
    "report",         "review",          "review-book",      "software",          "song",
    "speech",         "standard",        "thesis",           "treaty",            "webpage"};

// Blank counts as absent. The result is a trimmed copy, so a caller that wants the surrounding
// blanks kept has to go back to its own string, as render does for prefixes and suffixes.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = uni::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// What the processor's item type accepts; the error text when it does not.
std::optional<std::string> item_fault(const Json& item) {
  // A missing type passes, since default_unknown_type fills it in. A type that is present but not
  // a string has to be stopped here, because that function reads it as a string and the JSON
  // library would throw.
  auto t = item.find("type");
  if (t != item.end() && !t->is_string()) return "invalid type: " + json::describe(*t) + ", expected a string";
  return std::nullopt;
}

// A work whose type is missing, empty or not a CSL type (BibTeX conversions often
// leave it empty) is cited as the generic type rather than dropped from the
// document; the warning says what was assumed.
std::optional<std::string> default_unknown_type(Json& item, std::string_view id) {
  // Expects an item that item_fault has let through. The given type is copied out before the item
  // is changed, because the warning still quotes it afterwards: a type "blog" is stored as
  // "article" and reported as "blog".
  auto t = item.find("type");
  const std::string given = t == item.end() ? "" : t->get<std::string>();
  if (std::find(kTypes.begin(), kTypes.end(), given) != kTypes.end()) return std::nullopt;
  item["type"] = "article";
  if (given.empty()) return fmt::format("The work \"{}\" has no type, so it is cited as an article.", id);
  return fmt::format("The work \"{}\" has the unknown type \"{}\", so it is cited as an article.", id, given);
}

// Yields a term for whatever label comes in: a missing, blank or unlisted one becomes "page", and
// the spelling with a space becomes the hyphenated "sub-verbo". The match is exact after trimming,
// so "Chapter" also ends up as "page".
std::string locator_term(const std::optional<std::string>& label) {
  if (!label) return "page";
  std::string t(uni::trim(*label));
  if (t.empty()) return "page";
  if (t == "sub verbo") return "sub-verbo";
  if (std::find(kLocatorTerms.begin(), kLocatorTerms.end() - 2, t) != kLocatorTerms.end() - 2) return t;
  return "page";
}

// Tags open in one fixed order and close in the reverse, so runs with the same formatting produce
// the same tag sequence. to_html depends on that when it joins neighbouring runs by plain text
// replacement. Underline and light weight have no tag here.
void write_formatted(std::string& out, std::string_view text, const Formatting& f) {
  const bool sup = f.align == Formatting::Align::Sup, sub = f.align == Formatting::Align::Sub;
  if (f.italic) out += "<i>";
  if (f.weight == Formatting::Weight::Bold) out += "<b>";
  if (f.small_caps) out += "<span style=\"font-variant:small-caps\">";
  if (sup) out += "<sup>";
  if (sub) out += "<sub>";
  out += escape(text);
  if (sub) out += "</sub>";
  if (sup) out += "</sup>";
  if (f.small_caps) out += "</span>";
  if (f.weight == Formatting::Weight::Bold) out += "</b>";
  if (f.italic) out += "</i>";
}

// Walks the tree depth first and appends to `out`. Text is escaped on its way in, so after this
// step a literal "<" in the string belongs to a tag written here; to_html's replacements rest on
// that.
void write_html(std::string& out, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text: write_formatted(out, n.text, n.fmt); break;
      case Node::Kind::Element:
        // A block or an indented part is a division of its own, as the CSL
        // processor writes it; the margin parts of numbered entries are placed
        // by the bibliography's second-field alignment instead.
        if (n.display == Node::Display::Block || n.display == Node::Display::Indent) {
          out += n.display == Node::Display::Block ? "<div class=\"csl-block\">" : "<div class=\"csl-indent\">";
          write_html(out, n.children);
          out += "</div>";
        } else {
          write_html(out, n.children);
        }
        break;
      case Node::Kind::Markup: out += escape(n.text); break;
      case Node::Kind::Link:
        // An address with another scheme keeps its text but gets no anchor, so "javascript:" or a
        // relative path never becomes a clickable link. The address is escaped too, because a
        // quote in it would otherwise end the href attribute.
        if (n.url.starts_with("https://") || n.url.starts_with("http://")) {
          out += "<a href=\"" + escape(n.url) + "\">";
          write_formatted(out, n.text, n.fmt);
          out += "</a>";
        } else {
          write_formatted(out, n.text, n.fmt);
        }
        break;
      case Node::Kind::Placeholder: break;
    }
  }
}

// Control characters standing in for line breaks until to_text has collapsed the blanks. A real
// newline written at this point would be turned into a space by collapse_spaces.
constexpr char kBlockMark = '\x1e', kIndentMark = '\x1f';

// The plain counterpart of write_html: formatting and link addresses are dropped and nothing is
// escaped, so the result must not be used as HTML.
void write_text(std::string& out, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text:
      case Node::Kind::Markup:
      case Node::Kind::Link: out += n.text; break;
      case Node::Kind::Element:
        // A block starts a new line, an indented part an indented one; the
        // marks outlive the collapsing of blanks (to_text).
        if (n.display == Node::Display::Block) out += kBlockMark;
        if (n.display == Node::Display::Indent) out += kIndentMark;
        write_text(out, n.children);
        break;
      case Node::Kind::Placeholder: break;
    }
  }
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // With an empty `from`, find would hit the same position forever and the loop below would not
  // end.
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // One pass from left to right: replacement text goes to `out` and is not searched again, so a
  // match that only arises from a removal is left alone.
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

// ---- marker parsing -----------------------------------------------------------------------

// The processor's markers are U+E000..U+E006, three bytes each in UTF-8: EE 80 8x.
int marker_at(std::string_view s, size_t i) {
  // The casts matter: plain char may be signed, and then the byte 0xEE would compare as a negative
  // number and no marker would be found. The length check comes first, so a sequence cut off at
  // the end of the string reads as ordinary text.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEE && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char c = static_cast<unsigned char>(s[i + 2]);
    // The low four bits are the marker's number: EE 80 84 gives 4, which is kLink. Ordinary text
    // gives -1, so callers test the sign before they compare numbers.
    if (c >= 0x80 && c <= 0x8F) return c - 0x80;
  }
  return -1;
}
// An opening or display marker is followed by one code letter, then content, then kClose. A link
// is kLink, the address, kLinkText, the text and kClose.
constexpr int kOpen = 0, kClose = 1, kLink = 4, kLinkText = 5, kDisplay = 6;

// Takes the formatting by value and returns the changed copy, so the enclosing run still has its
// own when the nested one closes. An unknown code changes nothing, yet its content is still parsed
// and its closing marker still matched.
Formatting apply_code(Formatting f, char code) {
  switch (code) {
    case 'i': f.italic = true; break;
    case 'n': f.italic = false; break;
    case 'c': f.small_caps = true; break;
    case 'C': f.small_caps = false; break;
    case 'b': f.weight = Formatting::Weight::Bold; break;
    case 'B': f.weight = Formatting::Weight::Normal; break;
    case 'l': f.weight = Formatting::Weight::Light; break;
    case 'u': f.underline = true; break;
    case 'U': f.underline = false; break;
    case 'p': f.align = Formatting::Align::Sup; break;
    case 'q': f.align = Formatting::Align::Sub; break;
    case 'r': f.align = Formatting::Align::Baseline; break;
    default: break;
  }
  return f;
}

// Reads one nesting level and returns after its closing marker or at the end of input; `i` is
// shared by all levels, so the caller goes on where the nested call stopped. Formatting doesn't
// nest in the tree: "A", an italic "B" and "C" become three text nodes side by side in `out`, each
// with its full formatting. Display markers do nest, as elements with children.
void parse_into(std::string_view s, size_t& i, const Formatting& fmt, std::vector<Node>& out) {
  std::string pending;
  // Text gathered so far becomes one node with this level's formatting. It has to run before a
  // nested run or link is added, or the text would land behind it. Empty text makes no node.
  auto flush = [&] {
    if (pending.empty()) return;
    Node n;
    n.kind = Node::Kind::Text;
    n.text = std::move(pending);
    n.fmt = fmt;
    out.push_back(std::move(n));
    pending.clear();
  };
  while (i < s.size()) {
    const int m = marker_at(s, i);
    if (m < 0) {
      pending.push_back(s[i++]);
      continue;
    }
    // The marker's three bytes are consumed before anything is decided, so even one with no branch
    // below moves the position on; such a marker leaves no node and only splits the text around
    // it.
    i += 3;
    if (m == kClose) break;
    flush();
    if (m == kOpen || m == kDisplay) {
      // Input that ends right after the marker yields a blank as the code, which matches no
      // formatting or display letter, instead of a read past the end.
      const char code = i < s.size() ? s[i++] : ' ';
      if (m == kOpen) {
        parse_into(s, i, apply_code(fmt, code), out);
      } else {
        Node e;
        e.kind = Node::Kind::Element;
        e.display = code == 'b'   ? Node::Display::Block
                    : code == 'l' ? Node::Display::LeftMargin
                    : code == 'r' ? Node::Display::RightInline
                    : code == 'i' ? Node::Display::Indent
                                  : Node::Display::None;
        parse_into(s, i, fmt, e.children);
        out.push_back(std::move(e));
      }
    } else if (m == kLink) {
      // The address is taken raw up to kLinkText, and the text up to the first closing marker. The
      // link is a single node with the formatting in force where it began. Each step checks for
      // the end of input, so a truncated link still gives a node with what was read.
      Node l;
      l.kind = Node::Kind::Link;
      l.fmt = fmt;
      while (i < s.size() && marker_at(s, i) != kLinkText) l.url.push_back(s[i++]);
      if (i < s.size()) i += 3;
      while (i < s.size() && marker_at(s, i) != kClose) {
        if (marker_at(s, i) >= 0) {
          i += 3;
          continue;
        }
        l.text.push_back(s[i++]);
      }
      if (i < s.size()) i += 3;
      out.push_back(std::move(l));
    }
  }
  flush();
}

// ---- the processor request ----------------------------------------------------------------

std::atomic<std::uint64_t> g_continued{0};
// Counts renders whose two parts were both read and joined; one that fell back to a whole render
// is not counted.
std::atomic<std::uint64_t> g_shared{0};

// What a kept document's processor strings were written as, so that a render
// of the same document writes only its new strings (the writers are pure
// functions of the string). Each memo holds the strings of its document's last
// render, and as many documents are remembered as the processor keeps.
struct Written {
  // Both written forms of one marked string, kept together so that a memo hit saves parsing as
  // well as writing.
  std::string html, text;
};
// Keyed by the marked string itself, not by cluster or work. Citations and entries need separate
// maps because the same string is written differently as an entry, where a margin part is set
// apart and the ends are trimmed.
struct DocumentMemo {
  std::unordered_map<std::string, Written> citations, entries;
};
constexpr std::size_t kMemoDocuments = 3;
std::mutex g_memo_mu;
std::list<std::pair<std::string, DocumentMemo>> g_memos;  // most recent first

// Moves the memo out of the list, so the lock isn't held while strings are written. A second
// render of the same document running meanwhile finds nothing and writes all its strings anew:
// slower, but with the same result.
DocumentMemo take_memo(std::string_view document) {
  std::lock_guard lock(g_memo_mu);
  for (auto it = g_memos.begin(); it != g_memos.end(); ++it) {
    if (it->first == document) {
      DocumentMemo m = std::move(it->second);
      g_memos.erase(it);
      return m;
    }
  }
  return {};
}

// Puts the memo at the front and drops any other of the same name, so with two overlapping renders
// the last to finish wins. With three documents kept, a fourth pushes out the one stored longest
// ago.
void keep_memo(std::string_view document, DocumentMemo memo) {
  std::lock_guard lock(g_memo_mu);
  std::erase_if(g_memos, [&](const auto& m) { return m.first == document; });
  g_memos.emplace_front(std::string(document), std::move(memo));
  while (g_memos.size() > kMemoDocuments) g_memos.pop_back();
}

// `marked` written once: looked up in `old`, else written by `write`; recorded in `fresh`.
template <class Write>
const Written& written(const std::string& marked, std::unordered_map<std::string, Written>* old,
                       std::unordered_map<std::string, Written>* fresh, Written& scratch, Write write) {
  // Without a memo the result lives in `scratch` and is overwritten by the next call, so the
  // caller must copy what it needs first. With one, the reference points into `fresh`, whose
  // elements stay in place when the map grows.
  if (!fresh) {
    scratch = write(marked);
    return scratch;
  }
  // `fresh` must be asked before `old`. A hit in `old` is moved out and leaves an emptied value
  // under its key, so a string that occurs twice in one render has to find its second hit here.
  if (auto at = fresh->find(marked); at != fresh->end()) return at->second;
  if (auto at = old->find(marked); at != old->end()) return fresh->emplace(marked, std::move(at->second)).first->second;
  return fresh->emplace(marked, write(marked)).first->second;
}

// Strings still carrying the processor's markers, citations in the order of the request's
// clusters. An absent bibliography differs from an empty one: the first becomes null in the JSON,
// the second an object without entries.
struct ProcessorAnswer {
  std::vector<std::string> citations;
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> bibliography;  // entries, ids
};

// The processor's answer as its parts (processor.js, `answer`): "P", the number of
// citations, the number of entries or "-", the continued flag, then the citations,
// the entries and the entries' ids, each after a U+E00F.
std::expected<ProcessorAnswer, std::string> read_parts(std::string_view text) {
  constexpr std::string_view kSep = "\xEE\x80\x8F";
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(kSep, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + kSep.size();
  }
  // Digits only, so a sign, a blank or an empty part is refused. The limit of nine digits keeps
  // the number, and the sum computed from it below, from overflowing.
  auto count = [](std::string_view s) -> std::optional<std::size_t> {
    std::size_t n = 0;
    if (s.empty() || s.size() > 9) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  const auto unreadable = std::unexpected(std::string("the processor's answer could not be read"));
  if (parts.size() < 4 || parts[0] != "P") return unreadable;
  const auto citations = count(parts[1]);
  const auto entries = parts[2] == "-" ? std::optional<std::size_t>(0) : count(parts[2]);
  // Two citations and one entry need 4 + 2 + 2 * 1 = 8 parts, since each entry brings a text and
  // an id. Requiring the exact total is what lets the loops below index `parts` without further
  // checks; it also refuses an answer in which a text contained the separator.
  if (!citations || !entries || 4 + *citations + 2 * *entries != parts.size()) return unreadable;
  ProcessorAnswer out;
  if (parts[3] == "1") ++g_continued;
  std::size_t at = 4;
  out.citations.reserve(*citations);
  for (std::size_t i = 0; i < *citations; ++i) out.citations.emplace_back(parts[at++]);
  if (parts[2] != "-") {
    std::vector<std::string> texts, ids;
    texts.reserve(*entries);
    ids.reserve(*entries);
    for (std::size_t i = 0; i < *entries; ++i) texts.emplace_back(parts[at++]);
    for (std::size_t i = 0; i < *entries; ++i) ids.emplace_back(parts[at++]);
    out.bibliography = std::make_pair(std::move(texts), std::move(ids));
  }
  return out;
}

// The processor's answer text: its parts, or the JSON it falls back to.
std::expected<ProcessorAnswer, std::string> read_answer(const std::string& answer) {
  // A JSON object can't begin with "P", so the first character is enough to tell the two forms
  // apart.
  if (answer.starts_with("P")) return read_parts(answer);
  Json a = json::parse_outside_or_discarded<Json>(answer);
  if (a.is_discarded() || !a.is_object() || !a["citations"].is_array()) {
    return std::unexpected(std::string("the processor's answer could not be read"));
  }
  ProcessorAnswer out;
  if (a.contains("continued") && a["continued"].is_boolean() && a["continued"].get<bool>()) ++g_continued;
  // An element that isn't a string becomes an empty one rather than being left out, because render
  // pairs citations with clusters, and entries with ids, by position.
  for (const auto& c : a["citations"]) out.citations.push_back(c.is_string() ? c.get<std::string>() : "");
  if (a["bibliography"].is_object()) {
    std::vector<std::string> entries, ids;
    for (const auto& e : a["bibliography"]["entries"]) entries.push_back(e.is_string() ? e.get<std::string>() : "");
    for (const auto& e : a["bibliography"]["ids"]) ids.push_back(e.is_string() ? e.get<std::string>() : "");
    out.bibliography = std::make_pair(std::move(entries), std::move(ids));
  }
  return out;
}

// From this many works on, a whole render with a bibliography is shared between
// two contexts on two threads (processor.js, `part`): the bibliography's entries
// cost about twice the citations, and each part pays the works' registration.
constexpr std::size_t kSharedFrom = 100;

// Compact JSON. Invalid UTF-8 in a work's data is replaced by U+FFFD; the library's default would
// throw an exception out of the render.
std::string dump(const Json& req) { return req.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

// The two parts' answers as one: the citations of the first, the entries of both
// in order. Nothing when either part failed.
std::vector<std::string> parts_of(Json& req) {
  // Writes the same request twice, differing only in "part" (index 0 and 1 of 2), and then removes
  // that member again so that the caller can still send `req` as a whole render.
  std::vector<std::string> parts;
  for (int index = 0; index < 2; ++index) {
    req["part"] = Json{{"index", index}, {"of", 2}};
    parts.push_back(dump(req));
  }
  req.erase("part");
  return parts;
}

// All or nothing: an error, an unreadable answer or a missing bibliography in either part gives
// nullopt, and call_processor then runs the request whole. Citations are taken from the first
// answer only; entries and ids are appended in step, so they still pair up by index.
std::optional<ProcessorAnswer> run_in_parts(Json& req, const std::string& style_xml) {
  const std::vector<std::string> parts = parts_of(req);
  auto answers = processor::run_shared(parts, style_xml);
  std::vector<ProcessorAnswer> read;
  for (const auto& a : answers) {
    if (!a) return std::nullopt;
    auto r = read_answer(*a);
    if (!r || !r->bibliography) return std::nullopt;
    read.push_back(std::move(*r));
  }
  ProcessorAnswer out = std::move(read[0]);
  auto& [entries, ids] = *out.bibliography;
  for (std::size_t i = 1; i < read.size(); ++i) {
    auto& [more_entries, more_ids] = *read[i].bibliography;
    std::move(more_entries.begin(), more_entries.end(), std::back_inserter(entries));
    std::move(more_ids.begin(), more_ids.end(), std::back_inserter(ids));
  }
  return out;
}

std::expected<ProcessorAnswer, std::string> call_processor(const styles::ParsedStyle& style,
                                                           const std::optional<std::string>& locale,
                                                           const std::vector<Json>& items, const Json& clusters,
                                                           std::string_view document) {
  Json req = Json::object();
  req["styleKey"] = style.key;
  req["locale"] = locale ? Json(*locale) : Json(nullptr);
  req["items"] = Json(items);
  req["clusters"] = clusters;
  req["bibliography"] = style.has_bibliography;
  // Only a render without a document name qualifies, because a named one needs the context that
  // keeps its state. A bibliography is required since its entries are what gets divided.
  const bool shareable = document.empty() && style.has_bibliography && items.size() >= kSharedFrom;
  if (shareable && processor::shared_ready()) {
    // A part the processor could not share out is done again whole.
    if (auto shared = run_in_parts(req, style.xml)) {
      ++g_shared;
      return std::move(*shared);
    }
  }
  // Added only now, after the shared attempt, and left out when there is no name.
  if (!document.empty()) req["session"] = std::string(document);
  auto answer = processor::run(dump(req), style.xml);
  // The first large render in a process runs whole and then starts the warm-up with its own second
  // part; with 120 works, say, later renders are shared once that has finished. Starting it after
  // the answer is in keeps it from slowing this render down.
  if (shareable && !processor::shared_ready()) processor::prepare_shared(parts_of(req)[1], style.xml);
  if (!answer) return std::unexpected(answer.error().display());
  return read_answer(*answer);
}

}  // namespace

// Replaces the five characters that mean something in HTML text or in a quoted attribute. Going
// byte by byte is fine for UTF-8, whose multi-byte characters contain no ASCII bytes, and a single
// pass keeps the "&" it writes from being escaped again.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Runs of spaces and newlines become one space and the ends are trimmed; other blanks inside the
// text, such as tabs or no-break spaces, stay as they are.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank_written = false;  // a blank was written for a space and nothing since
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\n') {
      if (!blank_written) {
        out.push_back(' ');
        blank_written = true;
      }
      continue;
    }
    // Exactly two full stops become one, as when an abbreviation meets the style's own stop: "et
    // al.." gives "et al.". Three or more are left alone, so an ellipsis survives; that is why
    // both the character two back and the next one are looked at.
    if (c == '.' && i >= 1 && s[i - 1] == '.') {
      const bool two_before = i >= 2 && s[i - 2] == '.';
      const bool after = i + 1 < s.size() && s[i + 1] == '.';
      if (!two_before && !after) continue;
    }
    out.push_back(c);
    blank_written = false;
  }
  return std::string(uni::trim(out));
}

std::vector<Node> parse_output(std::string_view marked) {
  std::vector<Node> out;
  // parse_into returns early at a closing marker that has no opening one. Calling it again with
  // plain formatting keeps the text behind such a marker instead of losing it.
  size_t i = 0;
  while (i < marked.size()) parse_into(marked, i, Formatting{}, out);
  return out;
}

std::string to_html(const std::vector<Node>& nodes) {
  std::string out;
  write_html(out, nodes);
  // Joins neighbouring runs: "<i>a</i><i>b</i>" becomes "<i>ab</i>". Italic goes before bold
  // because it is the outer tag, so bold runs inside two italic ones become neighbours only once
  // the italic pair is gone.
  for (std::string_view t : {"i", "b", "sup", "sub"}) replace_all(out, fmt::format("</{}><{}>", t, t), "");
  replace_all(out, "</span><span style=\"font-variant:small-caps\">", "");
  out = collapse_spaces(out);
  replace_all(out, "ArXiv", "arXiv");
  return out;
}

std::string to_text(const std::vector<Node>& nodes) {
  std::string out;
  write_text(out, nodes);
  out = collapse_spaces(out);
  // Only after collapse_spaces, which would undo the line breaks and the four-space indent written
  // here.
  replace_all(out, std::string(1, kBlockMark), "\n");
  replace_all(out, std::string(1, kIndentMark), "\n    ");
  replace_all(out, "ArXiv", "arXiv");
  return out;
}

namespace locale_files {
// Built once, on the first call, from the first xml:lang attribute in each bundled locale file; a
// file without one is skipped. The 10 added to the position is the length of the text searched
// for, up to and including the opening quote.
const std::vector<Locale>& LOCALES() {
  static const std::vector<Locale> table = [] {
    std::vector<Locale> v;
    for (const auto& f : data::locale_files()) {
      std::string_view x = f.view();
      auto at = x.find("xml:lang=\"");
      if (at == std::string_view::npos) continue;
      at += 10;
      auto end = x.find('"', at);
      if (end == std::string_view::npos) continue;
      v.push_back({std::string(x.substr(at, end - at))});
    }
    return v;
  }();
  return table;
}
}  // namespace locale_files

// "bibliography" is present even when there is none, as null, while the two spacing members are
// left out when the style doesn't set them.
Json to_json(const RenderOutput& o) {
  auto text = [](const RenderedText& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["html"] = t.html;
    j["text"] = t.text;
    return j;
  };
  Json j = Json::object();
  j["citations"] = Json::array();
  for (const auto& c : o.citations) j["citations"].push_back(text(c));
  if (o.bibliography) {
    Json b = Json::object();
    b["entries"] = Json::array();
    for (const auto& e : o.bibliography->entries) b["entries"].push_back(text(e));
    b["hangingIndent"] = o.bibliography->hangingIndent;
    if (o.bibliography->lineSpacing) b["lineSpacing"] = *o.bibliography->lineSpacing;
    if (o.bibliography->entrySpacing) b["entrySpacing"] = *o.bibliography->entrySpacing;
    b["secondFieldAlign"] = o.bibliography->secondFieldAlign;
    j["bibliography"] = b;
  } else {
    j["bibliography"] = nullptr;
  }
  j["warnings"] = o.warnings;
  return j;
}

// Process-wide total, raised when a readable answer says that the processor continued from kept
// state.
std::uint64_t continued_renders() { return g_continued.load(); }

std::uint64_t shared_renders() { return g_shared.load(); }

// Without a document name nothing is kept between calls, and a large render may be shared between
// two contexts.
Result<RenderOutput> render(const StyleRef& style_ref, const std::optional<std::string>& locale,
                            const std::vector<Cluster>& clusters, const std::vector<Json>& items) {
  return render(style_ref, locale, clusters, items, {});
}

// Bad input short of an unusable style is reported as a warning and the render goes on; an error
// is returned for an unknown or unreadable style or a failed processor. A non-empty `document`
// makes the processor and the memos here reuse work from the last render of that name.
Result<RenderOutput> render(const StyleRef& style_ref, const std::optional<std::string>& locale,
                            const std::vector<Cluster>& clusters, const std::vector<Json>& items,
                            std::string_view document) {
  // 1. Style.
  std::shared_ptr<const styles::ParsedStyle> style;
  std::optional<std::string> fallback;
  if (style_ref.kind == StyleRef::Kind::Xml) {
    auto custom = styles::parse_custom(style_ref.text);
    if (!custom) return fail(std::move(custom.error()));
    style = custom->style;
    fallback = custom->locale;
  } else {
    style = styles::parsed(style_ref.text);
    if (!style) return fail(Error::invalid(fmt::format("Unknown citation style \"{}\".", style_ref.text)));
  }

  // 2. Locale.
  RenderOutput out;
  // The style's own locale applies unless a known one was asked for; it is set only for custom
  // XML. If neither exists, the processor is sent null.
  std::optional<std::string> chosen = fallback;
  if (locale) {
    std::string t(uni::trim(*locale));
    if (!t.empty()) {
      const auto& table = locale_files::LOCALES();
      // Exact comparison after trimming: "en-us" doesn't match "en-US" and only brings the
      // warning.
      if (std::any_of(table.begin(), table.end(), [&](const auto& l) { return l.lang == t; })) {
        chosen = t;
      } else {
        out.warnings.push_back(fmt::format("Orvanta has no \"{}\" locale, so the style's own language is used.", t));
      }
    }
  }

  // 3. Items: cleaned, checked, the last data for an id at its first position.
  std::vector<Json> list;
  std::map<std::string, size_t, std::less<>> positions;
  for (const Json& raw : items) {
    auto clean = item::sanitize_item(raw);
    if (!clean) {
      out.warnings.push_back("A cited work without an id was skipped.");
      continue;
    }
    const std::string id = (*clean)["id"].is_string() ? (*clean)["id"].get<std::string>() : "";
    if (auto fault = item_fault(*clean)) {
      out.warnings.push_back(fmt::format("The data for \"{}\" couldn't be read: {}", id, *fault));
      continue;
    }
    if (auto note = default_unknown_type(*clean, id)) out.warnings.push_back(std::move(*note));
    // Works a, b and then a again give the list a, b with the later data for a. An unreadable
    // later copy has already been skipped above, so the earlier data stays.
    if (auto it = positions.find(id); it != positions.end()) {
      list[it->second] = std::move(*clean);
    } else {
      positions.emplace(id, list.size());
      list.push_back(std::move(*clean));
    }
  }

  // 4. Citation requests.
  std::set<std::string> missing;
  Json requests = Json::array();
  std::vector<bool> matched(clusters.size(), false);
  std::uint32_t counter = 0;
  for (size_t c = 0; c < clusters.size(); ++c) {
    const Cluster& cl = clusters[c];
    ++counter;
    Json cites = Json::array();
    for (const CiteItem& ci : cl.items) {
      if (!positions.contains(ci.id)) {
        // A set, so a work cited ten times without data is reported once. The cluster is still
        // rendered from its other works.
        missing.insert(ci.id);
        continue;
      }
      Json cite = Json::object();
      cite["id"] = ci.id;
      if (auto loc = trimmed_nonempty(ci.locator)) {
        cite["locator"] = *loc;
        cite["label"] = locator_term(ci.label);
      }
      // Trimming only decides whether there is a prefix; the original goes to the processor
      // because its blanks separate it from the citation, as in "see ". The suffix is treated
      // alike, while the locator is sent trimmed.
      if (auto p = trimmed_nonempty(ci.prefix)) cite["prefix"] = *ci.prefix;
      if (auto s = trimmed_nonempty(ci.suffix)) cite["suffix"] = *ci.suffix;
      if (ci.suppressAuthor) cite["suppress-author"] = true;
      cites.push_back(std::move(cite));
    }
    matched[c] = !cites.empty();
    Json req = Json::object();
    req["items"] = std::move(cites);
    // The counter rises for every cluster, also those with a note number of their own: numbers
    // none, 7, none give 1, 7, 3. Styles that aren't note styles get 0 throughout.
    req["noteIndex"] = style->note ? (cl.noteNumber ? *cl.noteNumber : counter) : 0;
    // Sent even when its item list is empty, so that answer c belongs to cluster c; `matched`
    // remembers to print "[?]" there.
    requests.push_back(std::move(req));
  }

  // 5. Missing works, sorted by id.
  for (const auto& id : missing) out.warnings.push_back(fmt::format("No data for the cited work \"{}\".", id));

  // 6.-8. Formatting.
  auto answer = call_processor(*style, chosen, list, requests, document);
  if (!answer || answer->citations.size() != clusters.size()) return fail(Error::msg(std::string(kFailed)));
  DocumentMemo old, fresh;
  // Taken only once the answer is known to be good, so a failed render leaves the document's memo
  // in place for the next one.
  if (!document.empty()) old = take_memo(document);
  const bool memo = !document.empty();
  Written scratch;
  auto write_citation = [](const std::string& marked) {
    auto nodes = parse_output(marked);
    return Written{to_html(nodes), to_text(nodes)};
  };
  for (size_t c = 0; c < clusters.size(); ++c) {
    RenderedText t;
    t.id = clusters[c].id;
    if (!matched[c]) {
      t.html = t.text = "[?]";
    } else {
      const Written& w = written(answer->citations[c], memo ? &old.citations : nullptr,
                                 memo ? &fresh.citations : nullptr, scratch, write_citation);
      t.html = w.html;
      t.text = w.text;
    }
    out.citations.push_back(std::move(t));
  }
  if (answer->bibliography) {
    RenderedBibliography bib;
    const auto& [entries, ids] = *answer->bibliography;
    auto write_entry = [](const std::string& marked) {
      std::vector<Node> content = parse_output(marked);
      Written w;
      // A leading margin part, such as the number in a numbered style, is written separately and
      // followed by exactly one blank: "[1] " and "Smith." give "[1] Smith.". It is removed from
      // `content` so that it isn't written twice.
      if (!content.empty() && content.front().kind == Node::Kind::Element &&
          content.front().display == Node::Display::LeftMargin) {
        std::vector<Node> first{std::move(content.front())};
        content.erase(content.begin());
        w.html = std::string(uni::trim_end(to_html(first))) + " ";
        w.text = std::string(uni::trim_end(to_text(first))) + " ";
      }
      w.html += std::string(uni::trim(to_html(content)));
      w.text += std::string(uni::trim(to_text(content)));
      return w;
    };
    for (size_t e = 0; e < entries.size(); ++e) {
      RenderedText t;
      t.id = e < ids.size() ? ids[e] : "";
      const Written& w =
          written(entries[e], memo ? &old.entries : nullptr, memo ? &fresh.entries : nullptr, scratch, write_entry);
      t.html = w.html;
      t.text = w.text;
      bib.entries.push_back(std::move(t));
    }
    // The layout values come from the parsed style, not from the processor's answer.
    bib.hangingIndent = style->hanging_indent;
    bib.lineSpacing = style->line_spacing;
    bib.entrySpacing = style->entry_spacing;
    bib.secondFieldAlign = style->second_field_align;
    out.bibliography = std::move(bib);
  }
  // Stores only the strings this render used; those left in `old` are dropped, so a memo doesn't
  // grow as its document is edited.
  if (memo) keep_memo(document, std::move(fresh));
  return out;
}

}  // namespace paperloom_core::citations::render
