// Formats the citations of one document and its bibliography in a CSL style:
// HTML and plain text per citation cluster, the bibliography with the style's
// layout options, and warnings written for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"

namespace paperloom_core::citations::render {

using json::Json;

struct StyleRef {
  enum class Kind { Id, Xml } kind = Kind::Id;
  std::string text;
};

struct CiteItem {
  std::string id;
  std::optional<std::string> locator, label, prefix, suffix;
  bool suppressAuthor = false;
};

struct Cluster {
  std::string id;
  std::vector<CiteItem> items;
  std::optional<std::uint32_t> noteNumber;
};

struct RenderedText {
  std::string id, html, text;
};

struct RenderedBibliography {
  std::vector<RenderedText> entries;
  bool hangingIndent = false;
  std::optional<std::uint16_t> lineSpacing, entrySpacing;
  bool secondFieldAlign = false;
};

struct RenderOutput {
  std::vector<RenderedText> citations;
  std::optional<RenderedBibliography> bibliography;
  std::vector<std::string> warnings;
};

Json to_json(const RenderOutput& out);

// The processor's output tree.
struct Formatting {
  bool italic = false;
  bool small_caps = false;
  enum class Weight { Normal, Bold, Light } weight = Weight::Normal;
  bool underline = false;
  enum class Align { None, Baseline, Sup, Sub } align = Align::None;
};

struct Node {
  enum class Kind { Text, Element, Markup, Link, Placeholder } kind = Kind::Text;
  std::string text;  // Text, Markup, Link (its text)
  Formatting fmt;    // Text, Link
  std::string url;   // Link
  enum class Display { None, Block, LeftMargin, RightInline, Indent } display = Display::None;  // Element
  std::vector<Node> children;  // Element
};

// Turns the processor's marked string into nodes.
std::vector<Node> parse_output(std::string_view marked);
std::string to_html(const std::vector<Node>& nodes);
std::string to_text(const std::vector<Node>& nodes);
std::string escape(std::string_view text);
std::string collapse_spaces(std::string_view text);

Result<RenderOutput> render(const StyleRef& style, const std::optional<std::string>& locale,
                            const std::vector<Cluster>& clusters, const std::vector<Json>& items);

// The same for a document that is rendered again each time it changes (a citation
// added, edited, moved or removed): `document` names it for as long as the caller
// keeps it open. The processor keeps the document's state between calls and
// applies the change to it, so one new citation in a long document costs about
// what that citation and the entries it changes cost, not a whole render. The
// answer is the one `render` gives for the same input: the kept state is used only
// while the style, the locale and the data of every work it holds are unchanged,
// and is built again otherwise. An empty `document` keeps nothing. A few
// documents are kept at a time (the least recently rendered is let go first),
// and a document left alone for a while is let go (processor::forget_idle).
Result<RenderOutput> render(const StyleRef& style, const std::optional<std::string>& locale,
                            const std::vector<Cluster>& clusters, const std::vector<Json>& items,
                            std::string_view document);

// How many renders of this process continued a kept document's state rather than
// building it (for tests and benchmarks).
std::uint64_t continued_renders();

// How many renders of this process were shared between two processor contexts.
std::uint64_t shared_renders();

namespace locale_files {
struct Locale {
  std::string lang;  // the xml:lang of the locale file
};
// The locale table, in file order, loaded on first use.
const std::vector<Locale>& LOCALES();
}  // namespace locale_files

}  // namespace paperloom_core::citations::render

namespace paperloom_core::json {
template <>
struct Record<citations::render::CiteItem> {
  static constexpr std::string_view name = "CiteItem";
  static constexpr auto fields = std::make_tuple(
      field("id", &citations::render::CiteItem::id), field("locator", &citations::render::CiteItem::locator),
      field("label", &citations::render::CiteItem::label), field("prefix", &citations::render::CiteItem::prefix),
      field("suffix", &citations::render::CiteItem::suffix),
      opt_field("suppressAuthor", &citations::render::CiteItem::suppressAuthor));
};
template <>
struct Record<citations::render::Cluster> {
  static constexpr std::string_view name = "Cluster";
  static constexpr auto fields = std::make_tuple(field("id", &citations::render::Cluster::id),
                                                 field("items", &citations::render::Cluster::items),
                                                 field("noteNumber", &citations::render::Cluster::noteNumber));
};
}  // namespace paperloom_core::json

namespace paperloom_core::json {
template <>
struct ValueReader<citations::render::StyleRef> {
  static ReadResult<citations::render::StyleRef> read(const Json& v, const Ctx& ctx);
  static std::string expected() { return "enum StyleRef"; }
};
}  // namespace paperloom_core::json
