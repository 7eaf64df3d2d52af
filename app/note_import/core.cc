/*
 * Copies a folder of notes into a library's notes folder, with the reading and converting left to
 * a NoteReader. The run function checks the paths, walks the source, has the reader plan the
 * notes, then merges each into a matching paper's notes or writes it with its attachments. Output
 * goes to a staging folder, which StagedImport renames into place at the end, so the notes appear
 * together; where staging cannot be used, they are written straight into a claimed folder. A
 * problem with one note becomes an issue in the report and the loop goes on, while a failure of
 * the setup or the final move ends the import.
 */
#include "app/note_import/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>

#include "core/fetch/paper_folder.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/tasks.h"
#include "core/text/uuid.h"
#include "core/text/unicode.h"

namespace paperloom_lib::note_import {

namespace unicode = paperloom_core::text::unicode;
using paperloom_core::Error;

// Issues past kMaxIssues are dropped without a sign, so the length of the list is no count of
// failures; the report's counters are kept apart from it.
void push_issue(std::vector<ImportIssue>& issues, ImportIssue issue) {
  if (issues.size() < kMaxIssues) issues.push_back(std::move(issue));
}

// An empty sink is allowed and makes this a no-op.
void emit(const ProgressSink& sink, const NoteImportProgress& p) {
  if (!sink) return;
  try {
    sink(p);
  } catch (...) {
    // a page that stopped listening never stops an import
  }
}

std::string sanitize_node_name(std::string_view name) {
  std::string_view s = unicode::trim(name);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        break;
      default:
        out.push_back(c);
    }
  }
  // The limit is in bytes, not characters, so a name in a non-Latin script is cut after fewer
  // letters.
  if (out.size() > 200) out = std::string(unicode::truncate_bytes(out, 200));
  return out;
}

// Escapes just the four characters below and leaves "/" alone, so a whole relative path can be
// passed: "a b/c#1.png" becomes "a%20b/c%231.png". The "%" is escaped too, so a file really named
// "x%20y" becomes "x%2520y" and decodes back to its own name. Text that is already encoded must
// not be passed again.
std::string url_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// For text in messages and reports; file operations keep using the fs::path itself, whose bytes
// are unchanged.
std::string lossy(const fs::path& p) { return unicode::sanitize(p.native()); }

// Compares whole components: base "/v" and path "/v/a/b.md" give "a/b.md", while "/v2/b.md" does
// not count as below "/v" and comes back as the full path.
std::string relative_to(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *b != *p) return lossy(path);
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return lossy(rest);
}

// Counts equal leading components, with the root "/" as one. "/lib/notes" and "/lib/notes2" share
// 2, where a comparison of characters would take the first for a parent of the second. A path lies
// within another when this count equals the other's own number of components.
std::size_t common_prefix(const fs::path& a, const fs::path& b) {
  std::size_t n = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) ++n;
  return n;
}

namespace {

// Depth-first walk that hands over regular files only. A folder that cannot be opened is passed
// over without an error, and its siblings are still visited.
void walk_below(const fs::path& dir, const std::function<void(const fs::path&, std::uint64_t)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Leaves out hidden files and whole hidden folders, since a skipped folder is never descended
    // into.
    if (p.filename().native().starts_with(".")) continue;
    std::error_code sec;
    // Looks at the entry itself and not at what a link points to, so links are neither followed
    // nor visited; a link back to a parent folder cannot make the recursion endless.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk_below(p, visit);
    } else if (fs::is_regular_file(st)) {
      std::error_code zec;
      auto size = it->file_size(zec);
      // A file whose size cannot be read is still visited, with size 0, so a size limit in the
      // visitor does not hold it back.
      visit(p, zec ? 0 : size);
    }
  }
}

}  // namespace

void walk_files(const fs::path& root, const std::function<void(const fs::path&, std::uint64_t)>& visit) {
  // A hidden folder is not imported, even when named itself; "." and ".." are
  // ways of naming a folder, not hidden ones.
  const std::string last = lossy(root.filename().empty() ? root.parent_path().filename() : root.filename());
  if (last.starts_with(".") && last != "." && last != "..") return;
  walk_below(root, visit);
}

