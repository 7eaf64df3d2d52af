#include "core/graph/types.h"

#include "core/graph/types_json.h"
#include "core/json/shape.h"

namespace paperloom_core::json {

namespace gt = graph::types;

namespace {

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
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        if (it.key() == key) return {&it.value(), ctx.child(i)};
      }
      return {nullptr, Ctx{}};
    };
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
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(ctx.error("invalid length 0, expected tuple variant"));
    auto tag = sub<std::string>(v[0], ctx.child(0));
    if (!tag) return std::unexpected(std::move(tag.error()));
    std::size_t want = 0;
    if (*tag == "global") want = 0;
    else if (*tag == "paper" || *tag == "note") want = 1;
    else if (*tag == "latex") want = 2;
    else return std::unexpected(ctx.child(0).error(unknown_tag(*tag)));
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

}  // namespace paperloom_core::graph::types
