/*
 * Keeps the clone folders that git ignores in step with the manifests that name them. head is read
 * before a pull; afterwards follow_pull diffs that commit against the new HEAD, pairs deleted
 * manifests with added ones and hands the pairs to follow_node_changes, which moves a leftover
 * clone, or passes it to a clearing callback, and then prunes the folders it leaves empty.
 * rehome_nested_repo is a second way in, for a clone found outside its node, and shares the same
 * moving and pruning steps. Most failures are logged or skipped, so one bad entry does not hold up
 * the rest. The trash override behind its mutex is the one piece of state kept between calls.
 */
#include "app/universe/repo_clones.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/files/trash.h"
#include "app/universe/git_call.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_lib::universe::repo_clones {

namespace log = paperloom_core::log;
namespace uni = paperloom_core::text::unicode;
using paperloom_core::json::Json;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::universe::repo_clones";

std::string shown(const fs::path& p) { return paperloom_core::text::to_valid_utf8(p.native()); }
std::string errno_text(int e) { return std::strerror(e); }

std::mutex trash_mu;
// The function object is allocated once and not freed, so it stays usable while other statics are
// destroyed at exit. Callers must hold trash_mu for as long as they use the returned reference.
std::function<paperloom_core::Status(const fs::path&)>& trash_slot() {
  static auto* f = new std::function<paperloom_core::Status(const fs::path&)>;
  return *f;
}

paperloom_core::Status trash(const fs::path& p) {
  // Copied under the lock and called after its release: a slow trash operation does not block
  // set_trash, and an override may call set_trash itself without a deadlock.
  std::function<paperloom_core::Status(const fs::path&)> f;
  {
    std::lock_guard lock(trash_mu);
    f = trash_slot();
  }
  if (f) return f(p);
  return paperloom_lib::commands::fs::trash_path(p);
}

// Callers compare against the answer that lets them go on, so Unknown lands on the stopping side:
// `!= No` skips a node that may still exist, `!= Yes` skips a clone whose .git cannot be seen.
enum class Exists { Yes, No, Unknown };

// The entry itself, links not followed.
Exists entry_exists(const fs::path& p) {
  struct stat st{};
  // A dangling link also gives Yes, because lstat looks at the link itself. A destination name
  // held by one is therefore treated as taken.
  if (::lstat(p.c_str(), &st) == 0) return Exists::Yes;
  return errno == ENOENT ? Exists::No : Exists::Unknown;
}

// A regular file, links followed.
Exists regular_file(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Exists::Yes : Exists::No;
  // ENOTDIR means a parent in the path is a file, so no regular file can be there. entry_exists
  // gives Unknown for the same error.
  return errno == ENOENT || errno == ENOTDIR ? Exists::No : Exists::Unknown;
}

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives a negative count; zero keeps a minus sign out of parked
  // names.
  return ms < 0 ? 0 : ms;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty input gives one empty piece.
// is_plain_relative depends on that to refuse doubled and trailing slashes. The views point into
// `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}
std::vector<std::string_view> components(std::string_view rel) { return split(rel, '/'); }

// Lexically inside the root, by components.
bool lies_inside(const fs::path& root, const fs::path& p) {
  // Comparing whole components keeps "/rx" from passing as inside "/r", which a string prefix test
  // would allow. The root counts as inside itself. Links are not resolved, so this is no
  // substitute for check_folders.
  const fs::path r = root.lexically_normal();
  const fs::path q = p.lexically_normal();
  auto ri = r.begin(), qi = q.begin();
  for (; ri != r.end(); ++ri, ++qi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator of the root
    if (qi == q.end() || *ri != *qi) return false;
  }
  return true;
}

// Builds a key for comparison, not a URL to connect to: lowering the case of the path could name a
// different repository on some servers.
std::string normalise_url(std::string_view url) {
  std::string s(uni::trim(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The suffix goes only if more than three characters remain: "abcd.git" becomes "abcd", while
  // "abc.git" stays whole.
  if (s.size() >= 4 && s.ends_with(".git") && s.size() - 4 > 3) s.resize(s.size() - 4);
  return uni::ascii_lower(s);
}

// The kernel tests for the target and renames in one step, failing with EEXIST if the name is
// taken. A plain rename could replace an empty folder that appeared after the caller's own check.
// A move to another filesystem fails too; nothing is copied.
paperloom_core::Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(paperloom_core::Error::msg(errno_text(errno)));
  }
  return {};
}

}  // namespace

