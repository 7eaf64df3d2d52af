/*
 * Converts between the graph's types and JSON. ValueReader<GraphRoot> accepts a root either as an
 * object tagged by "kind" or as an array whose first element is the tag, and shape() describes the
 * tagged fields. In the other direction, answer_head() writes a graph straight into one string,
 * with the put_ helpers appending the values, and stops inside the fingerprint's string. The field
 * names are spelled out separately in the reader and in the shape, so a change to one has to be
 * made in the other.
 */
#include "core/graph/types.h"

#include <charconv>

#include "core/graph/types_json.h"
#include "core/json/shape.h"

namespace paperloom_core::json {

namespace gt = graph::types;

namespace {

// Serves only the error message. The accepted tags are spelled out again in both branches of
// read() and in shape(), so a new tag has to be added in all of these places, and the count passed
// to one_of() raised.
constexpr std::string_view kTags[] = {"global", "paper", "note", "latex"};

std::string unknown_tag(std::string_view tag) {
  return "unknown variant `" + std::string(tag) + "`, expected " + one_of(kTags, 4);
}

template <class T>
ReadResult<T> sub(const Json& v, const Ctx& ctx) {
  return ValueReader<T>::read(v, ctx);
}

}  // namespace

ReadResult<gt::GraphRoot> ValueReader<gt::GraphRoot>::read(const Json& v, const Ctx& ctx) {
  if (v.is_object()) {
    // Member positions line up with the node's children.
    auto member = [&](std::string_view key) -> std::pair<const Json*, Ctx> {
      // Each call walks the object from its start and counts positions, so that an error in the
      // member can be reported through that member's own child context. A null pointer means that
      // the key is absent.
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        if (it.key() == key) return {&it.value(), ctx.child(i)};
      }
      return {nullptr, Ctx{}};
    };
    // The tag is read first because it decides which members are required; members that the chosen
    // kind does not use are ignored without an error. A missing member is reported at the object,
    // an unknown tag at the tag itself.
    auto [kind, kctx] = member("kind");
    if (!kind) return std::unexpected(ctx.error("missing field `kind`"));
    auto tag = sub<std::string>(*kind, kctx);
    if (!tag) return std::unexpected(std::move(tag.error()));
    auto required_text = [&](std::string_view key) -> ReadResult<std::string> {
      auto [m, mctx] = member(key);
      if (!m) return std::unexpected(ctx.error("missing field `" + std::string(key) + "`"));
      return sub<std::string>(*m, mctx);
    };
    if (*tag == "global") return gt::GraphRoot{gt::GlobalRoot{}};
    if (*tag == "paper") {
      auto id = required_text("paperId");
      if (!id) return std::unexpected(std::move(id.error()));
      return gt::GraphRoot{gt::PaperRoot{std::move(*id)}};
    }
    if (*tag == "note") {
      auto p = required_text("absPath");
      if (!p) return std::unexpected(std::move(p.error()));
      return gt::GraphRoot{gt::NoteRoot{std::move(*p)}};
    }
    if (*tag == "latex") {
      auto label = required_text("label");
      if (!label) return std::unexpected(std::move(label.error()));
      auto [r, rctx] = member("refs");
      if (!r) return std::unexpected(ctx.error("missing field `refs`"));
      auto refs = sub<std::vector<gt::LatexRefSeed>>(*r, rctx);
      if (!refs) return std::unexpected(std::move(refs.error()));
      return gt::GraphRoot{gt::LatexRoot{std::move(*label), std::move(*refs)}};
    }
    return std::unexpected(kctx.error(unknown_tag(*tag)));
  }
  // The array form gives the fields by position: ["global"], ["paper", "p1"], ["note", "/a.md"],
  // or ["latex", "Intro", []] with the list of references last.
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(ctx.error("invalid length 0, expected tuple variant"));
    auto tag = sub<std::string>(v[0], ctx.child(0));
    if (!tag) return std::unexpected(std::move(tag.error()));
    std::size_t want = 0;
    if (*tag == "global") want = 0;
    else if (*tag == "paper" || *tag == "note") want = 1;
    else if (*tag == "latex") want = 2;
    else return std::unexpected(ctx.child(0).error(unknown_tag(*tag)));
    // The length has to be settled before v[1] and v[2] are touched, as indexing a const array
    // past its end is undefined. For ["paper"] the size is 1 and `want` is 1, so 1 != 2 fails with
    // "invalid length 0": the tag itself is not counted.
    if (v.size() != want + 1) {
      return std::unexpected(ctx.error("invalid length " + std::to_string(v.size() - 1) + ", expected " +
                                       (want == 0   ? std::string("unit variant GraphRoot::Global")
                                        : want == 1 ? std::string("tuple variant with 1 element")
                                                    : std::string("tuple variant with 2 elements"))));
    }
    if (*tag == "global") return gt::GraphRoot{gt::GlobalRoot{}};
    auto first = sub<std::string>(v[1], ctx.child(1));
    if (!first) return std::unexpected(std::move(first.error()));
    if (*tag == "paper") return gt::GraphRoot{gt::PaperRoot{std::move(*first)}};
    if (*tag == "note") return gt::GraphRoot{gt::NoteRoot{std::move(*first)}};
    auto refs = sub<std::vector<gt::LatexRefSeed>>(v[2], ctx.child(2));
    if (!refs) return std::unexpected(std::move(refs.error()));
    return gt::GraphRoot{gt::LatexRoot{std::move(*first), std::move(*refs)}};
  }
  return type_error(ctx, v, expected());
}

