#include "core/fs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/fs/places.h"
#include "core/fs/scope.h"

namespace paperloom_core::files {

namespace stdfs = std::filesystem;

namespace {

std::mutex& bn_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const Beneath&)>& bn_hook() {
  static auto* hook = new std::function<void(const Beneath&)>;
  return *hook;
}

void bn_run_hook(const Beneath& at) {
  std::function<void(const Beneath&)> hook;
  {
    std::lock_guard lock(bn_hook_mu());
    hook = bn_hook();
  }
  if (hook) hook(at);
}

Error bn_io(int err) { return Error::io(error::IoError::from_errno(err)); }

Error bn_outside(const stdfs::path& shown, Reach reach) {
  if (reach == Reach::Write) {
    return Error::msg("not allowed to write " + shown.string() +
                      ": the program writes only inside a library, its own export folder, or a place picked in a file dialog");
  }
  return Error::msg("not allowed to read " + shown.string() +
                    ": only files inside a library, the program's own folders, or a place picked in a file dialog "
                    "or dropped on the window are used");
}

bool bn_within(const stdfs::path& path, const stdfs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;
    if (p == path.end() || p->native() != q->native()) return false;
  }
  return true;
}

// openat2, or nothing (ENOSYS) on a kernel without it.
long bn_openat2(int dir, const char* name, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = resolve;
  if (flags & O_CREAT) how.mode = 0666;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One name below `dir`, no link followed: RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
// or O_NOFOLLOW where the kernel has no openat2 (a single name cannot climb).
// A link there fails with ELOOP (only O_PATH | O_NOFOLLOW, asked for, opens
// the link itself).
int bn_open_below(int dir, const std::string& name, int flags) {
  long fd = bn_openat2(dir, name.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0 && errno == ENOSYS) fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    // A link where a folder is wanted reads as a link, not as a file.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return static_cast<int>(fd);
}

// A folder by its real name (links resolved when it was judged): a link now
// anywhere on the way means it changed, and is refused.
Result<GuardedFile> bn_open_real_folder(const stdfs::path& folder, const stdfs::path& shown) {
  long fd = bn_openat2(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0 && errno == ENOSYS) {
    // Component by component from the top, none of them a link.
    GuardedFile at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.fd() < 0) return std::unexpected(bn_io(errno));
    for (const auto& part : folder.relative_path()) {
      if (part.empty()) continue;
      GuardedFile next(bn_open_below(at.fd(), part.native(), O_PATH | O_DIRECTORY));
      if (next.fd() < 0) {
        if (errno == ELOOP) return std::unexpected(changed_refusal(shown));
        return std::unexpected(bn_io(errno));
      }
      at = std::move(next);
    }
    return at;
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == EXDEV) return std::unexpected(changed_refusal(shown));
    return std::unexpected(bn_io(errno));
  }
  return GuardedFile(static_cast<int>(fd));
}

// Walks `names` down from `dir`, making missing folders when asked.
Result<GuardedFile> bn_walk(GuardedFile dir, const std::vector<std::string>& names, std::size_t count, bool make_missing,
                            const stdfs::path& shown) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = names[i];
    GuardedFile next(bn_open_below(dir.fd(), name, O_PATH | O_DIRECTORY));
    if (next.fd() < 0 && errno == ENOENT && make_missing) {
      if (::mkdirat(dir.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(bn_io(errno));
      next = GuardedFile(bn_open_below(dir.fd(), name, O_PATH | O_DIRECTORY));
    }
    if (next.fd() < 0) {
      if (errno == ELOOP || errno == EXDEV) return std::unexpected(changed_refusal(shown));
      return std::unexpected(bn_io(errno));
    }
    dir = std::move(next);
  }
  return dir;
}

// The names of `p` below `place` (which holds it, both normal texts), "" for
// the place itself.
std::string_view text_below_place(std::string_view p, std::string_view place) {
  if (p.size() <= place.size()) return {};
  return p.substr(place == "/" ? 1 : place.size() + 1);
}

