/*
 * Builds the node-and-edge graph of papers, notes and outside works that the front end draws, for
 * the whole library or around one root. Citation edges, scanned note links and manual links are
 * first merged into two link lists; from these a set of papers and notes is selected, and only
 * then are colours, ghosts, nodes and edges derived, so the selection bounds what comes later. A
 * LaTeX root selects from its references, while the other roots start from what is linked. For a
 * paper or note root the finished graph is then cut down to what can be reached from it.
 */
#include "core/graph/assemble.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text/unicode.h"

namespace paperloom_core::graph::assemble {

namespace uni = paperloom_core::text::unicode;
using namespace types;

namespace {

constexpr std::string_view kPaperPrefix = "pl://paper/";
constexpr std::string_view kLatexId = "pl://latex-doc";

bool is_paper_text(std::string_view s) { return s.size() >= kPaperPrefix.size() && s.starts_with(kPaperPrefix); }
// Only for text that passed `is_paper_text`: on anything shorter than the prefix, substr throws.
std::string_view paper_of(std::string_view s) { return s.substr(kPaperPrefix.size()); }
std::string paper_text(std::string_view id) { return std::string(kPaperPrefix) + std::string(id); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string year_fill(std::optional<std::int32_t> year, std::optional<std::int32_t> lo, std::optional<std::int32_t> hi) {
  if (!year || !lo || !hi) return "#94a3b8";
  // A single year leaves no span; without this the division below would be 0 by 0.
  if (*lo == *hi) return "#60a5fa";
  const double t = static_cast<double>(*year - *lo) / static_cast<double>(*hi - *lo);
  return fmt::format("hsl({:.1f} 85% {:.1f}%)", 220.0 - 210.0 * t, 62.0 - 6.0 * t);
}

// Fallback note label: the text after the last separator, ".md" removed.
std::string note_fallback_label(std::string_view path) { return notes_scan::basename_no_ext(path); }

struct Ghost {
  std::string key;
  std::string label;
  // Ids of the selected papers that cite the work; empty under a LaTeX root, where the document's
  // own node is the one linked to the ghost.
  std::vector<std::string> citing;
};

}  // namespace

// Takes the first run of exactly four digits that lies in 1800 to 2199. "2021-03-04" gives 2021
// and "1234 (1999)" gives 1999, but "20210304" gives nothing, because its digits form one run of
// eight.
std::optional<std::int32_t> year_in(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    if (!(is_digit(s[i]) && is_digit(s[i + 1]) && is_digit(s[i + 2]) && is_digit(s[i + 3]))) continue;
    if (i > 0 && is_digit(s[i - 1])) continue;
    if (i + 4 < s.size() && is_digit(s[i + 4])) continue;
    const int century = (s[i] - '0') * 10 + (s[i + 1] - '0');
    if (century < 18 || century > 21) continue;
    return static_cast<std::int32_t>(century * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0'));
  }
  return std::nullopt;
}

ResearchGraphData assemble(const std::vector<PaperBrief>& papers, const GraphRoot& root,
                           const std::vector<db::connections::InternalEdge>& internal_edges,
                           const db::connections::ExternalIndex& external, const notes_scan::NotesScan& notes,
                           const std::vector<ManualLinkSeed>& manual_links) {
  // 1. Lookup tables.
  std::unordered_map<std::string, const PaperBrief*> paper_table;
  // The tables point into the caller's vectors, so they hold only while those stay unchanged. Of
  // two papers with one id, the later wins.
  for (const auto& p : papers) paper_table[p.id] = &p;
  std::unordered_map<std::string, const notes_scan::ScannedNote*> note_table;
  for (const auto& n : notes.notes) note_table[n.path] = &n;
  std::vector<std::pair<std::string, std::string>> paper_links;
  paper_links.reserve(internal_edges.size());
  for (const auto& e : internal_edges) paper_links.emplace_back(e.src_paper_id, e.dst_paper_id);
  std::vector<std::pair<std::string, std::string>> note_links;
  note_links.reserve(notes.links.size());
  for (const auto& l : notes.links) note_links.emplace_back(l.from, l.to);

  // 2. Manual links.
  auto valid_end = [&](const std::string& x) {
    if (is_paper_text(x)) return paper_table.count(std::string(paper_of(x))) > 0;
    if (x.size() >= 5 && x.starts_with("pl://")) return false;
    return note_table.count(x) > 0;
  };
  for (const auto& m : manual_links) {
    if (m.a == m.b || !valid_end(m.a) || !valid_end(m.b)) continue;
    // A manual link between two papers is treated like a citation from here on. One with a note at
    // either end joins the note links, whose ends may therefore be note paths or paper ids.
    if (is_paper_text(m.a) && is_paper_text(m.b)) paper_links.emplace_back(paper_of(m.a), paper_of(m.b));
    else note_links.emplace_back(m.a, m.b);
  }

  // 3. Adjacency.
  std::unordered_map<std::string, std::unordered_set<std::string>> note_adj;
  std::unordered_map<std::string, std::size_t> note_degree;
  for (const auto& [x, y] : note_links) {
    note_adj[x].insert(y);
    note_adj[y].insert(x);
    ++note_degree[x];
    ++note_degree[y];
  }
  // Papers with at least one outgoing or incoming link. These sets may hold ids that are not in
  // `papers`; the selection walks `papers` itself, so such ids never become nodes.
  std::unordered_set<std::string> has_cited, has_citing;
  for (const auto& [c, d] : paper_links) {
    has_cited.insert(c);
    has_citing.insert(d);
  }

  // 4. Selection. Kept in input order so the output is stable.
  std::vector<std::string> sel_papers;
  std::unordered_set<std::string> sel_paper_set;
  std::vector<std::string> sel_notes;
  std::unordered_set<std::string> sel_note_set;
  auto select_paper = [&](const std::string& id) {
    if (sel_paper_set.insert(id).second) sel_papers.push_back(id);
  };
  auto select_note = [&](const std::string& path) {
    if (sel_note_set.insert(path).second) sel_notes.push_back(path);
  };
  const auto* latex = std::get_if<LatexRoot>(&root.v);
  if (!latex) {
    for (const auto& n : notes.notes) {
      if (auto it = note_degree.find(n.path); it != note_degree.end() && it->second > 0) select_note(n.path);
    }
    for (const auto& p : papers) {
      if (has_cited.count(p.id) || has_citing.count(p.id) || note_adj.count(paper_text(p.id))) select_paper(p.id);
    }
    // A known root is selected even when nothing links to it, so its graph shows at least the root
    // itself.
    if (const auto* pr = std::get_if<PaperRoot>(&root.v); pr && paper_table.count(pr->paper_id)) select_paper(pr->paper_id);
    if (const auto* nr = std::get_if<NoteRoot>(&root.v); nr && note_table.count(nr->abs_path)) select_note(nr->abs_path);
  } else {
    // A reference whose paper id is not in `papers` selects nothing, and it makes no ghost either,
    // since ghosts need a reference without a paper id.
    for (const auto& r : latex->refs) {
      if (r.paper_id && paper_table.count(*r.paper_id)) select_paper(*r.paper_id);
    }
    for (const auto& id : std::vector<std::string>(sel_papers)) {
      auto it = note_adj.find(paper_text(id));
      if (it == note_adj.end()) continue;
      std::vector<std::string> ns(it->second.begin(), it->second.end());
      // The neighbours come out of a hash set in no fixed order; sorting keeps the node order the
      // same from run to run.
      std::sort(ns.begin(), ns.end());
      for (const auto& n : ns) {
        if (!is_paper_text(n)) select_note(n);
      }
    }
  }

  // 5. Years.
  std::unordered_map<std::string, std::optional<std::int32_t>> years;
  std::optional<std::int32_t> lo, hi;
  for (const auto& id : sel_papers) {
    // Each selected id was checked against this table or comes from `papers`, so the lookup never
    // adds a null entry. A new way of selecting papers must keep to that.
    const PaperBrief* p = paper_table[id];
    std::optional<std::int32_t> y;
    if (p->published) y = year_in(*p->published);
    years[id] = y;
    if (y) {
      lo = lo ? std::min(*lo, *y) : *y;
      hi = hi ? std::max(*hi, *y) : *y;
    }
  }

  // 6. Ghosts.
  std::vector<Ghost> ghosts;
  if (!latex) {
    for (const auto& [key, work] : external) {
      std::vector<std::string> citing;
      for (const auto& c : work.citing) {
        if (sel_paper_set.count(c)) citing.push_back(c);
      }
      // Outside works matter only as a tie between selected papers: one cited by two papers of
      // which just one is selected counts 1 here and is dropped.
      if (citing.size() < 2) continue;
      std::string label;
      if (work.dst_label) label = std::string(uni::trim(*work.dst_label));
      if (label.empty()) label = work.bare_id;
      ghosts.push_back({work.dst_canon.empty() ? key : work.dst_canon, std::move(label), std::move(citing)});
    }
  } else {
    std::unordered_set<std::string> seen;
    for (const auto& r : latex->refs) {
      if (r.paper_id || !r.canon) continue;
      std::string canon(uni::trim(*r.canon));
      if (canon.empty() || !seen.insert(canon).second) continue;
      std::string label = r.label ? std::string(uni::trim(*r.label)) : std::string();
      // Must come before the next line moves `canon` away.
      if (label.empty()) label = canon;
      ghosts.push_back({std::move(canon), std::move(label), {}});
    }
  }

  // 7, 8. Nodes.
  ResearchGraphData g;
  const PaperRoot* paper_root = std::get_if<PaperRoot>(&root.v);
  const NoteRoot* note_root = std::get_if<NoteRoot>(&root.v);
  auto mark_root = [](ForceNode& n) {
    n.is_root = true;
    n.ring = "solid";
    n.ring_color = "#facc15";
  };
  for (const auto& id : sel_papers) {
    const PaperBrief* p = paper_table[id];
    ForceNode n;
    n.id = paper_text(id);
    n.kind = "paper";
    n.label = p->title ? std::string(uni::trim(*p->title)) : std::string();
    if (n.label.empty()) n.label = "Paper";
    n.fill = year_fill(years[id], lo, hi);
    if (paper_root && paper_root->paper_id == id) mark_root(n);
    g.nodes.push_back(std::move(n));
  }
  for (const auto& path : sel_notes) {
    ForceNode n;
    n.id = path;
    n.kind = "note";
    auto it = note_table.find(path);
    // Under a LaTeX root a note is selected through its links alone, so its path may be missing
    // from the scanned notes; the label then comes from the path.
    n.label = it != note_table.end() ? it->second->label : note_fallback_label(path);
    n.fill = "#fbbf24";
    if (note_root && note_root->abs_path == path) mark_root(n);
    g.nodes.push_back(std::move(n));
  }
  for (const auto& gh : ghosts) {
    ForceNode n;
    n.id = "pl://external/" + gh.key;
    n.kind = "ghost";
    n.label = gh.label;
    n.fill = "#64748b";
    g.nodes.push_back(std::move(n));
  }
  if (latex) {
    ForceNode n;
    n.id = std::string(kLatexId);
    n.kind = "latex";
    n.label = std::string(uni::trim(latex->label));
    if (n.label.empty()) n.label = "LaTeX document";
    n.fill = "#a78bfa";
    mark_root(n);
    g.nodes.push_back(std::move(n));
  }

  // 9. Edges, at most one per pair of ids whatever the direction.
  std::unordered_set<std::string> edge_keys;
  auto add_edge = [&](const std::string& x, const std::string& y, bool dashed) {
    if (x == y) return;
    // The smaller id goes first, so "b" to "a" and "a" to "b" both give "a~b". The first call
    // decides direction and dashing, which makes the order of the loops below matter.
    std::string key = x < y ? x + "~" + y : y + "~" + x;
    if (!edge_keys.insert(std::move(key)).second) return;
    g.edges.push_back({x, y, dashed});
  };
  for (const auto& [c, d] : paper_links) {
    if (sel_paper_set.count(c) && sel_paper_set.count(d)) add_edge(paper_text(c), paper_text(d), false);
  }
  for (const auto& gh : ghosts) {
    for (const auto& c : gh.citing) add_edge(paper_text(c), "pl://external/" + gh.key, true);
  }
  auto in_graph = [&](const std::string& x) {
    if (is_paper_text(x)) return sel_paper_set.count(std::string(paper_of(x))) > 0;
    return sel_note_set.count(x) > 0;
  };
  for (const auto& [x, y] : note_links) {
    // Dashed when exactly one end is a paper; a link between two notes is solid.
    if (in_graph(x) && in_graph(y)) add_edge(x, y, is_paper_text(x) != is_paper_text(y));
  }
  if (latex) {
    for (const auto& id : sel_papers) add_edge(std::string(kLatexId), paper_text(id), false);
    for (const auto& gh : ghosts) add_edge(std::string(kLatexId), "pl://external/" + gh.key, true);
  }

  g.meta.paper_count = sel_papers.size();
  g.meta.note_count = sel_notes.size();
  g.meta.ghost_count = ghosts.size();
  g.meta.min_year = lo;
  g.meta.max_year = hi;

  // 10, 11. Paper and note roots: only the root's connected part.
  if (paper_root || note_root) {
    const std::string root_id = paper_root ? paper_text(paper_root->paper_id) : note_root->abs_path;
    std::unordered_set<std::string> node_ids;
    for (const auto& n : g.nodes) node_ids.insert(n.id);
    std::unordered_map<std::string, std::vector<std::string>> adj;
    for (const auto& e : g.edges) {
      adj[e.source].push_back(e.target);
      adj[e.target].push_back(e.source);
    }
    std::unordered_set<std::string> reached;
    // With an unknown root nothing is reached, so all nodes and edges are removed below.
    if (node_ids.count(root_id)) {
      std::vector<std::string> stack{root_id};
      reached.insert(root_id);
      while (!stack.empty()) {
        std::string cur = std::move(stack.back());
        stack.pop_back();
        for (const auto& nb : adj[cur]) {
          // Marking a node when it is pushed, not when it is popped, puts each on the stack once,
          // so cycles end.
          if (reached.insert(nb).second) stack.push_back(nb);
        }
      }
    }
    std::erase_if(g.nodes, [&](const ForceNode& n) { return !reached.count(n.id); });
    std::erase_if(g.edges, [&](const ForceEdge& e) { return !reached.count(e.source) || !reached.count(e.target); });
    // Only the counts are taken again; the year range stays the one the fills were computed from.
    g.meta.paper_count = g.meta.note_count = g.meta.ghost_count = 0;
    for (const auto& n : g.nodes) {
      if (n.kind == "paper") ++g.meta.paper_count;
      else if (n.kind == "note") ++g.meta.note_count;
      else if (n.kind == "ghost") ++g.meta.ghost_count;
    }
  }
  return g;
}

}  // namespace paperloom_core::graph::assemble