Json ValueReader<gt::GraphRoot>::shape() {
  const Json text{{"type", "string"}};
  return union_shape(
      "GraphRoot", "kind",
      {tagged_variant("kind", "global", record_shape("GlobalRoot", {})),
       tagged_variant("kind", "paper", record_shape("PaperRoot", {field_shape("paperId", "required", text)})),
       tagged_variant("kind", "note", record_shape("NoteRoot", {field_shape("absPath", "required", text)})),
       tagged_variant("kind", "latex",
                      record_shape("LatexRoot", {field_shape("label", "required", text),
                                                 field_shape("refs", "required",
                                                             json::shape<std::vector<gt::LatexRefSeed>>())}))});
}

}  // namespace paperloom_core::json

namespace paperloom_core::graph::types {

Json to_json(const ResearchGraphData& g) { return paperloom_core::json::write(g); }

namespace {

// A text as the compact writer writes it: plain printable ASCII as it is, any
// other text through the writer itself (its escapes and its replacement of
// invalid UTF-8), so both always give the same bytes.
void put_string(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    // Nothing has been appended when this is reached, so the early return leaves no half-written
    // text. The bytes of a non-ASCII character lie above 0x7e, so "é" goes through the writer.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}
void put_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) put_string(out, *s);
  else out += "null";
}
template <class N>
void put_number(std::string& out, N v) {
  // Large enough for any 64-bit integer, whose longest decimal form has 20 characters, so
  // to_chars() does not run out of room and `ec` needs no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
void put_opt_i32(std::string& out, const std::optional<std::int32_t>& v) {
  if (v) put_number(out, *v);
  else out += "null";
}

}  // namespace

// The returned text is not complete JSON: it ends just after the opening quote of the fingerprint,
// and the caller has to append the value, its closing quote and two closing braces.
std::string answer_head(const ResearchGraphData& g) {
  std::string out;
  std::size_t guess = 128;
  // Only an estimate, to avoid repeated growth; texts that need escapes may take more, and the
  // string then grows as usual.
  for (const auto& n : g.nodes) guess += 64 + n.id.size() + n.label.size() + (n.fill ? n.fill->size() : 0);
  for (const auto& e : g.edges) guess += 40 + e.source.size() + e.target.size();
  out.reserve(guess);
  out += "{\"nodes\":[";
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const ForceNode& n = g.nodes[i];
    if (i) out += ',';
    out += "{\"id\":";
    put_string(out, n.id);
    out += ",\"kind\":";
    put_string(out, n.kind);
    out += ",\"label\":";
    put_string(out, n.label);
    // An unset `fill` or `ring_color` leaves its key out altogether, while an unset `ring` is
    // written as null.
    if (n.fill) {
      out += ",\"fill\":";
      put_string(out, *n.fill);
    }
    out += ",\"ring\":";
    put_opt_string(out, n.ring);
    if (n.ring_color) {
      out += ",\"ringColor\":";
      put_string(out, *n.ring_color);
    }
    out += n.is_root ? ",\"isRoot\":true}" : ",\"isRoot\":false}";
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    const ForceEdge& e = g.edges[i];
    if (i) out += ',';
    out += "{\"source\":";
    put_string(out, e.source);
    out += ",\"target\":";
    put_string(out, e.target);
    out += e.dashed ? ",\"dashed\":true}" : ",\"dashed\":false}";
  }
  out += "],\"meta\":{\"paperCount\":";
  put_number(out, g.meta.paper_count);
  out += ",\"noteCount\":";
  put_number(out, g.meta.note_count);
  out += ",\"ghostCount\":";
  put_number(out, g.meta.ghost_count);
  out += ",\"minYear\":";
  put_opt_i32(out, g.meta.min_year);
  out += ",\"maxYear\":";
  put_opt_i32(out, g.meta.max_year);
  out += ",\"fingerprint\":\"";
  return out;
}

}  // namespace paperloom_core::graph::types
