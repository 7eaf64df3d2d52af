// The notes tree of the README section, and what a changed path can change.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/json/read.h"
#include "core/pipeline/json_util.h"
#include "core/readme_index/readme_index.h"
#include "core/text/unicode.h"

namespace paperloom_core::json {
// Builds the tree of a notes folder, renders it as nested Markdown list lines, and decides whether
// a changed path could alter that result. The recursive walk in folder_node fills a TreeSnapshot
// as it goes, recording the paths it kept and the folders it treated as closed units. is_relevant
// later compares a changed path with that snapshot and the disk, so its rules must mirror what the
// walk skips and reads. Paper links and order files are parsed through caches keyed by path and
// checked by file stamp.
template <>
struct Record<paperloom_core::readme_index::PaperLinkData> {
  using T = paperloom_core::readme_index::PaperLinkData;
  static constexpr std::string_view name = "PaperLinkData";
  static constexpr auto fields = std::make_tuple(opt_field("paperId", &T::paper_id), field("arxivId", &T::arxiv_id),
                                                 field("doi", &T::doi));
};
}  // namespace paperloom_core::json

namespace paperloom_core::readme_index {

namespace uni = paperloom_core::text::unicode;

namespace {

// A folder at depth 31 still has its subfolders walked; those at depth 32 list their files but
// drop their own subfolders.
constexpr std::size_t kMaxFolderDepth = 31;

struct Ending {
  std::string_view suffix;
  Kind kind;
};
// Suffixes must be lower case, since names are lowered before the comparison. No suffix ends with
// another, so the order of rows does not matter: "a.excalidraw.md" is Markdown only.
constexpr Ending kEndings[] = {{".md", Kind::Markdown},          {".excalidraw", Kind::Excalidraw},
                               {".space", Kind::Space},          {".paperlink", Kind::PaperLink},
                               {".kanban", Kind::Kanban},        {".graph", Kind::Graph}};

// Strips the ending that gave the node its kind, so "Plan.KANBAN" shows as "Plan". Folder-like
// kinds keep the whole name, even one such as "old.md".
std::string display_name(const TreeNode& n) {
  if (n.kind == Kind::Folder || n.kind == Kind::LatexProject || n.kind == Kind::GitRepo) return n.name;
  const std::string lower = uni::ascii_lower(n.name);
  for (const auto& e : kEndings) {
    if (e.kind == n.kind && lower.ends_with(e.suffix)) return n.name.substr(0, n.name.size() - e.suffix.size());
  }
  return n.name;
}

// Only `s` is lowered, so `suffix` must be passed in lower case.
bool has_suffix_ignoring_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && uni::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

// Follows symbolic links, so the stamp is that of the target. Any stat failure, not just a missing
// file, gives nullopt.
std::optional<Stamp> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Stamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  return s;
}

// Only a failure to open the folder is returned as an error; a failure while iterating ends the
// list with the entries read so far. The order is whatever the file system yields.
IoResult<std::vector<DirEntry>> list_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError(ec));
  std::vector<DirEntry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!uni::is_valid(name)) continue;
    std::error_code tec;
    auto st = it->status(tec);  // follows links; a dangling link counts as a file
    bool is_folder = false;
    if (tec) {
      // Status failed: a link whose target can't be reached stays in the list as a file, while
      // anything else is dropped.
      if (!it->is_symlink(tec)) continue;
    } else {
      is_folder = fs::is_directory(st);
    }
    out.push_back({name, is_folder});
  }
  return out;
}

std::optional<Kind> kind_of_file(std::string_view name) {
  const std::string lower = uni::ascii_lower(name);
  for (const auto& e : kEndings) {
    if (lower.ends_with(e.suffix)) return e.kind;
  }
  return std::nullopt;
}

bool is_readme_file_name(std::string_view name) {
  const std::string l = uni::ascii_lower(name);
  return l == "readme.md" || (l.size() >= 14 && l.starts_with("readme.md.tmp."));
}

