/*
 * Finds papers that were probably stored twice. find_duplicates opens the index and runs
 * read_candidates inside the connection's call; group_duplicates then works on plain values, with
 * no database involved. It buckets papers by normalized title, splits each bucket by first-author
 * surname and keeps clusters of two or more, which sort_groups puts in their final order. Open and
 * read failures travel up as errors, while papers with unusable titles just drop out.
 */
#include "core/search/duplicates.h"

#include <algorithm>
#include <unordered_map>

#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/pipeline/crossref.h"
#include "core/text/unicode.h"

namespace paperloom_core::search {

namespace {

struct Candidate {
  DuplicatePaper paper;
  std::optional<std::string> surname;
};

// surname comes from the paper that opened the cluster. One opened by an author-less paper has
// none, so a later paper with a surname opens its own instead of joining.
struct Cluster {
  std::optional<std::string> surname;
  std::vector<std::size_t> members;  // indexes into the key's candidates
};

}  // namespace

Result<std::vector<DuplicatePaper>> read_candidates(db::Db& db) {
  auto st = db.query(kDuplicateQuery);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<DuplicatePaper> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
    DuplicatePaper p;
    // Column numbers follow the SELECT order of kDuplicateQuery.
    if (auto r = st->get(0, p.id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = st->get(1, p.title); !r) return std::unexpected(std::move(r.error()));
    if (auto r = st->get(2, p.folder_path); !r) return std::unexpected(std::move(r.error()));
    if (auto r = st->get(3, p.year); !r) return std::unexpected(std::move(r.error()));
    if (auto r = st->get(4, p.first_author); !r) return std::unexpected(std::move(r.error()));
    if (auto r = st->get(5, p.imported_at); !r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<DuplicateGroup> group_duplicates(std::vector<DuplicatePaper> papers) {
  std::unordered_map<std::string, std::vector<Candidate>> by_key;
  std::vector<const std::string*> key_order;
  for (auto& p : papers) {
    std::string_view trimmed = text::unicode::trim(p.title);
    if (trimmed.empty() || trimmed == "Untitled" || trimmed.starts_with("Untitled (doi:")) continue;
    std::string key = pipeline::crossref::normalize_title(p.title);
    // Counts bytes of the key: "short title" has 11 and is dropped, "short titles" has 12 and
    // stays.
    if (key.size() < 12) continue;
    std::optional<std::string> surname;
    if (p.first_author) {
      std::string s = pipeline::crossref::surname(*p.first_author);
      if (!s.empty()) surname = std::move(s);
    }
    // trimmed views p.title, so nothing may read it after this move.
    by_key[key].push_back(Candidate{std::move(p), std::move(surname)});
  }
  std::vector<DuplicateGroup> groups;
  for (auto& [key, candidates] : by_key) {
    if (candidates.size() < 2) continue;
    // Clustering depends on this order, because an author-less paper can join just the clusters
    // open when its turn comes.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.paper.imported_at < b.paper.imported_at; });
    std::vector<Cluster> clusters;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      Cluster* target = nullptr;
      if (c.surname) {
        for (auto& cl : clusters) {
          if (cl.surname && *cl.surname == *c.surname) {
            target = &cl;
            break;
          }
        }
      } else {
        for (auto& cl : clusters) {
          // With >= the newest of equally large clusters wins: sizes 1 and 1 pick the second. No
          // open cluster leaves target null.
          if (!target || cl.members.size() >= target->members.size()) target = &cl;
        }
      }
      if (!target) {
        clusters.push_back(Cluster{c.surname, {}});
        target = &clusters.back();
      }
      target->members.push_back(i);
    }
    for (const auto& cl : clusters) {
      if (cl.members.size() < 2) continue;
      DuplicateGroup g;
      for (auto i : cl.members) g.papers.push_back(std::move(candidates[i].paper));
      groups.push_back(std::move(g));
    }
  }
  sort_groups(groups);
  return groups;
}

// Papers go first, since the group comparison reads front(), which must be the oldest by then.
// Groups must not be empty.
void sort_groups(std::vector<DuplicateGroup>& groups) {
  for (auto& g : groups) {
    std::stable_sort(g.papers.begin(), g.papers.end(),
                     [](const DuplicatePaper& a, const DuplicatePaper& b) { return a.imported_at < b.imported_at; });
  }
  std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.papers.size() != b.papers.size()) return a.papers.size() > b.papers.size();
    return a.papers.front().title < b.papers.front().title;  // byte order; a prefix sorts first
  });
}

Result<std::vector<DuplicateGroup>> find_duplicates(const std::filesystem::path& root) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->call([](db::Db& db) { return read_candidates(db); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return group_duplicates(std::move(*rows));
}

}  // namespace paperloom_core::search