// An empty function brings the desktop trash back. A trash call already running keeps the copy it
// took.
void set_trash(std::function<paperloom_core::Status(const fs::path&)> f) {
  std::lock_guard lock(trash_mu);
  trash_slot() = std::move(f);
}

bool is_plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (auto c : components(rel)) {
    // An empty component covers "a//b" and "a/" alike; a leading slash was refused above.
    if (c.empty() || c == "." || c == "..") return false;
  }
  return true;
}

// Walks from the top down, for "a/n" first root/a and then root/a/n, so a link is met before
// anything is looked up through it. The root itself is not examined. The answer holds for the
// moment of the call, so callers ask shortly before they act.
OnDisk check_folders(const fs::path& root, std::string_view rel) {
  if (!is_plain_relative(rel)) return OnDisk::Unsafe;
  fs::path cur = root;
  for (auto c : components(rel)) {
    cur /= std::string(c);
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0) return errno == ENOENT ? OnDisk::Absent : OnDisk::Unsafe;
    if (!S_ISDIR(st.st_mode)) return OnDisk::Unsafe;  // a link (to anything) or a file
  }
  return OnDisk::Ok;
}

bool is_valid_dir_name(std::string_view dir) {
  // Refusing a leading dot rules out ".", ".." and ".git" in one test.
  if (dir.empty() || dir.front() == '.') return false;
  if (uni::trim(dir).size() != dir.size()) return false;
  // Counts characters, not bytes, so 200 accented letters pass although they take more than 200
  // bytes in UTF-8.
  if (uni::char_count(dir) > 200) return false;
  std::size_t i = 0;
  while (i < dir.size()) {
    const char32_t c = uni::next_char(dir, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) return false;
  }
  return true;
}

std::optional<RepoManifest> parse_manifest(std::string_view bytes) {
  auto v = paperloom_core::json::parse_value(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  auto url = v->find("url");
  auto dir = v->find("dir");
  if (url == v->end() || dir == v->end() || !url->is_string() || !dir->is_string()) return std::nullopt;
  // The URL is trimmed but the folder name is not: a name with outer spaces is refused by
  // is_valid_dir_name, since trimming it would point at a different folder. Other keys in the
  // object are ignored.
  RepoManifest m{std::string(uni::trim(url->get<std::string>())), dir->get<std::string>()};
  if (m.url.empty() || !is_valid_dir_name(m.dir)) return std::nullopt;
  return m;
}

std::optional<Listed> read_manifest(const fs::path& root, const std::string& manifest_path) {
  const fs::path rel(manifest_path);
  const fs::path parent = rel.parent_path();
  // A manifest directly in the root has an empty parent and is turned down, as the root would
  // otherwise become a node.
  if (parent.empty()) return std::nullopt;
  const int fd = ::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The test runs after the append, so `bytes` may pass 1 MiB by less than one buffer. What was
    // read up to there still goes to the parser.
    if (bytes.size() > (1u << 20)) break;  // no manifest is this large
  }
  ::close(fd);
  auto m = parse_manifest(bytes);
  if (!m) return std::nullopt;
  // The path returned is the node's folder, "a/n" for "a/n/.universe-repo.json". The lists built
  // in follow_pull hold the manifest's own path instead, so the two are not interchangeable.
  return Listed{parent.generic_string(), std::move(*m)};
}

