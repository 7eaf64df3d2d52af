#include "core/fetch/dedup.h"

#include <set>
#include <system_error>

#include "core/db/index.h"
#include "core/fetch/metadata_writer.h"
#include "core/fs/read.h"
#include "core/text/utf8.h"
#include "core/text/title_key.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::dedup {

namespace fs = std::filesystem;

namespace {

std::string_view column_of(ExternalIdKind kind) {
  switch (kind) {
    case ExternalIdKind::ArxivId:
      return "arxiv_id";
    case ExternalIdKind::OpenReviewId:
      return "openreview_id";
    case ExternalIdKind::Doi:
      return "doi";
  }
  return "doi";
}

std::optional<db::IndexConnection> open_index(const fs::path& folder) {
  auto root = library_root_of(folder);
  if (!root) return std::nullopt;
  auto conn = db::open(*root);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

}  // namespace

std::optional<fs::path> library_root_of(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  for (;;) {
    std::error_code e1, e2;
    if (fs::is_directory(p / ".paperloom", e1) || fs::is_regular_file(p / "paperloom.json", e2)) return p;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

std::optional<Found> find_paper_by_external_id(const fs::path& library_folder, ExternalIdKind kind, std::string_view value) {
  auto conn = open_index(library_folder);
  if (!conn) return std::nullopt;
  // The column name comes from the fixed table above, never from the caller's text.
  std::string sql = "SELECT id, folder_path FROM papers WHERE " + std::string(column_of(kind)) + " = ? LIMIT 1";
  std::string v(value);
  auto r = conn->call([&](db::Db& d) -> Result<std::optional<Found>> {
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, v); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Found>{};
    auto id = st->text(0);
    auto folder = st->text(1);
    if (!id || !folder) return fail(id ? folder.error() : id.error());
    return std::optional<Found>(Found{*id, *folder});
  });
  return r ? *r : std::nullopt;
}

std::optional<Found> find_paper_by_title_author(const fs::path& library_folder, std::string_view title,
                                                std::optional<std::string_view> first_author) {
  auto trimmed = text::unicode::trim(title);
  if (trimmed.empty() || trimmed == "Untitled" || trimmed.starts_with("Untitled (doi:")) return std::nullopt;
  std::string key = text::title_compare_key(title);
  if (text::unicode::char_count(key) < 12) return std::nullopt;
  std::optional<std::string> want_author;
  if (first_author) {
    std::string s = text::surname_key(*first_author);
    if (!s.empty()) want_author = std::move(s);
  }
  auto conn = open_index(library_folder);
  if (!conn) return std::nullopt;
  auto r = conn->call([&](db::Db& d) -> Result<std::optional<Found>> {
    auto papers = d.prepare("SELECT id, folder_path, title FROM papers WHERE title IS NOT NULL");
    if (!papers) return fail(papers.error());
    auto authors = d.prepare("SELECT name FROM authors WHERE paper_id = ? ORDER BY position ASC LIMIT 1");
    if (!authors) return fail(authors.error());
    for (;;) {
      auto row = papers->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<Found>{};
      auto t = papers->text(2);
      if (!t) return fail(t.error());
      if (text::title_compare_key(*t) != key) continue;
      auto id = papers->text(0);
      auto folder = papers->text(1);
      if (!id || !folder) return fail(id ? folder.error() : id.error());
      authors->reset();
      if (auto b = authors->bind(1, *id); !b) return fail(b.error());
      auto arow = authors->step();
      if (!arow) return fail(arow.error());
      bool match = !*arow || !want_author;
      if (!match) {
        auto name = authors->text(0);
        if (!name) return fail(name.error());
        match = text::surname_key(*name) == *want_author;
      }
      if (match) return std::optional<Found>(Found{*id, *folder});
    }
  });
  return r ? *r : std::nullopt;
}

std::optional<Found> find_paper_by_source_file(const fs::path& library_folder, std::string_view file_url) {
  if (file_url.empty()) return std::nullopt;
  std::vector<Found> candidates;
  if (auto conn = open_index(library_folder)) {
    auto rows = conn->call([](db::Db& d) -> Result<std::vector<Found>> {
      auto st = d.prepare("SELECT id, folder_path FROM papers");
      if (!st) return fail(st.error());
      std::vector<Found> out;
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto id = st->text(0);
        auto folder = st->text(1);
        if (id && folder) out.emplace_back(*id, *folder);
      }
    });
    if (rows) candidates = std::move(*rows);
  }
  std::error_code ec;
  for (fs::directory_iterator it(library_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && !it->path().filename().native().starts_with(".")) {
      candidates.emplace_back("", it->path().native());
    }
  }
  std::set<std::string> seen;
  for (const auto& [id, folder] : candidates) {
    if (!seen.insert(folder).second) continue;
    auto bytes = files::read_sidecar(fs::path(folder) / "metadata.yaml");
    // Most folders are told apart without parsing their metadata.
    if (!bytes || bytes->find(file_url.substr(std::string_view("file://").size())) == std::string::npos) continue;
    if (!text::is_valid_utf8(*bytes)) continue;
    auto meta = metadata_writer::try_parse(*bytes);
    if (meta && meta->url == file_url) return Found{id.empty() ? meta->id.value_or("") : id, folder};
  }
  return std::nullopt;
}

}  // namespace paperloom_core::fetch::dedup