// Gives nullopt for a file that is missing, unreadable or refused by the parser. The path enters
// `seen` before any of these checks, so failed files are recorded there too.
std::optional<PaperLinkData> ReadmeIndexer::link_data(const fs::path& file, std::set<std::string>& seen) {
  seen.insert(file.native());
  // The stamp is taken before the read. If the file is written in between, the cache holds the
  // older stamp, and the next call sees a different one and reads again.
  auto st = stamp(file);
  if (!st) return std::nullopt;
  if (auto it = link_cache_.find(file.native()); it != link_cache_.end() && it->second.first == st) {
    return it->second.second;
  }
  std::optional<PaperLinkData> data;
  if (auto text = pipeline::json_util::read_file(file)) {
    if (auto r = json::read_text<PaperLinkData>(*text, {json::Duplicates::AllRefused})) data = std::move(*r);
  }
  // Failures are cached as well, so a malformed file is not parsed again until its size or
  // modification time changes.
  link_cache_[file.native()] = {st, data};
  return data;
}

// Accepts a bare array or an object with an "order" array, and skips elements that are not
// strings: {"order": ["b.md", 3, "a.md"]} gives b.md, a.md. Every failure gives an empty list,
// which leaves the default sorting in place.
std::vector<std::string> ReadmeIndexer::order_list(const fs::path& file, std::set<std::string>& seen) {
  seen.insert(file.native());
  auto st = stamp(file);
  if (!st) return {};
  if (auto it = order_cache_.find(file.native()); it != order_cache_.end() && it->second.first == st) {
    return it->second.second;
  }
  std::vector<std::string> names;
  if (auto text = pipeline::json_util::read_file(file)) {
    if (auto v = json::parse_value(*text)) {
      const json::Json* arr = nullptr;
      if (v->is_array()) arr = &*v;
      else if (v->is_object() && v->contains("order") && (*v)["order"].is_array()) arr = &(*v)["order"];
      if (arr) {
        for (const auto& e : *arr) {
          if (e.is_string()) names.push_back(e.get<std::string>());
        }
      }
    }
  }
  order_cache_[file.native()] = {st, names};
  return names;
}

// Recursive, depth first. A folder that can't be listed becomes an empty folder node instead of
// failing the whole tree.
TreeNode ReadmeIndexer::folder_node(const fs::path& folder, const std::string& rel, std::size_t depth,
                                    TreeSnapshot& snap, std::set<std::string>& seen) {
  TreeNode node;
  node.name = uni::sanitize(folder.filename().native());
  node.rel = rel;
  std::vector<DirEntry> entries;
  if (auto l = list_dir(folder)) entries = std::move(*l);
  // Recorded before the marker checks, so closed folders are in `nodes` as well as in
  // `special_folders`.
  snap.nodes.insert(rel);
  auto has_file = [&](std::string_view name) {
    return std::any_of(entries.begin(), entries.end(), [&](const DirEntry& e) { return !e.is_folder && e.name == name; });
  };
  // The repository marker is tested first and wins when both markers are present. Either marker
  // ends the walk here, leaving the node without children; is_relevant relies on both facts.
  if (has_file(".universe-repo.json")) {
    node.kind = Kind::GitRepo;
    snap.special_folders[rel] = node.kind;
    return node;
  }
  if (has_file(".workspace.space")) {
    node.kind = Kind::LatexProject;
    snap.special_folders[rel] = node.kind;
    return node;
  }
  for (const auto& e : entries) {
    if (e.name.starts_with(".")) continue;
    const std::string child_rel = rel + "/" + e.name;
    if (e.is_folder) {
      if (e.name == "_assets" || depth > kMaxFolderDepth) continue;
      node.children.push_back(folder_node(folder / e.name, child_rel, depth + 1, snap, seen));
      continue;
    }
    auto kind = kind_of_file(e.name);
    if (!kind) continue;
    TreeNode leaf;
    leaf.name = e.name;
    leaf.rel = child_rel;
    leaf.kind = *kind;
    if (*kind == Kind::PaperLink) {
      if (auto d = link_data(folder / e.name, seen)) {
        leaf.has_link_data = true;
        leaf.paper_id = d->paper_id;
        leaf.arxiv_id = d->arxiv_id;
        leaf.doi = d->doi;
      }
    }
    snap.nodes.insert(child_rel);
    node.children.push_back(std::move(leaf));
  }
  // Only plain folders come first; LaTeX projects and repositories are sorted by name among the
  // files.
  std::stable_sort(node.children.begin(), node.children.end(), [](const TreeNode& a, const TreeNode& b) {
    const bool fa = a.kind == Kind::Folder, fb = b.kind == Kind::Folder;
    if (fa != fb) return fa;
    return collate(a.name, b.name) < 0;
  });
  if (has_file(".universe-order.json")) {
    const auto order = order_list(folder / ".universe-order.json", seen);
    auto position = [&](const std::string& name) -> std::size_t {
      auto it = std::find(order.begin(), order.end(), name);
      return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
    };
    // Must be stable and run after the first sort: unlisted names all share position order.size()
    // and so keep their earlier order behind the listed ones. With order [b.md], the children sub,
    // a.md, b.md become b.md, sub, a.md.
    std::stable_sort(node.children.begin(), node.children.end(),
                     [&](const TreeNode& a, const TreeNode& b) { return position(a.name) < position(b.name); });
  }
  node.kind = Kind::Folder;
  return node;
}