// Pairs greedily in list order. An added manifest is used once, so when two deleted nodes share a
// URL and folder name and one was added, the first takes it and the second gets no destination.
// URLs must match exactly here, without normalise_url. Both lists hold manifest paths, whose
// parent is the node.
std::vector<NodeChange> pair_changes(const std::vector<Listed>& deleted, const std::vector<Listed>& added) {
  std::vector<NodeChange> out;
  std::vector<bool> taken(added.size(), false);
  for (const auto& [path, m] : deleted) {
    NodeChange c{fs::path(path).parent_path().generic_string(), m.dir, std::nullopt};
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (taken[i] || added[i].second.url != m.url || added[i].second.dir != m.dir) continue;
      taken[i] = true;
      c.to = fs::path(added[i].first).parent_path().generic_string();
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> head(const fs::path& root) {
  auto r = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD"}, std::chrono::milliseconds(5000));
  // A repository without commits has no HEAD to verify, so git exits with an error and the caller
  // gets nullopt, which makes follow_pull do nothing.
  if (!r || r->code != 0) return std::nullopt;
  std::string id(uni::trim(r->out));
  if (id.empty()) return std::nullopt;
  return id;
}

void follow_pull(const fs::path& root, const std::optional<std::string>& before) {
  if (!before) return;
  if (regular_file(root / "paperloom.json") != Exists::Yes) return;
  // --no-renames makes a moved manifest appear as a deletion plus an addition, which pair_changes
  // joins again. -z keeps unusual path names unquoted, and --no-abbrev gives full object ids for
  // cat-file.
  auto diff = run_git(root,
                      {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", "--diff-filter=AD", *before, "HEAD", "--",
                       ":(glob)**/" + std::string(kManifest)},
                      std::chrono::milliseconds(20000));
  if (!diff || diff->code != 0) return;
  std::string_view out = diff->out;
  // Every path ends in NUL, so without this the split would yield an extra empty piece at the end.
  if (!out.empty() && out.back() == '\0') out.remove_suffix(1);
  const auto pieces = out.empty() ? std::vector<std::string_view>{} : split(out, '\0');
  std::vector<Listed> deleted, added;
  // Pieces alternate between a status record and its path. The bound drops a record that has no
  // path after it.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view status = pieces[i];
    while (!status.empty() && status.front() == ':') status.remove_prefix(1);
    const auto fields = split(status, ' ');
    // The five fields are old mode, new mode, old id, new id and status.
    if (fields.size() != 5 || fields[4].size() != 1) continue;
    const bool is_add = fields[4] == "A";
    if (!is_add && fields[4] != "D") continue;
    // An added file has its content under the new id, a deleted one under the old. Reading the
    // blob from git is what makes a deleted manifest available, since the pull took it off the
    // disk.
    const std::string blob(is_add ? fields[3] : fields[2]);
    auto cat = run_git(root, {"cat-file", "blob", blob}, std::chrono::milliseconds(5000));
    if (!cat || cat->code != 0) continue;
    auto m = parse_manifest(cat->out);
    if (!m) continue;
    (is_add ? added : deleted).emplace_back(std::string(pieces[i + 1]), std::move(*m));
  }
  auto changes = pair_changes(deleted, added);
  if (changes.empty()) return;
  (void)paperloom_core::runtime::run_blocking([&] {
    return follow_node_changes(root, changes, [&](const fs::path& clone) { return clear_to_trash_or_park(root, clone); });
  });
}

// Returns how many clones were moved or cleared. A change that fails a check is skipped and the
// loop goes on; its clone stays where it is.
std::size_t follow_node_changes(const fs::path& root, const std::vector<NodeChange>& changes, const ClearFn& clear) {
  std::size_t done = 0;
  for (const auto& c : changes) {
    if (!is_plain_relative(c.node) || (c.to && !is_plain_relative(*c.to))) continue;
    const fs::path node = root / c.node;
    // The node must still be gone, and its leftover clone a real folder inside the root.
    if (regular_file(node / kManifest) != Exists::No) continue;
    if (check_folders(root, c.node + "/" + c.dir) != OnDisk::Ok) continue;
    const fs::path clone = node / c.dir;
    // A folder of the same name without a .git entry is not taken for a clone and is left alone.
    // The entry may be a file or a folder.
    if (entry_exists(clone / ".git") != Exists::Yes) continue;
    bool cleared = false;
    if (c.to) {
      const auto dest = check_folders(root, *c.to);
      if (dest == OnDisk::Unsafe) continue;
      // A missing destination counts as NotANode, so the clone is cleared, and Occupied leads
      // there too. An unsafe destination or a failed move keeps the clone in place, because
      // neither shows that it is unwanted.
      const MoveOutcome m = dest == OnDisk::Ok ? move_into_node(clone, root / *c.to, c.dir) : MoveOutcome::NotANode;
      if (m == MoveOutcome::Failed) continue;
      cleared = m == MoveOutcome::Moved;
    }
    if (!cleared) {
      if (auto r = clear(clone); !r) {
        log::warn(kTarget, "could not clear away a repo node's clone left behind by a pull",
                  {{"clone", shown(clone)}, {"error", r.error().display()}});
        continue;
      }
      log::info(kTarget, "repo node removed by a pull; cleared its clone out of the tree", {{"clone", shown(clone)}});
    }
    // Has to follow the move or clearing: until then the clone itself keeps the node's folder from
    // being empty.
    prune_empty_dirs(root, node);
    ++done;
  }
  return done;
}

// Looks at the manifest and the destination name but not for links on the way to `node`; both
// callers in this file get Ok from check_folders for it first.
MoveOutcome move_into_node(const fs::path& clone, const fs::path& node, const std::string& dir) {
  switch (regular_file(node / kManifest)) {
    case Exists::No: return MoveOutcome::NotANode;
    case Exists::Unknown: return MoveOutcome::Failed;
    case Exists::Yes: break;
  }
  const fs::path dest = node / dir;
  switch (entry_exists(dest)) {
    case Exists::Yes: return MoveOutcome::Occupied;
    case Exists::Unknown: return MoveOutcome::Failed;
    case Exists::No: break;
  }
  // The ignore rule goes in before the clone arrives, so the library's git has no moment in which
  // it sees the clone as new content. If the rename then fails, just the rule is left behind.
  if (auto g = ensure_node_gitignore(node); !g) {
    log::warn(kTarget, "could not write a repo node's .gitignore", {{"node", shown(node)}, {"error", g.error().display()}});
    return MoveOutcome::Failed;
  }
  // A name taken since the entry_exists test ends in Failed, not Occupied, so follow_node_changes
  // keeps the clone rather than clearing it.
  if (auto r = rename_no_replace(clone, dest); !r) {
    log::warn(kTarget, "could not move a repo node's clone after its node",
              {{"from", shown(clone)}, {"to", shown(dest)}, {"error", r.error().display()}});
    return MoveOutcome::Failed;
  }
  return MoveOutcome::Moved;
}

// Safe to repeat: once a line holds the rule, it returns without writing, and the file keeps its
// exact bytes.
paperloom_core::Status ensure_node_gitignore(const fs::path& node) {
  const fs::path file = node / ".gitignore";
  std::string text;
  // Never through a link: a committed .gitignore link must not redirect the write.
  const int rfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (rfd < 0) {
    if (errno != ENOENT) return std::unexpected(paperloom_core::Error::msg(errno_text(errno)));  // unreadable: never overwritten
  } else {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the read error is saved first.
        const int e = errno;
        ::close(rfd);
        return std::unexpected(paperloom_core::Error::msg(errno_text(e)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(rfd);
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (uni::trim(line) == "/*/") return {};
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  // A missing file and a zero-length one both end up here and get the full explanatory text.
  if (text.empty()) {
    out = std::string(kNodeGitignore);
  } else {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out = text + "\n/*/\n";
  }
  const int wfd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (wfd < 0) return std::unexpected(paperloom_core::Error::msg(errno_text(errno)));
  std::size_t done = 0;
  while (done < out.size()) {
    // write may take fewer bytes than offered, so the loop continues from `done`.
    const ssize_t n = ::write(wfd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(wfd);
      return std::unexpected(paperloom_core::Error::msg(errno_text(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write at close, so its result counts as part of the write.
  if (::close(wfd) != 0) return std::unexpected(paperloom_core::Error::msg(errno_text(errno)));
  return {};
}

std::string parked_name(const fs::path& clone, std::int64_t ms) {
  fs::path p = clone;
  // A trailing slash leaves the filename empty; stepping to the parent turns "/r/n/code/" into
  // "/r/n/code". For "/" the parent is "/" again, and the fallback name below applies.
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  std::string name = p.filename().empty() || p.filename() == "." || p.filename() == ".."
                         ? std::string("repository")
                         : paperloom_core::text::to_valid_utf8(p.filename().native());
  return name + "-removed-" + std::to_string(ms);
}

paperloom_core::Status park(const fs::path& root, const fs::path& clone) {
  // The local data folder must be the root's own, not a link a pull brought in.
  if (check_folders(root, ".paperloom") == OnDisk::Unsafe) return std::unexpected(paperloom_core::Error::msg("the universe's local data folder is not a plain folder"));
  const fs::path dir = root / ".paperloom" / "clones";
  // Absent passes both tests, since create_directories makes the missing levels next. It would
  // also follow a link, which is why the tests come first.
  if (check_folders(root, ".paperloom/clones") == OnDisk::Unsafe) return std::unexpected(paperloom_core::Error::msg("the parking folder is not a plain folder"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(paperloom_core::Error::msg(ec.message()));
  // Two clones with the same name parked in the same millisecond get the same target; the second
  // rename fails and that clone stays where it was.
  return rename_no_replace(clone, dir / parked_name(clone, now_ms()));
}

// A failed trash is logged and not returned; the caller sees an error only when parking fails as
// well.
paperloom_core::Status clear_to_trash_or_park(const fs::path& root, const fs::path& clone) {
  auto t = trash(clone);
  if (t) return {};
  log::warn(kTarget, "no Trash for a removed repo node's clone; keeping it in the universe's local data",
            {{"clone", shown(clone)}, {"error", t.error().display()}});
  return park(root, clone);
}

void prune_empty_dirs(const fs::path& root, const fs::path& start) {
  const fs::path r = root.lexically_normal();
  fs::path cur = start.lexically_normal();
  while (lies_inside(r, cur)) {
    const fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) return;
    // Stops below the root, so a first-level folder stays even when empty. The second half handles
    // a root written with a trailing slash: "/r/" differs from the parent "/r", but its own
    // parent_path equals it.
    if (parent == r || (!r.has_filename() && parent == r.parent_path())) return;
    // Ends the walk when `start` is the root itself, whose parent lies outside.
    if (!lies_inside(r, parent)) return;
    DIR* d = ::opendir(cur.c_str());
    if (d == nullptr) return;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      // A folder holding nothing but .DS_Store counts as empty. The file is removed after the
      // whole scan has found nothing else.
      if (std::strcmp(e->d_name, ".DS_Store") != 0) {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    if (!empty) return;
    (void)::unlink((cur / ".DS_Store").c_str());
    // rmdir refuses a folder that is not empty, so something created after the scan is kept and
    // the climb ends.
    if (::rmdir(cur.c_str()) != 0) return;
    cur = parent;
  }
}

// Returns true only when the clone was moved. Restoring a node's ignore rule gives false, as the
// clone was already at home.
bool rehome_nested_repo(const fs::path& root, const std::string& nested, const std::optional<std::string>& origin_url,
                        const std::vector<Listed>& nodes) {
  if (!is_plain_relative(nested)) return false;
  const fs::path repo = root / nested;
  const fs::path parent = repo.parent_path();
  if (parent.empty()) return false;
  if (regular_file(parent / kManifest) == Exists::Yes) {
    if (auto g = ensure_node_gitignore(parent); !g) {
      log::warn(kTarget, "could not restore a repo node's .gitignore", {{"node", shown(parent)}, {"error", g.error().display()}});
    }
    return false;
  }
  if (!origin_url) return false;
  if (check_folders(root, nested) != OnDisk::Ok) return false;
  const std::string want = normalise_url(*origin_url);
  const Listed* candidate = nullptr;
  for (const auto& n : nodes) {
    // URLs are compared in normalised form here, because the clone's origin may be spelled
    // differently from the manifest.
    if (normalise_url(n.second.url) != want || !is_plain_relative(n.first)) continue;
    // An unknown answer counts as "there is something": never a candidate.
    if (entry_exists(root / n.first / n.second.dir) != Exists::No) continue;
    if (check_folders(root, n.first) != OnDisk::Ok) continue;
    // Nodes whose clone name is already taken were passed over above, so of two nodes with the
    // same URL, one with its clone in place leaves the other as the sole candidate. With both
    // free, nothing tells which is right, and the clone stays.
    if (candidate != nullptr) return false;  // two nodes claim it
    candidate = &n;
  }
  if (candidate == nullptr) return false;
  // The folder name comes from the node's manifest, so a clone at "stray" can end up as "code".
  if (move_into_node(repo, root / candidate->first, candidate->second.dir) != MoveOutcome::Moved) return false;
  log::info(kTarget, "moved a repo node's stranded clone back into its node",
            {{"from", shown(repo)}, {"node", candidate->first}});
  prune_empty_dirs(root, parent);
  return true;
}

}  // namespace paperloom_lib::universe::repo_clones