// The real folder `names[0..count)` below `place` (links resolved when it was
// judged) opened in one walk that refuses any link (RESOLVE_NO_SYMLINKS): the
// same folder the walk name by name from the place would reach, or nothing
// (the walk by name then tells why: a folder to make, a link swapped in, a
// kernel without openat2).
GuardedFile bn_open_whole(const stdfs::path& place, const std::vector<std::string>& names, std::size_t count) {
  std::string folder = place.native();
  for (std::size_t i = 0; i < count; ++i) {
    if (folder.size() > 1) folder.push_back('/');
    folder += names[i];
  }
  if (folder.size() >= PATH_MAX) return GuardedFile();
  const long fd = bn_openat2(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  return GuardedFile(fd < 0 ? -1 : static_cast<int>(fd));
}

// The allowed places recently acted in, each held open (O_PATH |
// O_DIRECTORY, reached with no link on the way) for the state of the watched
// ways it was opened in: the folders in a place are walked to from there, not
// from the top each time. A few places are kept; a new state drops them.
struct HeldPlaces {
  std::mutex mu;
  std::uint64_t epoch = 0;
  std::vector<std::pair<std::string, std::shared_ptr<GuardedFile>>> places;
};
constexpr std::size_t kHeldPlaces = 8;

// `place` held in state `epoch`, its way watched: the one held already, or
// opened now. Nothing when it cannot be opened with no link on the way.
std::shared_ptr<GuardedFile> bn_held_place(const std::string& place, std::uint64_t epoch) {
  static auto* held = new HeldPlaces;
  {
    std::lock_guard lock(held->mu);
    if (held->epoch == epoch) {
      for (const auto& [text, fd] : held->places) {
        if (text == place) return fd;
      }
    }
  }
  const long fd = bn_openat2(AT_FDCWD, place.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return nullptr;
  auto opened = std::make_shared<GuardedFile>(static_cast<int>(fd));
  std::lock_guard lock(held->mu);
  if (held->epoch != epoch) {
    if (held->epoch > epoch) return opened;  // another thread is in a later state already
    held->places.clear();
    held->epoch = epoch;
  }
  if (held->places.size() >= kHeldPlaces) held->places.erase(held->places.begin());
  held->places.emplace_back(place, opened);
  return opened;
}

// A name with no link on its way judged as its own text, in one judgement:
// an absolute, normal name whose folder the kernel opens meeting no link
// (RESOLVE_NO_SYMLINKS), and whose last name there is no link. Its text is
// then where it leads, and the guard's answer gives the place too
// (`place_by_text`); the folder is opened from the place held open, and stays
// held for the act, the way to it watched first. Nothing when the name is not
// such a one, or when its text cannot stand for where it leads or is refused:
// it is then judged as any other name, which gives the refusal in its own
// words.
std::optional<Beneath> bn_judge_by_text(const stdfs::path& path, Reach reach) {
  const std::string& text = path.native();
  if (text.size() < 2 || text.size() >= PATH_MAX || !normal_absolute(text)) return std::nullopt;
  PlacesMoment moment;
  const bool writing = reach == Reach::Write;
  // Judged first as a name with no file there, or one file of one name;
  // what is there is looked at below, and anything else judged again with it.
  auto place = place_by_text(text, nullptr, writing);
  if (!place || !within_resolved(text, *place)) return std::nullopt;
  const auto slash = text.rfind('/');
  const std::string_view folder = slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash);
  const char* name = text.c_str() + slash + 1;
  // Watched before it is looked at: a change from now on ends the state.
  const bool watched = watch_folder_way(folder);
  const auto epoch = places_epoch();
  GuardedFile held;
  if (watched && epoch && within_resolved(folder, *place)) {
    if (auto root = bn_held_place(*place, *epoch)) {
      // Below the place, no link on the way and never above it.
      const std::string_view rest = text_below_place(folder, *place);
      char rest_z[PATH_MAX];
      rest.copy(rest_z, rest.size());
      rest_z[rest.size()] = '\0';
      held = GuardedFile(static_cast<int>(bn_openat2(root->fd(), rest.empty() ? "." : rest_z, O_PATH | O_DIRECTORY,
                                                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)));
    }
  }
  if (held.fd() < 0) {
    char folder_z[PATH_MAX];
    folder.copy(folder_z, folder.size());
    folder_z[folder.size()] = '\0';
    held = GuardedFile(static_cast<int>(
        bn_openat2(AT_FDCWD, folder_z, O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)));
  }
  if (held.fd() < 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(held.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing of that name, not even a link.
    if (errno != ENOENT) return std::nullopt;
  } else if (S_ISLNK(st.st_mode)) {
    return std::nullopt;
  } else if (S_ISDIR(st.st_mode) || st.st_nlink > 1) {
    // A folder may be a place itself; a file of several names is judged by them.
    place = place_by_text(text, &st, writing);
    if (!place || !within_resolved(text, *place)) return std::nullopt;
  }
  Beneath at{path, path, stdfs::path(*place), {}, LastEntry::Followed, false, nullptr};
  if (text.size() > place->size()) {
    const std::string_view below = text_below_place(text, *place);
    for (std::size_t i = 0; i <= below.size();) {
      std::size_t end = below.find('/', i);
      if (end == std::string_view::npos) end = below.size();
      if (end > i) at.below.emplace_back(below.substr(i, end - i));
      i = end + 1;
    }
  }
  if (watched && epoch && !at.below.empty()) at.held = std::make_shared<HeldFolder>(held.release(), *epoch);
  return at;
}

}  // namespace

Error changed_refusal(const stdfs::path& shown) {
  return Error::msg("refused: the way to " + shown.string() +
                    " changed after it was checked (a folder on it is now a link); nothing was done");
}

void set_beneath_hook(std::function<void(const Beneath&)> hook) {
  std::lock_guard lock(bn_hook_mu());
  bn_hook() = std::move(hook);
}

Result<Beneath> judge_beneath(const stdfs::path& path, Reach reach, LastEntry last) {
  auto guard = [&](const stdfs::path& p) { return reach == Reach::Write ? guard_front_write(p) : guard_front_read(p); };
  if (path.empty()) return std::unexpected(bn_io(ENOENT));
  if (auto bad = name_refusal(path.native())) return std::unexpected(Error::msg(*bad));
  // Most names: resolved, judged and placed at once.
  if (last == LastEntry::Followed) {
    if (auto at = bn_judge_by_text(path, reach)) return std::move(*at);
  }
  // The page's name as it reads, for the rule on ".git" entries by name.
  std::error_code ec;
  const stdfs::path named = stdfs::absolute(path, ec).lexically_normal();
  if (reach == Reach::Write && names_git_entry(named)) {
    if (auto g = guard_front_write(path); !g) return std::unexpected(g.error());
    return std::unexpected(Error::msg(std::string(kFloorText)));
  }
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const stdfs::path trimmed(text);
  const stdfs::path name = trimmed.filename();
  std::optional<stdfs::path> resolved;
  if (last == LastEntry::Itself && !name.empty() && name != "." && name != "..") {
    const stdfs::path parent = trimmed.has_parent_path() ? trimmed.parent_path() : stdfs::path(".");
    if (auto p = resolve_for_guard(parent)) resolved = *p / name;
  } else {
    resolved = resolve_for_guard(path);
  }
  if (!resolved || !resolved->is_absolute()) {
    if (auto g = guard(path); !g) return std::unexpected(g.error());
    return std::unexpected(bn_outside(path, reach));
  }
  // Judged once, where it leads; a refusal names the path as the page gave it.
  if (auto g = guard(*resolved); !g) {
    if (auto named_guard = guard(path); !named_guard) return std::unexpected(named_guard.error());
    return std::unexpected(g.error());
  }
  auto place = allowed_place(*resolved, reach == Reach::Read);
  if (!place || !bn_within(*resolved, *place)) {
    if (auto g = guard(path); !g) return std::unexpected(g.error());
    return std::unexpected(bn_outside(path, reach));
  }
  Beneath at{path, *resolved, *place, {}, last, false};
  if (last == LastEntry::Followed) {
    struct stat st {};
    at.dangling = ::lstat(resolved->c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  auto it = resolved->begin();
  for (auto q = place->begin(); q != place->end() && it != resolved->end(); ++q, ++it) {
  }
  for (; it != resolved->end(); ++it) {
    if (!it->empty()) at.below.push_back(it->native());
  }
  return at;
}

Result<NewFolder> judge_new_library_folder(const stdfs::path& path) {
  if (auto bad = name_refusal(path.native())) return std::unexpected(Error::msg(*bad));
  PlacesMoment moment;
  const auto resolved = resolve_for_guard(path);
  if (!resolved || !resolved->is_absolute()) return std::unexpected(bn_io(ENOENT));
  if (auto g = guard_library_root(*resolved); !g) {
    if (auto named = guard_library_root(path); !named) return std::unexpected(named.error());
    return std::unexpected(g.error());
  }
  NewFolder fresh{Beneath{path, *resolved, *resolved, {}, LastEntry::Followed, false}, false};
  Beneath& at = fresh.at;
  for (;;) {
    struct stat st {};
    if (::lstat(at.place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    if (!at.place.has_relative_path()) return std::unexpected(bn_io(ENOENT));
    at.below.insert(at.below.begin(), at.place.filename().native());
    at.place = at.place.parent_path();
  }
  if (at.below.empty()) return std::unexpected(bn_io(EEXIST));
  fresh.seen = in_chosen_place(*resolved);
  return fresh;
}

stdfs::path NewFolder::made() const {
  stdfs::path out = at.place;
  for (const auto& name : at.below) out /= name;
  return out;
}

HeldFolder::~HeldFolder() {
  if (const int f = fd.exchange(-1); f >= 0) ::close(f);
}

Result<OpenParent> open_parent(const Beneath& at, bool make_missing) {
  bn_run_hook(at);
  if (at.held && !at.below.empty()) {
    // The folder the judgement opened, unless something on the way to it
    // changed since (then it is walked to again, and a link met refused).
    GuardedFile folder(at.held->fd.exchange(-1));
    if (const auto now = places_epoch_now(); folder.fd() >= 0 && now && *now == at.held->epoch) {
      return OpenParent{std::move(folder), at.below.back()};
    }
  }
  if (at.below.empty()) {
    if (!at.place.has_relative_path()) return std::unexpected(bn_io(EBUSY));
    PL_ASSIGN_OR_RETURN(GuardedFile folder, bn_open_real_folder(at.place.parent_path(), at.shown));
    return OpenParent{std::move(folder), at.place.filename().native()};
  }
  if (GuardedFile whole = bn_open_whole(at.place, at.below, at.below.size() - 1); whole.fd() >= 0) {
    return OpenParent{std::move(whole), at.below.back()};
  }
  PL_ASSIGN_OR_RETURN(GuardedFile place, bn_open_real_folder(at.place, at.shown));
  PL_ASSIGN_OR_RETURN(GuardedFile folder, bn_walk(std::move(place), at.below, at.below.size() - 1, make_missing, at.shown));
  return OpenParent{std::move(folder), at.below.back()};
}

Result<MadeFolder> make_new_folder(const NewFolder& fresh) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, open_parent(fresh.at, true));
  MadeFolder out;
  out.made = ::mkdirat(parent.folder.fd(), parent.name.c_str(), 0777) == 0;
  if (!out.made && errno != EEXIST) return std::unexpected(bn_io(errno));
  out.folder = GuardedFile(bn_open_below(parent.folder.fd(), parent.name, O_RDONLY | O_DIRECTORY));
  if (out.folder.fd() < 0) {
    if (errno == ELOOP || errno == EXDEV) return std::unexpected(changed_refusal(fresh.at.shown));
    return std::unexpected(bn_io(errno));
  }
  out.parent = std::move(parent.folder);
  out.name = std::move(parent.name);
  return out;
}

namespace {

// Empties the held folder `dir`: files and links unlinked, folders (never a
// link) opened below it and emptied the same way, then removed.
Status bn_empty_folder(int dir, int depth) {
  if (depth > 256) return std::unexpected(bn_io(ELOOP));
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(bn_io(errno));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    return std::unexpected(bn_io(err));
  }
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  Status result;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      GuardedFile sub(bn_open_below(dir, name, O_RDONLY | O_DIRECTORY));
      if (sub.fd() < 0) {
        result = std::unexpected(bn_io(errno));
        continue;
      }
      if (auto r = bn_empty_folder(sub.fd(), depth + 1); !r) result = r;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && result) result = std::unexpected(bn_io(errno));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && result) {
      result = std::unexpected(bn_io(errno));
    }
  }
  return result;
}

}  // namespace

