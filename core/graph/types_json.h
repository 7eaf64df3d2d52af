// Readers of the graph's input records (object and array forms), for the .cc
// files that read them.
#pragma once

#include "core/graph/types.h"
#include "core/json/record.h"

namespace paperloom_core::json {

// Ties the JSON keys to the members of the record. The members are optionals throughout, so a seed
// can carry a paper id, a canon, a label or a year in whatever combination is known.
template <>
struct Record<graph::types::LatexRefSeed> {
  using T = graph::types::LatexRefSeed;
  static constexpr std::string_view name = "LatexRefSeed";
  static constexpr auto fields = std::make_tuple(field("paperId", &T::paper_id), field("canon", &T::canon),
                                                 field("label", &T::label), field("year", &T::year));
};

template <>
struct Record<graph::types::PaperBrief> {
  using T = graph::types::PaperBrief;
  static constexpr std::string_view name = "PaperBrief";
  // The id and the folder path are plain strings, while the title and the publication text are
  // optionals that can stay unset.
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("folderPath", &T::folder_path),
                                                 field("title", &T::title), field("published", &T::published));
};

template <>
struct Record<graph::types::ManualLinkSeed> {
  using T = graph::types::ManualLinkSeed;
  static constexpr std::string_view name = "ManualLinkSeed";
  static constexpr auto fields = std::make_tuple(field("a", &T::a), field("b", &T::b));
};

// A root is one of four alternatives in a variant, so a single field list can't describe it. It
// gets its own reader instead of a Record.
template <>
struct ValueReader<graph::types::GraphRoot> {
  static ReadResult<graph::types::GraphRoot> read(const Json& v, const Ctx& ctx);
  static std::string expected() { return "enum GraphRoot"; }
  static Json shape();  // the object form, told apart by `kind`
};

}  // namespace paperloom_core::json

// The graph's answer records, in the key order the front end has always had.
PL_JSON_RECORD(paperloom_core::graph::types::ForceNode, field("id", &T::id), field("kind", &T::kind),
               field("label", &T::label), field("fill", &T::fill).omit_if_absent(), field("ring", &T::ring),
               field("ringColor", &T::ring_color).omit_if_absent(), field("isRoot", &T::is_root));
PL_JSON_RECORD(paperloom_core::graph::types::ForceEdge, field("source", &T::source), field("target", &T::target),
               field("dashed", &T::dashed));
// The fingerprint has to stay the last field: answer_head stops inside its string, and kAnswerTail
// then closes the string, this object and the whole graph.
PL_JSON_RECORD(paperloom_core::graph::types::GraphMeta, field("paperCount", &T::paper_count),
               field("noteCount", &T::note_count), field("ghostCount", &T::ghost_count),
               field("minYear", &T::min_year), field("maxYear", &T::max_year), field("fingerprint", &T::fingerprint));
// For the same reason "meta" stays last here, because the second brace of kAnswerTail closes this
// object directly after it.
PL_JSON_RECORD(paperloom_core::graph::types::ResearchGraphData, field("nodes", &T::nodes), field("edges", &T::edges),
               field("meta", &T::meta));
