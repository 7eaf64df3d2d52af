// One export run: the export folder is checked and indexed, then each paper's
// note is created or merged in turn, and every paper's outcome reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/json/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/obsidian_export/obsidian_export.h"
#include "core/text/unicode.h"
#include "core/yaml/load.h"

namespace paperloom_core::json {
// Tells the JSON reader which keys fill which members; `read_papers` relies on it. The keys are
// part of the input format, so renaming a member must leave these strings alone.
template <>
struct Record<paperloom_core::obsidian_export::ObsidianExportPaper> {
  using T = paperloom_core::obsidian_export::ObsidianExportPaper;
  static constexpr std::string_view name = "ObsidianExportPaper";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("citekey", &T::citekey));
};
}  // namespace paperloom_core::json

namespace paperloom_core::obsidian_export {

namespace uni = paperloom_core::text::unicode;
namespace mw = paperloom_core::fetch::metadata_writer;
using pipeline::json_util::read_file;

namespace {

constexpr std::string_view kTarget = "paperloom_core::obsidian_export";

namespace export_lock {
// The mutex is allocated once and never deleted, so it stays valid while other static objects are
// destroyed at process exit. `export_papers_into` holds it for its whole run.
std::mutex& LOCK() {
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace export_lock

// Double quotes around, backslash escapes inside.
std::string quote_escaped(std::string_view s) {
  // For example, the text a"b comes out as "a\"b", and a line feed as the two characters \n, so it
  // cannot split the error message it is quoted in.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// File names on disk may hold any bytes, while summaries, links and log lines need valid text. The
// result is for display and must not be used to open the file again.
std::string text_of(const fs::path& p) { return uni::sanitize(p.native()); }

// Tags are optional: a missing, refused or oddly shaped file gives an empty list, and the export
// of the paper goes on. Accepted are a map with a "tags" list or a bare list at the top level.
std::vector<std::string> read_tags(const fs::path& folder) {
  auto text = read_file(folder / "tags.yaml");
  if (!text) return {};
  try {
    auto loaded = yaml::load(*text, text_of(folder / "tags.yaml"));
    if (!loaded) {
      log::warn(kTarget, "tags.yaml refused; the note lists no tags", {{"error", loaded.error().display()}});
      return {};
    }
    const YAML::Node& n = *loaded;
    YAML::Node seq;
    if (n.IsMap() && n["tags"] && n["tags"].IsSequence()) seq = n["tags"];
    else if (n.IsSequence()) seq = n;
    else return {};
    std::vector<std::string> out;
    for (const auto& item : seq) {
      // Nested lists and maps are passed over, so [ml, [x]] gives just "ml".
      if (item.IsScalar()) out.push_back(item.Scalar());
    }
    return out;
  } catch (...) {
    // yaml-cpp reports misuse of a node by throwing; catching here keeps one bad tags file from
    // ending the run for all the other papers.
    return {};
  }
}

std::string percent_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because `isalnum` and the shift below need values from 0 to
  // 255; a negative char would index outside `kHex`.
  for (unsigned char c : s) {
    const bool keep = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> notes_link(const fs::path& notes, const fs::path& vault, const fs::path& export_dir) {
  auto text = read_file(notes);
  if (!text || uni::trim(*text).empty()) return std::nullopt;
  // Returns the rest of `p` below `base`, or nothing. It compares whole components, so /vault2
  // does not count as lying inside /vault. The comparison is purely textual: links and ".." are
  // not resolved.
  auto inside = [](const fs::path& base, const fs::path& p) -> std::optional<fs::path> {
    auto b = base.begin(), q = p.begin();
    for (; b != base.end(); ++b) {
      if (b->empty()) continue;  // a trailing separator
      if (q == p.end() || *b != *q) return std::nullopt;
      ++q;
    }
    fs::path rest;
    for (; q != p.end(); ++q) rest /= *q;
    return rest;
  };
  if (auto rel = inside(vault, notes)) {
    auto dir_rel = inside(vault, export_dir);
    std::string link;
    if (dir_rel) {
      for (const auto& c : *dir_rel) {
        // One step up for each folder between the vault's root and the note; an export directly
        // into the vault adds none.
        if (!c.empty()) link += "../";
      }
    }
    bool first = true;
    for (const auto& c : *rel) {
      if (c.empty()) continue;
      if (!first) link += "/";
      link += text_of(c);
      first = false;
    }
    return link;
  }
  std::string url = "file://";
  for (const auto& c : notes) {
    if (c == "/") continue;
    url += "/" + percent_segment(c.native());
  }
  return url;
}

// Where a note may be written: inside the export folder, never through a link.
Status check_target(int folder, const std::string& name) {
  struct stat st {};
  // A name that does not exist yet passes, since a new note is going to be created there.
  // AT_SYMLINK_NOFOLLOW makes the call look at the link itself, so a dangling link is refused too.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(Error::invalid(name + " is a link; the export does not write through links"));
  }
  return {};
}

// A note of the export folder by its one name: not followed through a link,
// never waited on as a pipe.
IoResult<std::string> read_note(int folder, const std::string& name) {
  // O_NONBLOCK lets the open return at once on a pipe without a writer, so that the type check
  // below can refuse it. `choose_file` also calls this for names found in the folder, before
  // `check_target` has looked at them.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

enum class OutcomeKind { Created, Updated, Unchanged, Skipped };
// `reason` has a meaning only for Skipped. `file` is set for every kind except a skipped paper
// that has no known note.
struct Outcome {
  OutcomeKind kind;
  std::optional<std::string> file;
  SkipReason reason = SkipReason::NotInLibrary;
};

// State shared by the papers of one run. `index` is a reference that `choose_file` updates, so
// each paper sees the names claimed by those before it; `sites` and `index` must outlive the Run.
struct Run {
  fs::path root;
  fs::path vault;
  fs::path dir;
  int folder;  // `dir`, held open
  const Sites& sites;
  FolderIndex& index;
};

// Decides the note's file name, trying the most certain match first: the note already indexed
// under this id, then an unowned file of the expected name that mentions the paper, then a note
// left by another id for the same work, and last a newly allocated name. Apart from the first
// case, the name is claimed at once so that no later paper in the run gets it.
std::string choose_file(Run& run, const ObsidianExportPaper& paper, const mw::MetadataYaml& meta) {
  if (auto it = run.index.by_id.find(paper.id); it != run.index.by_id.end()) return it->second;
  const std::string stem = readable_stem(meta, paper.citekey);
  const std::string candidate = stem + ".md";
  // The expected name is in use, but by no known paper id. The file is adopted only if its text is
  // valid and its region mentions this paper; otherwise it is left alone and a different name is
  // sought below.
  if (run.index.is_taken(candidate) && !run.index.has_id_owner(candidate)) {
    if (auto text = read_note(run.folder, candidate); text && uni::is_valid(*text) && region_mentions_paper(*text, paper.id)) {
      run.index.claim(paper.id, candidate);
      return candidate;
    }
  }
  for (const auto& ident : paper_identifiers(meta.doi, meta.arxiv_id)) {
    auto it = run.index.by_identifier.find(ident);
    if (it == run.index.by_identifier.end()) continue;
    for (const auto& [name, other] : it->second) {
      // A note is taken over only when the index still ties it to the other id and that id no
      // longer has a metadata.yaml in the library. The id comes from the index, so it must be a
      // single component before it is joined to `root`.
      if (other == paper.id) continue;
      auto owner = run.index.by_id.find(other);
      if (owner == run.index.by_id.end() || owner->second != name || !is_single_component(other)) continue;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(run.root / other / "metadata.yaml", ec))) continue;
      // The old id gives up the note before the new one claims it; otherwise both would point to
      // the same file.
      run.index.by_id.erase(other);
      run.index.claim(paper.id, name);
      return name;
    }
  }
  std::string name = allocate_filename_at(stem, run.index, run.folder);
  run.index.claim(paper.id, name);
  return name;
}

// Exports one paper: read its library files, render, pick the file name, then create or merge. A
// problem with the paper is returned as an error, which the caller records before moving on to the
// next paper.
Result<Outcome> export_one(Run& run, const ObsidianExportPaper& paper) {
  // The id becomes a folder name under `root`, so it is checked before any path is built; "../x"
  // is refused here.
  if (!is_single_component(paper.id)) return std::unexpected(Error::invalid("invalid paper id: " + quote_escaped(paper.id)));
  const fs::path folder = run.root / paper.id;
  auto meta_text = read_file(folder / "metadata.yaml");
  if (!meta_text) {
    // "Not a directory" arises when the id names a plain file instead of a folder. Both cases mean
    // the paper is not in the library, which is a skip and not a failure.
    if (meta_text.error().is_not_found() || meta_text.error().code == std::errc::not_a_directory) {
      std::optional<std::string> file;
      if (auto it = run.index.by_id.find(paper.id); it != run.index.by_id.end()) file = it->second;
      return Outcome{OutcomeKind::Skipped, file, SkipReason::NotInLibrary};
    }
    return std::unexpected(Error::context("read metadata.yaml", Error::io(std::move(meta_text.error()))));
  }
  if (!uni::is_valid(*meta_text)) {
    return std::unexpected(Error::context(
        "read metadata.yaml", Error::io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8")));
  }
  mw::MetadataYaml meta;
  // Metadata that cannot be parsed leaves `meta` at its defaults, and the note is still written. A
  // file that cannot be read or is not UTF-8 has already ended the paper above.
  if (auto m = mw::try_parse(*meta_text)) meta = std::move(*m);

  NoteInput in;
  in.id = paper.id;
  in.citekey = paper.citekey;
  in.metadata = meta;
  in.tags = read_tags(folder);
  if (auto a = read_file(folder / "annotations.json")) in.annotations = parse_annotations(*a);
  in.notes_link = notes_link(folder / "notes.md", run.vault, run.dir);
  const RenderedNote rendered = render_note(in, run.sites);

  const std::string name = choose_file(run, paper, meta);
  if (auto ok = check_target(run.folder, name); !ok) return std::unexpected(std::move(ok.error()));
  auto bytes = read_note(run.folder, name);
  if (!bytes) {
    // Only a missing file leads to a new note. Any other read error stops here, so a note that
    // exists but cannot be read is never replaced.
    if (!bytes.error().is_not_found()) return std::unexpected(Error::context("read " + name, Error::io(std::move(bytes.error()))));
    // The temporary file and the rename stay in the held folder; a failed
    // write removes its temporary file again.
    if (auto w = pipeline::atomic::write_atomic_at(run.folder, name, new_note(rendered)); !w) {
      return std::unexpected(Error::context("write " + name, Error::io(std::move(w.error()))));
    }
    run.index.claim(paper.id, name);
    return Outcome{OutcomeKind::Created, name};
  }
  const std::string& old = *bytes;
  if (!uni::is_valid(old)) return std::unexpected(Error::invalid(name + " is not UTF-8 text"));
  auto merged = merge_note(old, rendered);
  // Without its markers the note offers no place to merge into, so it is left untouched and
  // reported as skipped.
  if (!merged) return Outcome{OutcomeKind::Skipped, name, SkipReason::MarkersMissing};
  // Skipping an identical write leaves the file and its modification time as they are, so
  // repeating an export without changes touches nothing.
  if (*merged == old) return Outcome{OutcomeKind::Unchanged, name};
  if (auto w = pipeline::atomic::write_atomic_at(run.folder, name, *merged); !w) {
    return std::unexpected(Error::context("write " + name, Error::io(std::move(w.error()))));
  }
  return Outcome{OutcomeKind::Updated, name};
}

}  // namespace

// True for a name that stays inside the folder it is joined to: not empty, neither "." nor "..",
// and without either kind of slash. The backslash is refused as well because subfolder input
// treats it as a separator.
bool is_single_component(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  return text != "." && text != "..";
}

// Checks the vault and appends the subfolder piece by piece, without creating anything. Blank
// pieces are dropped, so "A/ /B\C" gives the vault followed by A/B/C, and an empty subfolder gives
// the vault itself.
Result<fs::path> resolve_export_dir(std::string_view vault, std::string_view subfolder) {
  if (vault.empty() || vault.front() != '/') return std::unexpected(Error::invalid("the Obsidian vault path must be absolute"));
  std::error_code ec;
  if (!fs::is_directory(fs::path(vault), ec)) {
    return std::unexpected(Error::not_found("Obsidian vault folder not found: " + std::string(vault)));
  }
  fs::path dir(vault);
  std::size_t start = 0;
  // The `<=` is harmless for an empty rest, which yields a blank piece. After the last piece
  // `start` becomes size + 1, and that ends the loop.
  while (start <= subfolder.size()) {
    auto next = subfolder.find_first_of("/\\", start);
    if (next == std::string_view::npos) next = subfolder.size();
    std::string_view piece = uni::trim(subfolder.substr(start, next - start));
    start = next + 1;
    if (piece.empty()) continue;
    if (!is_single_component(piece)) {
      return std::unexpected(Error::invalid("invalid folder name in vault subfolder: " + quote_escaped(piece)));
    }
    dir /= std::string(piece);
  }
  return dir;
}

Result<ObsidianExportSummary> export_papers(const fs::path& root, std::string_view vault, std::string_view subfolder,
                                            const std::vector<ObsidianExportPaper>& papers, const Sites& sites) {
  auto dir = resolve_export_dir(vault, subfolder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // With nothing to export the paths are still checked, but no folder is created.
  if (papers.empty()) {
    ObsidianExportSummary summary;
    summary.dir = text_of(*dir);
    return summary;
  }
  const std::string shown = text_of(*dir);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(Error::context("create " + shown, Error::io(ec)));
  // A folder of the vault that is a link to somewhere else is not written into.
  {
    const fs::path real_vault = fs::canonical(fs::path(vault), ec);
    // `canonical` needs an existing path, so this comes after the folder's creation. With links
    // resolved, /v/Papers under /v gives "Papers" and passes, while a link leading to /other gives
    // "../other" and is refused. An export into the vault itself gives "." and passes.
    const fs::path real_dir = ec ? fs::path() : fs::canonical(*dir, ec);
    auto rel = real_dir.lexically_relative(real_vault);
    if (ec || rel.empty() || *rel.begin() == "..") {
      return std::unexpected(Error::invalid("the export folder lies outside the Obsidian vault: " + shown));
    }
  }
  // The notes are reached through this descriptor, so renaming or replacing the folder during the
  // run does not redirect them. O_PATH gives a handle for the *at calls without read access to the
  // folder.
  const int folder = ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return std::unexpected(Error::context("open " + shown, Error::io(IoError::from_errno(errno))));
  auto summary = export_papers_into(folder, *dir, root, fs::path(vault), papers, sites);
  ::close(folder);
  return summary;
}

// Does the run on a folder the caller has opened and will close. An error comes back only when the
// folder cannot be scanned; failures of single papers end up in the summary.
Result<ObsidianExportSummary> export_papers_into(int folder, const fs::path& dir, const fs::path& root,
                                                 const fs::path& vault, const std::vector<ObsidianExportPaper>& papers,
                                                 const Sites& sites) {
  ObsidianExportSummary summary;
  summary.dir = text_of(dir);
  if (papers.empty()) return summary;
  // Taken before the scan and held until the last write. Otherwise two runs in this process could
  // index the same state and choose the same new name for different papers.
  std::lock_guard lock(export_lock::LOCK());
  auto index = scan_folder_at(folder, dir);
  if (!index) return std::unexpected(std::move(index.error()));

  std::vector<ObsidianExportPaper> order(papers.begin(), papers.end());
  // Sorting by id makes the allocation of names independent of the order of the request. Because
  // the sort is stable and `unique` keeps the first of equal neighbours, a repeated id is exported
  // once, with the citekey that came first.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  order.erase(std::unique(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.id == b.id; }), order.end());

  Run run{root, vault, dir, folder, sites, *index};
  for (const auto& p : order) {
    auto r = export_one(run, p);
    if (!r) {
      const std::string text = r.error().display();
      log::warn(kTarget, "obsidian export: paper failed", {{"paper", p.id}, {"error", text}});
      summary.failed.push_back({p.id, text});
      continue;
    }
    switch (r->kind) {
      // `file` can be read without a check here and in the next case, because `export_one` sets it
      // whenever it reports Created or Updated.
      case OutcomeKind::Created: summary.created.push_back(*r->file); break;
      case OutcomeKind::Updated: summary.updated.push_back(*r->file); break;
      case OutcomeKind::Unchanged: ++summary.unchanged; break;
      case OutcomeKind::Skipped: summary.skipped.push_back({p.id, r->file, r->reason}); break;
    }
  }
  return summary;
}

Json to_json(const ObsidianExportSummary& s) {
  Json out = Json::object();
  out["dir"] = s.dir;
  out["created"] = s.created;
  out["updated"] = s.updated;
  out["unchanged"] = s.unchanged;
  Json skipped = Json::array();
  for (const auto& k : s.skipped) {
    Json o = Json::object();
    o["paperId"] = k.paper_id;
    // A skipped paper without a known note gets an explicit null, so the key is present in every
    // entry.
    o["file"] = k.file ? Json(*k.file) : Json(nullptr);
    o["reason"] = k.reason == SkipReason::MarkersMissing ? "markersMissing" : "notInLibrary";
    skipped.push_back(std::move(o));
  }
  out["skipped"] = std::move(skipped);
  Json failed = Json::array();
  for (const auto& f : s.failed) {
    Json o = Json::object();
    o["paperId"] = f.paper_id;
    o["error"] = f.error;
    failed.push_back(std::move(o));
  }
  out["failed"] = std::move(failed);
  return out;
}

Result<std::vector<ObsidianExportPaper>> read_papers(const Json& v) {
  return json::read_or_error<std::vector<ObsidianExportPaper>>(v);
}

}  // namespace paperloom_core::obsidian_export
