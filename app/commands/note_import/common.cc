/*
 * Carries out the file-system side of a note import. check_paths vets source and library before
 * anything is written, base_folder creates the destination and confirms that it resolves inside
 * the library, and StagedImport::begin then opens a work folder, in staging when that shares a
 * mount with the destination. Notes are written into folder(), and finish or finish_or_drop_empty
 * ends the run; destroying the object without either removes a staged tree. The walking, naming
 * and confinement functions serve the steps in between and keep no state.
 */
#include "app/commands/note_import/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fetch/paper_folder.h"
#include "core/fs/guard.h"
#include "core/fs/read.h"
#include "core/pipeline/atomic.h"
#include "core/text/uuid.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::note_import {

namespace unicode = paperloom_core::text::unicode;
using paperloom_core::Error;

void push_issue(std::vector<ImportIssue>& issues, ImportIssue issue) {
  // Past the cap an issue is dropped without a sign, so a list of exactly 500 may stand for more.
  if (issues.size() < kMaxIssues) issues.push_back(std::move(issue));
}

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
  // Going byte by byte leaves UTF-8 intact: the deleted characters are all ASCII, and the bytes of
  // a longer sequence are all 0x80 or above.
  for (char c : s) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        break;
      default:
        out.push_back(c);
    }
  }
  // The cut leaves room for a numeric suffix: 200 bytes and " 999" make 204, below the 255-byte
  // name limit of common Linux file systems.
  if (out.size() > 200) out = std::string(unicode::truncate_bytes(out, 200));
  return out;
}

std::string url_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      // The percent sign is escaped too, so a file really named "a%20b" becomes "a%2520b" and
      // decodes back to its own name. Slashes stay, which keeps the folders of the path apart.
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string lossy(const fs::path& p) { return unicode::sanitize(p.native()); }

// Compares whole components, not text: below "/v", the path "/v/a/b.md" gives "a/b.md", while
// "/v/note" is no base of "/v/notes/a.md", which comes back whole.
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

// When the count equals the number of components in `a`, `b` is `a` or lies below it: "/lib" and
// "/lib/notes" share two, "/" and "lib". That holds for real locations only if both paths are
// resolved first, as the callers here do.
std::size_t common_prefix(const fs::path& a, const fs::path& b) {
  std::size_t n = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) ++n;
  return n;
}

namespace {

void walk_below(const fs::path& dir, const std::function<void(const fs::path&, std::uint64_t)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename().native().starts_with(".")) continue;
    std::error_code sec;
    // symlink_status describes the link and not its target, so a link is neither folder nor
    // regular file here and is passed over. This also keeps the recursion out of link cycles.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk_below(p, visit);
    } else if (fs::is_regular_file(st)) {
      std::error_code zec;
      auto size = it->file_size(zec);
      // A file whose size cannot be read is still visited, with size 0.
      visit(p, zec ? 0 : size);
    }
  }
}

}  // namespace

// Only the last name of the root counts, so a vault below a hidden folder is still walked. With a
// trailing slash the file name is empty and the parent path supplies it: "/v/.old/" is judged as
// ".old".
void walk_files(const fs::path& root, const std::function<void(const fs::path&, std::uint64_t)>& visit) {
  // A hidden folder is not imported, even when named itself; "." and ".." are
  // ways of naming a folder, not hidden ones.
  const std::string last = lossy(root.filename().empty() ? root.parent_path().filename() : root.filename());
  if (last.starts_with(".") && last != "." && last != "..") return;
  walk_below(root, visit);
}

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
      // "a/b/" yields "a", "b" and an empty last segment that ends the loop, while "a//b" meets an
      // empty segment in the middle and is refused.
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
  // All components of the resolved root must be shared, so a link leading to a sibling such as
  // "/lib2" does not pass for "/lib".
  if (common_prefix(real_root, real_base) != static_cast<std::size_t>(std::distance(real_root.begin(), real_root.end()))) {
    return std::unexpected(Error::invalid("the notes folder leads outside the library: " + lossy(base)));
  }
  // The unresolved path is returned, so a link at `notes` remains in the paths built from it.
  return base;
}