// Without a subpath, or with an empty one, the result is root/notes. The folders are created here,
// and the path returned is the one built from root, not its canonical form, so it can be compared
// with root / "notes" later.
Result<fs::path> base_folder(const fs::path& root, const std::optional<std::string>& dest_subpath) {
  fs::path base = root / "notes";
  if (dest_subpath && !dest_subpath->empty()) {
    const std::string& sub = *dest_subpath;
    const auto refuse = [&] {
      return std::unexpected(
          Error::invalid("destSubpath must name folders below the notes folder (no \"..\" or absolute path): " + sub));
    };
    if (sub.find('\0') != std::string::npos || sub.front() == '/') return refuse();
    std::size_t start = 0;
    for (;;) {
      // For "a/b/" the segments are "a", "b" and a last empty one, which ends the loop. "a//b" has
      // an empty segment with a slash after it and is refused, as are "." and "..".
      const std::size_t slash = sub.find('/', start);
      const std::string_view seg = std::string_view(sub).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // A trailing "/" is allowed; every other segment is one plain name.
      if (seg.empty() && slash == std::string::npos && start > 0) break;
      if (seg.empty() || seg == "." || seg == "..") return refuse();
      base /= std::string(seg);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(Error::io(ec, lossy(base) + ": " + ec.message()));
  // `notes`, or a folder under it, may be a link: the import stays in the library.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(Error::io(ec));
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) return std::unexpected(Error::io(ec));
  // With the root "/lib" (2 components), a base that resolves to "/lib/notes" shares both and
  // passes; one that resolves to "/mnt/notes" shares only "/" and is refused. Both sides must be
  // canonical for the counts to mean anything, and canonical needs the folder to exist, hence the
  // creation above.
  if (common_prefix(real_root, real_base) != static_cast<std::size_t>(std::distance(real_root.begin(), real_root.end()))) {
    return std::unexpected(Error::invalid("the notes folder leads outside the library: " + lossy(base)));
  }
  return base;
}

// Tries "Trip", "Trip 2" and so on up to "Trip 999". The mkdir call both tests and takes the name
// in one step, so two imports running at once cannot be given the same folder. The parent must
// already exist.
Result<fs::path> claim_import_folder(const fs::path& base, const std::string& name) {
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = base / (n == 1 ? name : name + " " + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) {
      // Saved at once, because building the message may make calls that change errno.
      const int err = errno;
      return std::unexpected(Error::io(std::error_code(err, std::generic_category()),
                                       lossy(candidate) + ": " + std::generic_category().message(err)));
    }
  }
  return std::unexpected(Error::msg("unable to derive a unique name"));
}