void render_tree(const std::vector<TreeNode>& nodes, std::size_t depth, const std::map<std::string, PaperBrief>& papers,
                 std::vector<std::string>& out) {
  // Lookups of the pass: the first folder for each arXiv id and lower-case DOI.
  std::map<std::string, std::string> by_arxiv, by_doi;
  // The map iterates by folder name and try_emplace keeps the first entry, so of two papers with
  // the same identifier the smaller folder name wins.
  for (const auto& [folder, b] : papers) {
    if (b.arxiv_id) by_arxiv.try_emplace(*b.arxiv_id, folder);
    if (b.doi) by_doi.try_emplace(uni::to_lower(*b.doi), folder);
  }
  struct Walker {
    const std::map<std::string, PaperBrief>& papers;
    const std::map<std::string, std::string>& by_arxiv;
    const std::map<std::string, std::string>& by_doi;
    std::vector<std::string>& out;
    // Tries the paper id, then the arXiv id, then the DOI. A paper id that names no present paper
    // falls through to the next identifier. Only DOIs are compared without regard to case.
    std::optional<std::string> resolve(const TreeNode& n) const {
      if (!n.has_link_data) return std::nullopt;
      if (n.paper_id && papers.count(*n.paper_id)) return *n.paper_id;
      if (n.arxiv_id) {
        if (auto it = by_arxiv.find(*n.arxiv_id); it != by_arxiv.end()) return it->second;
      }
      if (n.doi) {
        if (auto it = by_doi.find(uni::to_lower(*n.doi)); it != by_doi.end()) return it->second;
      }
      return std::nullopt;
    }
    void walk(const std::vector<TreeNode>& nodes, std::size_t depth) const {
      for (const auto& n : nodes) {
        std::string icon, target, suffix;
        const std::string rel = url_path(n.rel);
        switch (n.kind) {
          case Kind::Folder: icon = "\U0001F4C1"; target = rel + "/"; break;
          case Kind::Markdown: icon = "\U0001F4DD"; target = rel; break;
          case Kind::Excalidraw: icon = "\U0001F3A8"; target = rel; break;
          case Kind::Space: icon = "\U0001FA9F"; target = rel; break;
          case Kind::PaperLink:
            icon = "\U0001F4C4";
            // A resolved link points to the paper's folder; an unresolved one points to the link
            // file itself and says so in the suffix.
            if (auto folder = resolve(n)) {
              target = url_path(*folder) + "/";
            } else {
              target = rel;
              suffix = " \u00b7 paper not in this universe";
            }
            break;
          case Kind::Kanban: icon = "\U0001F4CB"; target = rel; break;
          case Kind::Graph: icon = "\U0001F578\uFE0F"; target = rel; break;
          case Kind::LatexProject: icon = "\U0001F4D0"; target = rel + "/"; suffix = " \u00b7 LaTeX project"; break;
          case Kind::GitRepo: icon = "\U0001F4E6"; target = rel + "/"; suffix = " \u00b7 git repository"; break;
        }
        // Two spaces for each level nest the item under its parent's "- " bullet.
        std::string line(2 * depth, ' ');
        line += "- " + icon + " [" + md_text(display_name(n)) + "](" + target + ")" + suffix + "\n";
        out.push_back(std::move(line));
        walk(n.children, depth + 1);
      }
    }
  };
  Walker{papers, by_arxiv, by_doi, out}.walk(nodes, depth);
}

