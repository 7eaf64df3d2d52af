// Namespace paperloom_lib::commands::org_share_receive, the path its callers name; it lives in app/share/.
// Receiving an organisation share into what the library already holds: the
// shared notes, highlights, tags and artefacts of a paper merged into an
// existing paper, and a shared note placed into a chosen folder. Both read only
// from a staging folder (see org_share.h) and write only inside the library;
// nothing already there is overwritten, and every rewritten file is replaced
// whole.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/share/org_share_receive.h"

#include "app/share/org_share.h"
#include "core/fs/os_error.h"
#include "core/fs/scope.h"
#include "core/fs/read.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/autotag.h"
#include "core/text/utf8.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::org_share_receive {

namespace fs = std::filesystem;
using org_share::check_staging;
using paperloom_core::Error;
using paperloom_core::Status;

namespace {

using Ordered = nlohmann::ordered_json;

Error sys_error(const std::string& what, int err) {
  return Error::msg(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

bool lstat_is(const fs::path& p, mode_t kind) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}
bool is_plain_folder(const fs::path& p) { return lstat_is(p, S_IFDIR); }
bool is_plain_file(const fs::path& p) { return lstat_is(p, S_IFREG); }
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// A file of the staging folder or of the library, read whole when it is a plain
// file; nothing when it is absent (or not a plain file: a link is never followed
// out of a share).
Result<std::optional<std::string>> read_if_there(const fs::path& p) {
  if (!is_plain_file(p)) return std::optional<std::string>{};
  auto bytes = paperloom_core::files::read_all(p);
  if (!bytes) return std::unexpected(Error::msg(p.string() + ": " + paperloom_core::files::os_error_text(bytes.error())));
  return std::optional<std::string>(std::move(*bytes));
}

Status write_whole(const fs::path& p, std::string_view bytes) {
  if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(p, bytes); !w) {
    return std::unexpected(Error::msg(p.string() + ": " + paperloom_core::files::os_error_text(w.error())));
  }
  return {};
}

// A rename that never replaces what is there.
int move_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// `path` as a folder of the library at `root`: links resolved, inside it, and
// not in its data folder or a repository's.
Result<fs::path> library_folder(const std::string& root, const std::string& path, bool allow_root) {
  auto refuse = [&] { return std::unexpected(Error::invalid("not a folder of this library: " + path)); };
  if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/') return refuse();
  if (!is_plain_folder(fs::path(root) / ".paperloom")) return std::unexpected(Error::invalid("not a library: " + root));
  if (auto g = paperloom_core::files::guard_library_root(root); !g) return std::unexpected(g.error());
  std::error_code ec;
  const fs::path root_real = fs::canonical(root, ec);
  if (ec) return refuse();
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_directory(real, ec)) return refuse();
  const auto [end, rest] = std::mismatch(root_real.begin(), root_real.end(), real.begin(), real.end());
  if (end != root_real.end()) return refuse();
  if (rest == real.end() && !allow_root) return refuse();
  for (auto it = rest; it != real.end(); ++it) {
    if (*it == ".paperloom" || *it == ".git") return refuse();
  }
  return real;
}

// "stem (2).ext", "stem (3).ext", … : the first name for which `free` holds.
template <class Free>
std::string free_name(const std::string& stem, const std::string& ext, Free free) {
  if (free(stem + ext, stem)) return stem + ext;
  for (int n = 2;; ++n) {
    const std::string s = stem + " (" + std::to_string(n) + ")";
    if (free(s + ext, s)) return s + ext;
  }
}

std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// One line of text for a heading or a file name: controls become blanks, runs
// of blanks one blank, and the ends are trimmed.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : paperloom_core::text::to_valid_utf8(s)) {
    const auto u = static_cast<unsigned char>(c);
    const bool blank = u < 0x20 || u == 0x7f || c == ' ';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// ---- merge into a paper ----