namespace {

namespace paper_folder = paperloom_core::fetch::paper_folder;
constexpr std::string_view kImportTag = "-import-";
constexpr const char* kNotesDir = "notes";

// The pid of a staging folder named "<pid>-import-<id>", else none.
std::optional<long> import_writer(const std::string& name) {
  const auto tag = name.find(kImportTag);
  // For "4321-import-ab" the tag is found at 5-1=4, which is also where the first non-digit
  // stands, so the pid is 4321. A name such as "x1-import-ab" has its first non-digit at 0 and
  // gives none.
  if (tag == std::string::npos || tag == 0 || tag > 19 || name.find_first_not_of("0123456789") != tag) return std::nullopt;
  return std::stol(name.substr(0, tag));
}

// Syncing a folder makes the names in it last through a power loss, which syncing the files alone
// does not ensure. It is best effort: a failure here is not reported.
void sync_dir(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Prepares the folder the notes are written into. Normally that is "notes" inside a folder of this
// run's own under staging, beside a small file naming the source. The caller writes into folder()
// and then calls a finish method; until then the object owns the staged tree.
Result<StagedImport> StagedImport::begin(const fs::path& root, const fs::path& base, std::string name,
                                         const fs::path& source) {
  StagedImport out;
  out.base_ = base;
  out.name_ = std::move(name);
  std::error_code ec;
  const fs::path staging = paper_folder::staging_dir(root);
  fs::create_directories(staging, ec);
  // A rename cannot cross mounts, so in that case the final folder is claimed now and written
  // directly. With done_ set, finish has nothing left to move, and with staged_ false the
  // destructor leaves what was written.
  if (ec || !paper_folder::same_mount(staging, base)) {
    PL_ASSIGN_OR_RETURN(out.folder_, claim_import_folder(base, out.name_));
    out.done_ = true;
    return out;
  }
  // Resolved so that two spellings of one folder give the same key; a source that cannot be
  // resolved is keyed by its path as given.
  fs::path canonical = fs::weakly_canonical(source, ec);
  const std::string key = ec ? source.string() : canonical.string();
  // What a killed import of the same source left goes now: this run replaces it.
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto pid = import_writer(it->path().filename().string());
    // A folder whose writer still runs is left alone, even for the same source: it belongs to an
    // import in progress.
    if (!pid || !paperloom_core::pipeline::atomic::writer_gone(*pid)) continue;
    auto named = paperloom_core::files::read_all(it->path() / std::string(paper_folder::kImportSourceFile));
    if (!named || *named != key) continue;
    // One killed after its notes were moved in finished: only its note of the
    // source is left, and nothing of it is replaced.
    std::error_code kind_ec;
    const bool unfinished = fs::is_directory(it->path() / kNotesDir, kind_ec);
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    // Counts only work really lost: the notes folder was still there and the removal succeeded.
    if (!rm && unfinished) ++out.discarded_;
  }
  // The pid lets a later run tell whether the writer is gone, and the uuid keeps apart several
  // imports made by one process.
  out.name_dir_ = staging / (std::to_string(::getpid()) + std::string(kImportTag) + paperloom_core::text::new_uuid_v4());
  out.folder_ = out.name_dir_ / kNotesDir;
  fs::create_directories(out.folder_, ec);
  if (ec) return std::unexpected(Error::io(ec, lossy(out.folder_) + ": " + ec.message()));
  // Set before the source file is written, so that if the write fails the destructor removes the
  // new folder on return.
  out.staged_ = true;
  if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(out.name_dir_ / std::string(paper_folder::kImportSourceFile), key);
      !w) {
    return std::unexpected(Error::io(w.error()));
  }
  return out;
}