// True means that the tree or paper data may differ from the snapshot. The disk is queried as it
// is now, so the answer depends on the state at the time of the call, not on the kind of event.
bool TreeSnapshot::is_relevant(const fs::path& root, const fs::path& changed) const {
  std::vector<std::string> comps;
  {
    auto ri = root.begin(), ci = changed.begin();
    for (; ri != root.end(); ++ri) {
      // A trailing slash yields an empty last component, which would otherwise be compared with a
      // real name.
      if (ri->empty()) continue;
      if (ci == changed.end() || *ri != *ci) return true;  // not under the root
      ++ci;
    }
    for (; ci != changed.end(); ++ci) {
      if (ci->empty()) continue;
      if (!uni::is_valid(ci->native())) return true;
      comps.push_back(ci->native());
    }
  }
  if (comps.empty()) return false;
  const std::string& last = comps.back();
  std::error_code ec;
  if (comps[0] == "notes") {
    std::string prefix;
    // Looks for the outermost closed folder above the path. With notes/proj closed,
    // notes/proj/fig/a.md is ignored, and of its direct entries only the markers can matter.
    for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
      prefix += (k ? "/" : "") + comps[k];
      auto it = special_folders.find(prefix);
      if (it == special_folders.end()) continue;
      if (k + 2 != comps.size()) return false;  // not the direct parent
      // Relevant when the marker's presence disagrees with the recorded kind: it vanished from a
      // repository, or appeared in a LaTeX project, where it takes precedence.
      if (last == ".universe-repo.json") return fs::exists(changed, ec) != (it->second == Kind::GitRepo);
      if (last == ".workspace.space" && it->second == Kind::LatexProject) return !fs::exists(changed, ec);
      return false;
    }
    for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
      if (comps[k].starts_with(".") || comps[k] == "_assets") return false;
    }
    // No closed folder lies above, so a marker matters only if it now exists; removing one changes
    // nothing recorded.
    if (last == ".workspace.space" || last == ".universe-repo.json") return fs::exists(changed, ec);
    if (last == ".universe-order.json") return true;
    if (last == "_assets" || last.starts_with(".")) return false;
    std::string rel;
    for (std::size_t k = 0; k < comps.size(); ++k) rel += (k ? "/" : "") + comps[k];
    const bool known = nodes.count(rel) > 0;
    auto st = fs::status(changed, ec);
    // A path that is gone or can't be examined matters only if the tree showed it.
    if (ec || !fs::exists(st)) return known;
    if (fs::is_directory(st)) return !known;
    // Only paper links contribute their content to the tree; for other known files an edit leaves
    // name and kind as they were.
    if (known) return kind_of_file(last) == Kind::PaperLink;
    return kind_of_file(last).has_value();
  }
  if (comps.size() == 1) {
    if (last.starts_with(".")) return false;
    // A top-level entry matters when having a metadata.yaml disagrees with being a recorded paper
    // folder, so both gaining and losing it count.
    return fs::is_regular_file(changed / "metadata.yaml", ec) != (paper_folders.count(last) > 0);
  }
  if (comps.size() == 2) {
    auto it = paper_folders.find(comps[0]);
    if (it == paper_folders.end()) return last == "metadata.yaml";
    if (last == "metadata.yaml" || last == "attachments.json") return true;
    // The stored flag is compared with the presence of notes.md, so editing its text is not
    // relevant, but creating or deleting it is.
    if (last == "notes.md") return fs::is_regular_file(changed, ec) != it->second;
    return has_suffix_ignoring_case(last, ".pdf");
  }
  return false;
}

}  // namespace paperloom_core::readme_index