Result<fs::path> claim_import_folder(const fs::path& base, const std::string& name) {
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = base / (n == 1 ? name : name + " " + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) {
      // errno is saved first because building the message may overwrite it.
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
  // Everything before the tag must be digits: "4711-import-ab" gives 4711, while "x-import-ab" and
  // "-import-ab" give none, so other entries in the staging folder are left alone.
  if (tag == std::string::npos || tag == 0 || tag > 19 || name.find_first_not_of("0123456789") != tag) return std::nullopt;
  return std::stol(name.substr(0, tag));
}

// Syncing a folder makes the entries created or renamed in it last through a power loss. It is
// best effort: a failure is ignored.
void sync_dir(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<StagedImport> StagedImport::begin(const fs::path& root, const fs::path& base, std::string name,
                                         const fs::path& source) {
  StagedImport out;
  out.base_ = base;
  out.name_ = std::move(name);
  std::error_code ec;
  const fs::path staging = paper_folder::staging_dir(root);
  fs::create_directories(staging, ec);
  // A rename cannot cross mounts, so the folder is then claimed in its final place. With done_
  // set, finish just returns it, and with staged_ false the destructor leaves it alone.
  if (ec || !paper_folder::same_mount(staging, base)) {
    PL_ASSIGN_OR_RETURN(out.folder_, claim_import_folder(base, out.name_));
    out.done_ = true;
    return out;
  }
  // Resolving the source gives different spellings of one folder the same key; if that fails, the
  // path as given serves.
  fs::path canonical = fs::weakly_canonical(source, ec);
  const std::string key = ec ? source.string() : canonical.string();
  // What a killed import of the same source left goes now: this run replaces it.
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto pid = import_writer(it->path().filename().string());
    // The process that wrote the folder must be gone and its recorded source must equal the key;
    // an import still running, or a leftover of another source, stays.
    if (!pid || !paperloom_core::pipeline::atomic::writer_gone(*pid)) continue;
    auto named = paperloom_core::files::read_all(it->path() / std::string(paper_folder::kImportSourceFile));
    if (!named || *named != key) continue;
    // One killed after its notes were moved in finished: only its note of the
    // source is left, and nothing of it is replaced.
    std::error_code kind_ec;
    const bool unfinished = fs::is_directory(it->path() / kNotesDir, kind_ec);
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm && unfinished) ++out.discarded_;
  }
  // The pid lets a later run tell whether the writer is gone, and the UUID keeps two imports of
  // one process apart. The source record lies beside the notes folder, not in it, so it never
  // moves into the library.
  out.name_dir_ = staging / (std::to_string(::getpid()) + std::string(kImportTag) + paperloom_core::text::new_uuid_v4());
  out.folder_ = out.name_dir_ / kNotesDir;
  fs::create_directories(out.folder_, ec);
  if (ec) return std::unexpected(Error::io(ec, lossy(out.folder_) + ": " + ec.message()));
  // Set before the source record is written, so that a failed write makes the destructor remove
  // the new folder.
  out.staged_ = true;
  if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(out.name_dir_ / std::string(paper_folder::kImportSourceFile), key);
      !w) {
    return std::unexpected(Error::io(w.error()));
  }
  return out;
}

StagedImport::StagedImport(StagedImport&& o) noexcept
    : base_(std::move(o.base_)),
      name_dir_(std::move(o.name_dir_)),
      folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      discarded_(o.discarded_),
      staged_(o.staged_),
      done_(o.done_) {
  // The moved-from object must give up the tree, or its destructor would delete the folder the new
  // object now uses.
  o.staged_ = false;
  o.done_ = true;
}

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
  for (fs::recursive_directory_iterator it(folder_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // The iterator lists a folder before its contents, so walking the list backwards syncs "a/b"
  // before "a".
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) sync_dir(*d);
  sync_dir(folder_);
  for (int n = 1; n <= 999; ++n) {
    const fs::path place = base_ / (n == 1 ? name_ : name_ + " " + std::to_string(n));
    // RENAME_NOREPLACE matters because a plain rename would replace an empty folder already
    // standing at that place.
    int err = ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL) {
      // A file system that knows no RENAME_NOREPLACE: look, then rename.
      struct stat st{};
      // lstat also counts a dangling link as taken, where stat would report nothing there.
      if (::lstat(place.c_str(), &st) == 0) continue;
      err = ::rename(folder_.c_str(), place.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err != 0) {
      // staged_ stays true on failure, so the staged notes are deleted with the object unless a
      // later finish succeeds.
      return std::unexpected(Error::io(std::error_code(err, std::generic_category()),
                                       lossy(place) + ": " + std::generic_category().message(err)));
    }
    // The new name is made durable before the staging remains go. A run killed in between leaves a
    // folder without notes, which begin clears without counting it as discarded.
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

Result<fs::path> StagedImport::finish_or_drop_empty() {
  std::error_code ec;
  // A folder that holds anything, is missing or cannot be examined takes the ordinary path through
  // finish.
  if (!fs::is_directory(folder_, ec) || !fs::is_empty(folder_, ec) || ec) return finish();
  if (staged_) {
    fs::remove_all(name_dir_, ec);
  } else {
    // remove deletes only an empty folder, so a file that has appeared since the check is kept.
    fs::remove(folder_, ec);
  }
  staged_ = false;
  done_ = true;
  return base_ / name_;
}

// `within_canonical` must already be resolved: the candidate is compared in resolved form, and a
// link left in the base would make every file fail. A missing candidate gives none.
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
  // The resolved path is what was checked, so callers should open this one and not the candidate.
  return real;
}

Result<void> check_paths(const std::string& source_path, std::string_view source_missing, const std::string& root_path,
                         std::string_view source_is_file) {
  std::error_code ec;
  // Tested before the folder check, which would otherwise report an existing file as missing.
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

}  // namespace paperloom_lib::commands::note_import