// Ownership of the staged tree moves with the object. Without the reset of staged_ below, the
// destructor of the moved-from object would delete the folder the new one is about to fill.
StagedImport::StagedImport(StagedImport&& o) noexcept
    : base_(std::move(o.base_)),
      name_dir_(std::move(o.name_dir_)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      discarded_(o.discarded_),
      staged_(o.staged_),
      done_(o.done_) {
  o.staged_ = false;
  o.done_ = true;
}

// An import given up before a finish method succeeds, for example on an early return, takes its
// staged notes with it. An import written directly into the notes folder has staged_ false and is
// kept.
StagedImport::~StagedImport() {
  if (!staged_ || name_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(name_dir_, ec);
}

Result<fs::path> StagedImport::finish() {
  if (done_) return folder_;
  // Every note was written with its own sync; the folders made for them are
  // synced here, deepest first, before the tree appears.
  std::vector<fs::path> dirs;
  std::error_code ec;
  // The iterator gives a parent before its children, so going through the list backwards syncs the
  // children first.
  for (fs::recursive_directory_iterator it(folder_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) sync_dir(*d);
  sync_dir(folder_);
  for (int n = 1; n <= 999; ++n) {
    const fs::path place = base_ / (n == 1 ? name_ : name_ + " " + std::to_string(n));
    // The flag makes the move fail when the name is taken. A plain rename would silently replace
    // an empty folder of that name.
    int err = ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL) {
      // A file system that knows no RENAME_NOREPLACE: look, then rename.
      struct stat st{};
      if (::lstat(place.c_str(), &st) == 0) continue;
      err = ::rename(folder_.c_str(), place.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err != 0) {
      return std::unexpected(Error::io(std::error_code(err, std::generic_category()),
                                       lossy(place) + ": " + std::generic_category().message(err)));
    }
    // The order matters: the new name is made durable before the staging folder and its source
    // file go. A run killed in between leaves a staging folder without "notes", which begin clears
    // without counting it as unfinished.
    sync_dir(base_);
    std::error_code rm;
    fs::remove_all(name_dir_, rm);
    staged_ = false;
    done_ = true;
    folder_ = place;
    return place;
  }
  return std::unexpected(Error::msg("unable to derive a unique name"));
}

// Keeps an import that wrote no files, because all its notes were merged, skipped or cancelled,
// from leaving an empty folder. The path returned then is only the name asked for; nothing is
// created there. If the folder cannot be examined, it is treated as not empty and finish decides.
Result<fs::path> StagedImport::finish_or_drop_empty() {
  std::error_code ec;
  if (!fs::is_directory(folder_, ec) || !fs::is_empty(folder_, ec) || ec) return finish();
  if (staged_) {
    fs::remove_all(name_dir_, ec);
  } else {
    fs::remove(folder_, ec);
  }
  staged_ = false;
  done_ = true;
  return base_ / name_;
}

// The first argument must already be canonical. Links in the candidate are resolved before the
// comparison, so a link inside the folder that points out of it gives none, as do a missing file
// and a folder. Callers get the resolved path.
std::optional<fs::path> confined_file(const fs::path& within_canonical, const fs::path& candidate) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  if (common_prefix(within_canonical, real) !=
      static_cast<std::size_t>(std::distance(within_canonical.begin(), within_canonical.end()))) {
    return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  if (!paperloom_core::files::guard_path(real)) return std::nullopt;
  return real;
}

Result<void> guard_import_source(const std::string& path, std::string_view what, std::string_view button) {
  // The credential guard's own answer says why a protected file is refused.
  PL_TRY(paperloom_core::files::guard_path(path));
  if (paperloom_core::files::guard_front_read(path)) return {};
  return std::unexpected(Error::msg("Orvanta may not read " + path + ": choose " + std::string(what) + " with \"" +
                                    std::string(button) + "\" (a typed path is read only inside a library, the program's own "
                                    "folders or a place picked before)."));
}

Result<void> check_paths(const std::string& source_path, std::string_view source_missing, const std::string& root_path,
                         std::string_view source_is_file) {
  std::error_code ec;
  // A source that exists but is a file is told apart first; otherwise the next test would report
  // it as missing.
  if (!source_path.empty() && fs::exists(source_path, ec) && !fs::is_directory(source_path, ec)) {
    return std::unexpected(Error::msg(source_path + std::string(source_is_file)));
  }
  if (source_path.empty() || !fs::is_directory(source_path, ec)) {
    return std::unexpected(Error::msg(std::string(source_missing) + source_path));
  }
  if (root_path.empty() || !fs::is_directory(root_path, ec)) {
    return std::unexpected(Error::msg("Workspace root does not exist: " + root_path));
  }
  if (!fs::is_directory(fs::path(root_path) / ".paperloom", ec)) {
    return std::unexpected(Error::msg("Not a library (no .paperloom folder): " + root_path));
  }
  if (auto g = paperloom_core::files::guard_path(source_path); !g) return std::unexpected(g.error());
  return {};
}

}  // namespace paperloom_lib::note_import

namespace paperloom_lib::note_import {

// Expects the extension in lower case and without its dot: "png" matches, "PNG" and ".png" do not.
bool is_image_ext(std::string_view ext) {
  for (std::string_view e : {"png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "avif"}) {
    if (ext == e) return true;
  }
  return false;
}

// Gives each source file one name in the folder. If "plot.png" belongs to another source or is
// already on disk, the next tried is "plot (2).png", and a later request for the same source
// arrives at that name again.
std::string AttachmentNames::take(const fs::path& source, const std::string& name) {
  auto free_for = [&](const std::string& n) {
    auto g = given_.find(n);
    // Asked before the disk: once the file has been copied, its own copy would otherwise make its
    // name look taken.
    if (g != given_.end()) return g->second == source;  // the same file keeps its name
    std::error_code ec;
    return !fs::exists(folder_ / n, ec);
  };
  std::string taken = name;
  if (!free_for(name)) {
    const auto dot = name.rfind('.');
    // Decides how a name with only a leading dot is numbered: ".env" becomes ".env (2)" when
    // dot_name_is_stem_ is set, and " (2).env" when it is not.
    const bool has_ext = dot != std::string::npos && (dot > 0 || !dot_name_is_stem_);
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    for (int n = 2; n <= 999; ++n) {
      std::string c = stem + " (" + std::to_string(n) + ")" + ext;
      if (free_for(c)) {
        taken = std::move(c);
        break;
      }
    }
  }
  given_.emplace(taken, source);
  return taken;
}

// Runs the callback on text outside fenced code blocks and copies the fences and their content
// unchanged. Lines outside are gathered in pending, so the callback gets each stretch whole and
// can match things that span lines.
std::string by_fences(std::string_view text, const std::function<std::string(std::string_view)>& outside,
                      bool (*closes)(std::string_view rest)) {
  std::string result;
  std::string pending;
  // The open fence's character and length; a length of 0: outside any fence.
  // (Two plain values: an optional pair here made the optimiser warn of a
  // member it could not prove set.)
  char fence_char = '\0';
  std::size_t fence_len = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    // The line keeps its newline, so the pieces joined again give the text exactly; a last line
    // without one ends at the end of the text.
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    const std::string_view bare = unicode::trim_start(line);
    std::size_t run = 0;
    const char c0 = bare.empty() ? '\0' : bare[0];
    if (c0 == '`' || c0 == '~') {
      while (run < bare.size() && bare[run] == c0) ++run;
    }
    if (fence_len > 0) {
      // A fence of four backticks is not closed by three, nor by tildes, and the closes callback
      // judges what follows the run. A fence that is never closed reaches to the end of the text.
      if (c0 == fence_char && run >= fence_len && closes(bare.substr(run))) fence_len = 0;
      result.append(line);
      continue;
    }
    if (run >= 3) {
      // The text gathered so far has to be put out before the fence line, or the order would
      // change.
      if (!pending.empty()) result += outside(pending);
      pending.clear();
      result.append(line);
      fence_char = c0;
      fence_len = run;
      continue;
    }
    pending.append(line);
  }
  if (!pending.empty()) result += outside(pending);
  return result;
}

namespace {

NoteImportProgress progress(std::uint64_t job, std::string_view phase, std::uint64_t done, std::uint64_t total,
                            std::optional<std::string> current = std::nullopt) {
  return NoteImportProgress{job, std::string(phase), done, total, std::move(current)};
}

}  // namespace

Result<ImportReport> run(NoteReader& reader, const ImportKind& kind, const ProgressSink& sink,
                         const paperloom_core::tasks::TaskCtx& task, std::uint64_t job_id, const std::string& source_path,
                         const std::string& root_path, const std::optional<std::string>& dest_subpath,
                         const std::optional<commands::import_match::PaperMatchIndex>& match,
                         const std::optional<fs::path>& staged_as) {
  namespace atomic = paperloom_core::pipeline::atomic;
  namespace import_match = commands::import_match;
  PL_TRY(check_paths(source_path, kind.source_missing, root_path, kind.source_is_file));
  const fs::path folder(source_path);
  const fs::path root(root_path);
  emit(sink, progress(job_id, "scan", 0, 0));
  task.message(std::string(kind.scanning));

  ImportReport report;
  report.job_id = job_id;
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(Error::io(ec, lossy(folder) + ": " + ec.message()));
  // Files over the limit are reported here and never reach the reader, so it cannot plan them as
  // notes.
  walk_files(folder, [&](const fs::path& file, std::uint64_t size) {
    if (size > kMaxFileBytes) {
      push_issue(report.issues, {"oversize", relative_to(folder, file), std::to_string(size) + " bytes exceeds the 50 MB limit"});
      return;
    }
    reader.found(file);
  });

  PL_ASSIGN_OR_RETURN(fs::path base, base_folder(root, dest_subpath));
  std::string name = reader.import_name(folder);
  if (name.empty()) name = std::string(kind.default_name);
  // Applies only directly under notes; below a destSubpath the name stays as it is.
  if (name == "Knowledgebase" && base == root / "notes") name += " (Imported)";
  PL_ASSIGN_OR_RETURN(auto staged, StagedImport::begin(root, base, name, staged_as.value_or(folder)));
  report.replaced_unfinished = staged.discarded();
  // Has to follow begin, because the reader is given the staged folder to place its outputs in.
  const std::vector<fs::path> notes = reader.plan(folder, canonical, staged.folder());
  const fs::path& copy_base = kind.copies_named_by_real_path ? canonical : folder;

  const std::uint64_t total = notes.size();
  emit(sink, progress(job_id, "transform", 0, total));
  task.message(std::string(kind.importing));
  auto last_message = std::chrono::steady_clock::now();
  std::unordered_set<std::string> copied_to;

  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Checked between notes, so the current note is completed and those already written are still
    // moved into place below.
    if (task.is_cancelled()) break;
    task.progress(i, total);
    const fs::path& note = notes[i];
    const std::string source = relative_to(folder, note);
    const auto output = reader.output_of(note);
    if (!output) {
      push_issue(report.issues, {"invalid_name", source, "filename was empty after sanitization"});
      ++report.skipped;
      continue;
    }
    auto bytes = paperloom_core::files::read_all(note);
    if (!bytes || !unicode::is_valid(*bytes)) {
      push_issue(report.issues, {"read_error", source,
                                 bytes ? "stream did not contain valid UTF-8" : Error::io(bytes.error()).display()});
      ++report.skipped;
      continue;
    }
    ConvertedNote conv = reader.convert(note, *output, *bytes, match.has_value());
    for (auto& issue : conv.issues) report.issues.push_back(std::move(issue));
    const auto tick = [&] {
      const auto now = std::chrono::steady_clock::now();
      // At most one event in 100 ms, apart from the last note, which reports at once if it gets
      // this far. A skipped note does not call tick.
      if (i + 1 == total || now - last_message >= std::chrono::milliseconds(100)) {
        emit(sink, progress(job_id, "transform", i + 1, total, source));
        last_message = now;
      }
    };

    if (match && conv.metadata) {
      if (auto paper = match->match_metadata(*conv.metadata)) {
        // A merged note is finished here: no file of its own is written and its attachments are
        // not copied. If the merge fails, the issue is recorded and the note goes on to be
        // imported as an ordinary one.
        if (auto m = import_match::merge_into_paper_notes(root, paper->folder_path, conv.merge_text.value_or(conv.text)); m) {
          ++report.merged_notes;
          tick();
          continue;
        } else {
          push_issue(report.issues, {"merge_error", source, m.error().display()});
        }
      }
    }

    if (kind.copy_attachments) {
      for (const auto& [from, to] : conv.copies) {
        // The place is recorded before the copy is tried, so a copy that failed is not tried again
        // for a later note.
        if (kind.copy_each_place_once && !copied_to.insert(to.native()).second) continue;
        std::error_code dec;
        fs::create_directories(to.parent_path(), dec);
        if (dec) {
          push_issue(report.issues, {"asset_copy_failed", relative_to(copy_base, from), dec.message()});
          continue;
        }
        // A failed attachment costs only itself: the note's text is still written, and the reader
        // is told only of copies that succeeded.
        if (auto c = atomic::copy_atomic_sync(from, to); c) {
          ++report.copied_attachments;
          reader.copied(from);
        } else {
          push_issue(report.issues, {"asset_copy_failed", relative_to(copy_base, from), Error::io(c.error()).display()});
        }
      }
    }

    std::error_code dec;
    fs::create_directories(output->parent_path(), dec);
    if (dec) {
      push_issue(report.issues, {"write_error", source, dec.message()});
      ++report.skipped;
      continue;
    }
    if (auto w = atomic::write_atomic_sync(*output, conv.text); !w) {
      push_issue(report.issues, {"write_error", source, Error::io(w.error()).display()});
      ++report.skipped;
      continue;
    }
    ++report.imported_notes;
    tick();
  }

  // The notes written (all of them, or those before a cancellation) enter the
  // notes folder together.
  PL_ASSIGN_OR_RETURN(fs::path placed, staged.finish_or_drop_empty());
  report.dest_path = lossy(placed);
  emit(sink, progress(job_id, "done", total, total));
  // The sink gets its "done" event after a cancellation too, while the task's own progress is then
  // left where it stopped.
  if (!task.is_cancelled()) task.progress(total, total);
  return report;
}

// Gathers what an import looks up in the library's index. A failed paper index is logged, not
// returned: match stays empty, and run then imports each note as a file instead of merging it.
IndexLookups index_lookups(const std::string& root, bool merge, std::string_view log_target, std::string_view command) {
  namespace import_match = commands::import_match;
  IndexLookups out;
  out.title_map = import_match::title_map(root, log_target, std::string(command) + ": skipping title-match (db unavailable)");
  if (merge) {
    if (auto ix = import_match::build_index(root)) {
      out.match = std::move(*ix);
    } else {
      paperloom_core::log::warn(log_target, std::string(command) + ": skipping paper-merge (db unavailable)",
                                {{"error", ix.error().display()}});
    }
  }
  return out;
}

}  // namespace paperloom_lib::note_import
