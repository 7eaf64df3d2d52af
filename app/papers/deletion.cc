#include "app/papers/deletion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/db/index.h"
#include "core/log.h"
#include "core/pipeline/links_yaml.h"
#include "core/text/utf8.h"

namespace paperloom_lib::papers {

namespace {

namespace db = paperloom_core::db;
namespace stdfs = std::filesystem;
using paperloom_core::Error;
constexpr std::string_view kTarget = "paperloom_lib::commands::paper";

// Only a failed lstat that says "no such entry" counts: a folder we cannot
// look at may still be there.
bool surely_absent(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

paperloom_core::Result<db::papers::DeletePreview> delete_paper(const std::string& root_path,
                                                               const std::string& paper_id, const Trasher& trash) {
  auto conn_r = db::open(root_path);
  if (!conn_r) return std::unexpected(Error::msg(conn_r.error().display()));
  auto& conn = *conn_r;
  auto preview = db::papers::delete_preview(conn, paper_id);
  if (!preview) return std::unexpected(Error::msg(preview.error().display()));
  auto inbound = db::papers::inbound_link_folders(conn, paper_id);
  if (!inbound) return std::unexpected(Error::msg(inbound.error().display()));

  if (preview->folder_path) {
    stdfs::path folder(*preview->folder_path);
    if (folder.is_relative()) folder = stdfs::path(root_path) / folder;
    if (!surely_absent(folder)) {
      // The index row is what names the folder; a row pointing elsewhere (a
      // damaged or hand-edited index) must not send another folder to the trash.
      if (auto refusal = refuse_paper_folder(root_path, folder)) return std::unexpected(Error::msg(*refusal));
      if (auto t = trash(folder); !t && !surely_absent(folder)) {
        return std::unexpected(Error::msg("Failed to trash " + *preview->folder_path + ": " + t.error().display()));
      }
    }
  }

  // The folder is gone now, so the row must go too: one more try after a
  // failure (a busy database), and a failure that remains is reported, never
  // answered as success.
  auto removed = db::papers::delete_(conn, paper_id);
  if (!removed) removed = db::papers::delete_(conn, paper_id);
  if (!removed) {
    const std::string text = removed.error().display();
    if (preview->folder_path) {
      return std::unexpected(Error::msg(text + " (the folder " + *preview->folder_path +
                                        " is in the trash; the paper leaves the index at its next reconciliation)"));
    }
    return std::unexpected(Error::msg(text));
  }

  for (const auto& [source_id, folder_path] : *inbound) {
    auto r = paperloom_core::pipeline::links_yaml::remove_link_from_yaml(folder_path, paper_id);
    if (!r) {
      paperloom_core::log::warn(kTarget, "paper_delete: failed to rewrite inbound links.yaml",
                                {{"source_id", source_id}, {"folder_path", folder_path}, {"error", r.error().display()}});
    }
  }
  return std::move(*preview);
}

std::optional<std::string> refuse_paper_folder(const stdfs::path& root, const stdfs::path& folder) {
  const std::string refusal = "Refusing to delete " + paperloom_core::text::to_valid_utf8(folder.native()) +
                              ": it is not a paper folder of the library " +
                              paperloom_core::text::to_valid_utf8(root.native());
  std::error_code ec;
  const stdfs::path canon_root = stdfs::canonical(root, ec);
  if (ec) return refusal;
  const stdfs::path name = folder.lexically_normal().filename();
  if (name.empty() || name == "." || name == ".." || name.native().starts_with('.')) return refusal;
  // The folder's own last component is not followed: a link there is trashed as a link.
  // Papers may sit in subfolders of the library (imports choose one), but never
  // in a hidden folder such as `.paperloom` or `.git`.
  const stdfs::path canon_parent = stdfs::canonical(folder.lexically_normal().parent_path(), ec);
  if (ec) return refusal;
  const auto [r, p] = std::mismatch(canon_root.begin(), canon_root.end(), canon_parent.begin(), canon_parent.end());
  if (r != canon_root.end()) return refusal;
  for (auto it = p; it != canon_parent.end(); ++it) {
    if (it->native().starts_with('.')) return refusal;
  }
  return std::nullopt;
}

}  // namespace paperloom_lib::papers