// The annotations file as an object; a file that is not one is refused so that
// it is never replaced by less than it held.
Result<Ordered> annotations_object(const std::optional<std::string>& text, const std::string& what) {
  if (!text) return Ordered{{"highlights", Ordered::array()}, {"freeText", Ordered::array()}};
  Ordered v = paperloom_core::json::parse_outside_or_discarded<Ordered>(*text);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(Error::msg(what + " is not a JSON object, so nothing was merged"));
  return v;
}

std::uint64_t add_new_ids(Ordered& into, const Ordered& from, const char* key) {
  if (!from.contains(key) || !from[key].is_array()) return 0;
  if (!into.contains(key) || !into[key].is_array()) into[key] = Ordered::array();
  Ordered& list = into[key];
  std::set<std::string> ids;
  for (const auto& e : list) {
    if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.insert(e["id"].get<std::string>());
  }
  std::uint64_t added = 0;
  for (const auto& e : from[key]) {
    // A record without an id cannot be told apart from one already here.
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
    if (!ids.insert(e["id"].get<std::string>()).second) continue;
    list.push_back(e);
    ++added;
  }
  return added;
}

Result<std::vector<std::string>> tags_of(const std::optional<std::string>& text, const std::string& what) {
  if (!text) return std::vector<std::string>{};
  auto tags = paperloom_core::pipeline::autotag::parse_tags_yaml(*text);
  if (!tags) return std::unexpected(Error::msg(what + " is not a tag list, so nothing was merged"));
  return *tags;
}

