#include "core/db/cocitation.h"

#include <algorithm>

#include "core/db/sqlite.h"

namespace paperloom_core::db::papers {

namespace {
std::string id_placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}
}  // namespace

Result<std::vector<AggRow>> cocited_outside_works(const IndexConnection& conn, std::vector<std::string> seed_ids) {
  if (seed_ids.empty()) return std::vector<AggRow>{};
  return conn.call([ids = std::move(seed_ids)](Db& db) -> Result<std::vector<AggRow>> {
    std::unordered_map<std::string, AggRow> by_canon;
    for (std::size_t at = 0; at < ids.size(); at += kIdChunk) {
      const std::size_t n = std::min(kIdChunk, ids.size() - at);
      auto st = db.prepare("SELECT dst_canon, dst_kind, dst_label, dst_year, src_paper_id FROM connections "
                           "WHERE src_paper_id IN (" + id_placeholders(n) + ") AND dst_paper_id IS NULL");
      if (!st) return std::unexpected(std::move(st.error()));
      std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                     ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (auto b = st->bind_texts(chunk); !b) return std::unexpected(std::move(b.error()));
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto canon = st->text(0);
        if (!canon) return std::unexpected(std::move(canon.error()));
        auto kind = st->text(1);
        if (!kind) return std::unexpected(std::move(kind.error()));
        auto label = st->opt_text(2);
        if (!label) return std::unexpected(std::move(label.error()));
        auto year = st->opt_i32(3);
        if (!year) return std::unexpected(std::move(year.error()));
        auto src = st->text(4);
        if (!src) return std::unexpected(std::move(src.error()));
        auto [it, fresh] = by_canon.try_emplace(*canon);
        AggRow& r = it->second;
        if (fresh) {
          r.canon = *canon;
          r.kind = std::move(*kind);
        }
        if (!r.label && *label) r.label = std::move(*label);
        if (!r.year && *year) r.year = *year;
        r.citing.insert(std::move(*src));
      }
    }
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
    for (std::size_t at = 0; at < ids.size(); at += kIdChunk) {
      const std::size_t n = std::min(kIdChunk, ids.size() - at);
      auto st = db.prepare("SELECT id, folder_path FROM papers WHERE id IN (" + id_placeholders(n) + ")");
      if (!st) return std::unexpected(std::move(st.error()));
      std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                     ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (auto b = st->bind_texts(chunk); !b) return std::unexpected(std::move(b.error()));
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto id = st->text(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto folder = st->text(1);
        if (!folder) return std::unexpected(std::move(folder.error()));
        out.insert_or_assign(std::move(*id), std::move(*folder));
      }
    }
    return out;
  });
}

}  // namespace paperloom_core::db::papers
