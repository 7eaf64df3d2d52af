/*
 * Both lookups move the id list into a closure, read the matching rows chunk by chunk, and gather
 * them in a hash map owned by that closure. A failed query or column read ends the whole lookup
 * with its error, so callers don't get a partial result.
 */
#include "core/db/cocitation.h"

#include "core/db/rows.h"
#include "core/db/sqlite.h"

namespace paperloom_core::db::papers {

Result<std::vector<AggRow>> cocited_outside_works(const IndexConnection& conn, std::vector<std::string> seed_ids) {
  if (seed_ids.empty()) return std::vector<AggRow>{};
  return conn.call([ids = std::move(seed_ids)](Db& db) -> Result<std::vector<AggRow>> {
    // Shared by all chunks: with 1000 seeds, a work cited by the 3rd and the 950th arrives from
    // two statements and still ends up in one row.
    std::unordered_map<std::string, AggRow> by_canon;
    PL_TRY(each_row_in(db, ids, kIdChunk,
                       "SELECT dst_canon, dst_kind, dst_label, dst_year, src_paper_id FROM connections "
                       "WHERE src_paper_id IN ",
                       " AND dst_paper_id IS NULL", [&](Stmt& st) -> Status {
                         auto canon = st.text(0);
                         if (!canon) return std::unexpected(std::move(canon.error()));
                         auto kind = st.text(1);
                         if (!kind) return std::unexpected(std::move(kind.error()));
                         auto label = st.opt_text(2);
                         if (!label) return std::unexpected(std::move(label.error()));
                         auto year = st.opt_i32(3);
                         if (!year) return std::unexpected(std::move(year.error()));
                         auto src = st.text(4);
                         if (!src) return std::unexpected(std::move(src.error()));
                         auto [it, fresh] = by_canon.try_emplace(*canon);
                         AggRow& r = it->second;
                         if (fresh) {
                           r.canon = *canon;
                           r.kind = std::move(*kind);
                         }
                         // Label and year fill independently, so they may come from different
                         // connections: (null, 2019) followed by ("X", 2020) gives "X" with 2019.
                         if (!r.label && *label) r.label = std::move(*label);
                         if (!r.year && *year) r.year = *year;
                         // A set, so a seed joined to the same work by several rows counts once.
                         r.citing.insert(std::move(*src));
                         return {};
                       }));
    std::vector<AggRow> out;
    out.reserve(by_canon.size());
    for (auto& [k, v] : by_canon) out.push_back(std::move(v));
    return out;
  });
}

Result<std::unordered_map<std::string, std::string>> lookup_folders(const IndexConnection& conn,
                                                                     std::vector<std::string> ids) {
  using Map = std::unordered_map<std::string, std::string>;
  if (ids.empty()) return Map{};
  return conn.call([ids = std::move(ids)](Db& db) -> Result<Map> {
    Map out;
    PL_TRY(each_row_in(db, ids, kIdChunk, "SELECT id, folder_path FROM papers WHERE id IN ", "", [&](Stmt& st) -> Status {
      std::string id, folder;
      PL_TRY(st.get(0, id));
      PL_TRY(st.get(1, folder));
      // An id without a row in papers is simply absent from the map. An id repeated across chunks
      // just overwrites its own entry.
      out.insert_or_assign(std::move(id), std::move(folder));
      return {};
    }));
    return out;
  });
}

}  // namespace paperloom_core::db::papers