// The plain files below `dir`, as paths relative to it; links are skipped.
Result<std::vector<fs::path>> plain_files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!is_plain_folder(dir)) return out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), dir, ec));
  }
  if (ec) return std::unexpected(sys_error(dir.string(), ec.value()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<MergeReply> merge_paper(const MergeArgs& a) {
  if (auto ok = check_staging(a.root, a.staging_dir); !ok) return std::unexpected(ok.error());
  const fs::path staging(a.staging_dir);
  if (!is_plain_folder(staging)) return std::unexpected(Error::invalid("not a share staging folder"));
  auto paper = library_folder(a.root, a.paper_folder, false);
  if (!paper) return std::unexpected(paper.error());
  if (!is_plain_file(*paper / "metadata.yaml")) {
    return std::unexpected(Error::invalid("not a paper folder of this library: " + a.paper_folder));
  }

  // Everything is read and checked before anything is written, so a merge that
  // fails leaves the paper as it was.
  PL_ASSIGN_OR_RETURN(auto shared_notes, read_if_there(staging / "notes.md"));
  PL_ASSIGN_OR_RETURN(auto own_notes, read_if_there(*paper / "notes.md"));
  PL_ASSIGN_OR_RETURN(auto shared_ann_text, read_if_there(staging / "annotations.json"));
  PL_ASSIGN_OR_RETURN(auto own_ann_text, read_if_there(*paper / "annotations.json"));
  PL_ASSIGN_OR_RETURN(auto shared_tags_text, read_if_there(staging / "tags.yaml"));
  PL_ASSIGN_OR_RETURN(auto own_tags_text, read_if_there(*paper / "tags.yaml"));
  std::optional<Ordered> shared_ann, own_ann;
  if (shared_ann_text) {
    PL_ASSIGN_OR_RETURN(shared_ann, annotations_object(shared_ann_text, "the shared annotations.json"));
    PL_ASSIGN_OR_RETURN(own_ann, annotations_object(own_ann_text, "the paper's annotations.json"));
  }
  PL_ASSIGN_OR_RETURN(auto shared_tags, tags_of(shared_tags_text, "the shared tags.yaml"));
  std::vector<std::string> own_tags;
  if (!shared_tags.empty()) {
    PL_ASSIGN_OR_RETURN(own_tags, tags_of(own_tags_text, "the paper's tags.yaml"));
  }
  PL_ASSIGN_OR_RETURN(auto artefacts, plain_files_below(staging / "artefacts"));
  const fs::path own_artefacts = *paper / "artefacts";
  if (!artefacts.empty() && taken(own_artefacts) && !is_plain_folder(own_artefacts)) {
    return std::unexpected(Error::msg(own_artefacts.string() + " is not a folder, so nothing was merged"));
  }
  for (const auto& rel : artefacts) {
    fs::path dir = own_artefacts;
    for (const auto& part : rel.parent_path()) {
      dir /= part;
      if (taken(dir) && !is_plain_folder(dir)) {
        return std::unexpected(Error::msg(dir.string() + " is not a folder, so nothing was merged"));
      }
    }
  }

  MergeReply reply;
  const std::string text = shared_notes ? trim_end(paperloom_core::text::to_valid_utf8(*shared_notes)) : std::string();
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    std::string who = one_line(a.from.value_or(""));
    if (who.empty()) who = "a colleague";
    const std::string section = "## Notes from " + who + "\n\n" + text + "\n";
    std::string notes = own_notes.value_or("");
    // The same notes merged twice are added once.
    if (notes.find(section) == std::string::npos) {
      if (!notes.empty()) {
        if (notes.back() != '\n') notes.push_back('\n');
        notes.push_back('\n');
      }
      notes += section;
      PL_TRY(write_whole(*paper / "notes.md", notes));
      reply.notes_added = true;
    }
  }
  if (shared_ann) {
    reply.highlights_added = add_new_ids(*own_ann, *shared_ann, "highlights") + add_new_ids(*own_ann, *shared_ann, "freeText");
    if (reply.highlights_added > 0) {
      PL_TRY(write_whole(*paper / "annotations.json", own_ann->dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n"));
    }
  }
  if (!shared_tags.empty()) {
    std::vector<std::string> joined = own_tags;
    for (const auto& t : shared_tags) {
      if (std::find(joined.begin(), joined.end(), t) == joined.end()) joined.push_back(t);
    }
    reply.tags_added = joined.size() - own_tags.size();
    if (reply.tags_added > 0) PL_TRY(write_whole(*paper / "tags.yaml", paperloom_core::pipeline::autotag::build_tags_yaml(joined)));
  }
  for (const auto& rel : artefacts) {
    const fs::path from = staging / "artefacts" / rel;
    // Folders are made one by one, and one that is there must be a real folder:
    // a link among the paper's artefacts would carry the file out.
    fs::path dir = *paper;
    for (const auto& part : fs::path("artefacts") / rel.parent_path()) {
      if (part.empty()) continue;
      dir /= part;
      if (is_plain_folder(dir)) continue;
      if (taken(dir)) return std::unexpected(Error::invalid("unsafe path in share: artefacts/" + rel.string()));
      if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(sys_error(dir.string(), errno));
      if (!is_plain_folder(dir)) return std::unexpected(Error::invalid("unsafe path in share: artefacts/" + rel.string()));
    }
    PL_ASSIGN_OR_RETURN(auto incoming, read_if_there(from));
    const auto [stem, ext] = split_ext(rel.filename().string());
    bool same = false;
    const std::string name = free_name(stem, ext, [&](const std::string& n, const std::string&) {
      const fs::path p = dir / n;
      if (!taken(p)) return true;
      // The file is already here as it was shared: nothing to add.
      if (auto held = read_if_there(p); held && *held && incoming && **held == *incoming) same = true;
      return same;
    });
    if (same) continue;
    const fs::path to = dir / name;
    if (const int err = move_no_replace(from, to); err != 0) return std::unexpected(sys_error(to.string(), err));
    reply.artefacts.push_back(paperloom_core::text::to_valid_utf8((fs::path("artefacts") / rel.parent_path() / name).lexically_normal().string()));
  }
  return reply;
}

// ---- a note into a folder ----


namespace {

bool is_note_name(const std::string& name) {
  std::string l = name;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return l.ends_with(".md") || l.ends_with(".markdown") || l.ends_with(".excalidraw");
}

// A title as a file name: one line, no separators, no leading dot, at most
// 120 bytes (cut on a character boundary).
std::string file_stem_of(std::string_view title) {
  std::string s = one_line(title);
  std::replace(s.begin(), s.end(), '/', ' ');
  std::replace(s.begin(), s.end(), '\\', ' ');
  s = one_line(s);
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.erase(s.begin());
  if (s.size() > 120) {
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = one_line(s.substr(0, cut));
  }
  return s.empty() ? "Shared note" : s;
}

// The link text of a folder as a note writes it: as it is, and with its blanks
// as "%20".
std::vector<std::string> link_forms(const std::string& prefix) {
  std::string encoded;
  for (char c : prefix) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  if (encoded == prefix) return {prefix};
  return {prefix, encoded};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Result<NoteReply> install_note(const NoteArgs& a) {
  if (auto ok = check_staging(a.root, a.staging_dir); !ok) return std::unexpected(ok.error());
  const fs::path staging(a.staging_dir);
  if (!is_plain_folder(staging)) return std::unexpected(Error::invalid("not a share staging folder"));
  auto folder = library_folder(a.root, a.folder, true);
  if (!folder) return std::unexpected(folder.error());

  std::vector<std::string> notes;
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_note_name(name) && is_plain_file(it->path())) notes.push_back(name);
  }
  if (ec) return std::unexpected(sys_error(staging.string(), ec.value()));
  if (notes.empty()) return std::unexpected(Error::msg("the shared note has no note file"));
  if (notes.size() > 1) return std::unexpected(Error::msg("the share holds more than one note file"));
  const std::string shared_name = notes.front();
  const auto [shared_stem, shared_ext] = split_ext(shared_name);
  // A paper's notes travel as "notes.md"; here they become a note named by the share.
  const bool renamed = shared_name == "notes.md";
  const std::string stem = renamed ? file_stem_of(a.title.value_or("")) : shared_stem;
  const std::string ext = renamed ? ".md" : shared_ext;
  const fs::path shared_assets = staging / "_assets" / shared_stem;
  const bool has_assets = is_plain_folder(shared_assets);
  const fs::path assets_root = *folder / "_assets";
  if (has_assets && taken(assets_root) && !is_plain_folder(assets_root)) {
    return std::unexpected(Error::msg(assets_root.string() + " is not a folder"));
  }
  std::string new_stem;
  const std::string name = free_name(stem, ext, [&](const std::string& n, const std::string& s) {
    new_stem = s;
    return !taken(*folder / n) && (!has_assets || !taken(assets_root / s));
  });
  const fs::path note_path = *folder / name;

  NoteReply reply;
  if (new_stem != shared_stem && has_assets && is_note_name(name) && !name.ends_with(".excalidraw")) {
    PL_ASSIGN_OR_RETURN(auto text, read_if_there(staging / shared_name));
    std::string out = text.value_or("");
    const auto olds = link_forms("_assets/" + shared_stem + "/");
    const auto news = link_forms("_assets/" + new_stem + "/");
    for (std::size_t i = 0; i < olds.size(); ++i) out = replace_all(out, olds[i], news[std::min(i, news.size() - 1)]);
    if (out != text.value_or("")) PL_TRY(write_whole(staging / shared_name, out));
  }
  // The pictures first, so that the note never appears without them.
  fs::path placed_assets;
  if (has_assets) {
    fs::create_directories(assets_root, ec);
    if (ec) return std::unexpected(sys_error(assets_root.string(), ec.value()));
    placed_assets = assets_root / new_stem;
    if (const int err = move_no_replace(shared_assets, placed_assets); err != 0) {
      return std::unexpected(sys_error(placed_assets.string(), err));
    }
    PL_ASSIGN_OR_RETURN(auto files, plain_files_below(placed_assets));
    reply.assets = files.size();
  }
  if (const int err = move_no_replace(staging / shared_name, note_path); err != 0) {
    if (!placed_assets.empty()) move_no_replace(placed_assets, shared_assets);
    return std::unexpected(sys_error(note_path.string(), err));
  }
  reply.note_path = paperloom_core::text::to_valid_utf8(note_path.string());
  return reply;
}

}  // namespace paperloom_lib::commands::org_share_receive
