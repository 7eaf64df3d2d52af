// The records of the research graph: what the front end asks for (the papers it
// knows, the root the graph is centred on, hand-drawn links) and the graph it
// gets back (nodes, edges, summary).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace paperloom_core::graph::types {

using Json = nlohmann::ordered_json;

struct ForceNode {
  std::string id;
  std::string kind;  // "paper", "note", "latex", "ghost"
  std::string label;
  std::optional<std::string> fill;
  std::optional<std::string> ring;
  std::optional<std::string> ring_color;
  bool is_root = false;
  bool operator==(const ForceNode&) const = default;
};

struct ForceEdge {
  std::string source;
  std::string target;
  bool dashed = false;
  bool operator==(const ForceEdge&) const = default;
};

struct GraphMeta {
  std::uint64_t paper_count = 0;
  std::uint64_t note_count = 0;
  std::uint64_t ghost_count = 0;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::string fingerprint;
  bool operator==(const GraphMeta&) const = default;
};

struct ResearchGraphData {
  std::vector<ForceNode> nodes;
  std::vector<ForceEdge> edges;
  GraphMeta meta;
  bool operator==(const ResearchGraphData&) const = default;
};

struct LatexRefSeed {
  std::optional<std::string> paper_id;
  std::optional<std::string> canon;
  std::optional<std::string> label;
  std::optional<std::int32_t> year;
  bool operator==(const LatexRefSeed&) const = default;
};

struct GlobalRoot {
  bool operator==(const GlobalRoot&) const = default;
};
struct PaperRoot {
  std::string paper_id;
  bool operator==(const PaperRoot&) const = default;
};
struct NoteRoot {
  std::string abs_path;
  bool operator==(const NoteRoot&) const = default;
};
struct LatexRoot {
  std::string label;
  std::vector<LatexRefSeed> refs;
  bool operator==(const LatexRoot&) const = default;
};

struct GraphRoot {
  std::variant<GlobalRoot, PaperRoot, NoteRoot, LatexRoot> v;
  bool operator==(const GraphRoot&) const = default;
};

struct PaperBrief {
  std::string id;
  std::string folder_path;
  std::optional<std::string> title;
  std::optional<std::string> published;
  bool operator==(const PaperBrief&) const = default;
};

struct ManualLinkSeed {
  std::string a;
  std::string b;
  bool operator==(const ManualLinkSeed&) const = default;
};

// "nodes", "edges", "meta" with the keys of the front end.
Json to_json(const ResearchGraphData& g);

// The compact JSON text of `to_json(g)` up to the fingerprint's own text: the
// head, then the fingerprint (written as it is: sixteen hexadecimal digits or
// nothing), then kAnswerTail. Written straight from the records, so a stored
// graph is written once, and each answer of it is a copy with its fingerprint.
std::string answer_head(const ResearchGraphData& g);
inline constexpr std::string_view kAnswerTail = "\"}}";

}  // namespace paperloom_core::graph::types