Status remove_made_folder(const MadeFolder& made) {
  if (!made.made || made.folder.fd() < 0 || made.parent.fd() < 0) return {};
  PL_TRY(bn_empty_folder(made.folder.fd(), 0));
  struct stat held {}, there {};
  if (::fstat(made.folder.fd(), &held) != 0) return std::unexpected(bn_io(errno));
  // Someone put another entry under the name meanwhile: it is not ours to remove.
  if (::fstatat(made.parent.fd(), made.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != held.st_dev ||
      there.st_ino != held.st_ino) {
    return {};
  }
  if (::unlinkat(made.parent.fd(), made.name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(bn_io(errno));
  return {};
}

Result<GuardedFile> open_folder(const Beneath& at, bool make_missing) {
  bn_run_hook(at);
  if (GuardedFile whole = bn_open_whole(at.place, at.below, at.below.size()); whole.fd() >= 0) return whole;
  PL_ASSIGN_OR_RETURN(GuardedFile place, bn_open_real_folder(at.place, at.shown));
  return bn_walk(std::move(place), at.below, at.below.size(), make_missing, at.shown);
}

Result<GuardedFile> open_entry(const Beneath& at, int flags) {
  PL_ASSIGN_OR_RETURN(OpenParent parent, open_parent(at, false));
  auto link_found = [&]() -> Error {
    // A link where a followed entry was judged: what it leads to now is not opened.
    if (at.last == LastEntry::Followed && at.dangling) return bn_io(ENOENT);
    return changed_refusal(at.shown);
  };
  struct stat st {};
  const bool is_link = ::fstatat(parent.folder.fd(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  if (is_link && !(at.last == LastEntry::Itself && (flags & O_PATH))) return std::unexpected(link_found());
  const bool the_link = at.last == LastEntry::Itself && (flags & O_PATH);
  GuardedFile entry(bn_open_below(parent.folder.fd(), parent.name, the_link ? flags | O_NOFOLLOW : flags));
  if (entry.fd() < 0) {
    if (errno == ELOOP || errno == EXDEV) return std::unexpected(link_found());
    return std::unexpected(bn_io(errno));
  }
  if (at.last == LastEntry::Followed && ::fstat(entry.fd(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(link_found());
  return entry;
}

}  // namespace paperloom_core::files
