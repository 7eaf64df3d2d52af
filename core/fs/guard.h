// The guard of paths that come from the page: the well-known credential stores
// of the home folder stay out of reach of every file the front end names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct stat;

namespace paperloom_core::files {

inline constexpr std::string_view kProtectedText = "access denied: path is a protected credential location";
// The refusal of a name with a NUL character in it, the NUL shown as "\0".
std::string nul_refusal(std::string_view path);
// The refusal of a name no system call takes as it is: one holding a NUL
// (`nul_refusal`), or one longer than the system's limit (PATH_MAX), refused
// at once with none of it resolved. Nothing for any other name.
std::optional<std::string> name_refusal(std::string_view path);

// This process's own descriptors folder ("/proc/self/fd"), held open: where
// the link of an open descriptor is read and the file it holds is opened
// again, by the descriptor's number alone rather than by a name walked from
// the top each time. -1 without process files. A child made by fork opens
// its own (the one held is its parent's descriptors).
int own_fds_folder();
// The link of an open descriptor (readlink(2) of "/proc/self/fd/<fd>").
ssize_t read_descriptor_link(int fd, char* buf, std::size_t size);
// The file an open descriptor holds, opened again with `flags` (and
// O_CLOEXEC): the very file, whatever its name now leads to.
int reopen_descriptor(int fd, int flags);

// The user's home folder: $HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();
// The path with links resolved as far as it exists; the part below the deepest
// existing ancestor is normalised lexically, so "new/../.ssh" cannot slip past.
// Nothing when no ancestor resolves.
std::optional<std::filesystem::path> resolve_for_guard(const std::filesystem::path& path);
// The name judgement of `guard_path` for a path whose links are resolved
// already (`resolve_for_guard`, or where a descriptor leads): the kernel's
// process files and the protected places, compared as they are, not resolved
// again. The file itself is judged by `guard_inode`.
Status guard_resolved_name(const std::filesystem::path& resolved, const std::optional<std::filesystem::path>& home);
// The same for `guard_write`: the above and the start-up places.
Status guard_resolved_write_name(const std::filesystem::path& resolved, const std::optional<std::filesystem::path>& home);
// The same two judgements of a resolution as its absolute, lexically normal
// text: `guard_resolved_write_name` when `writing`, else `guard_resolved_name`.
Status guard_resolved_text(std::string_view real, const std::optional<std::filesystem::path>& home, bool writing);
// Whether the normal text of a name the kernel opened with no link on its
// way (RESOLVE_NO_SYMLINKS) may stand, for the judgements above, for where it
// leads, with no need to ask the kernel: not where, on a file system that
// takes names regardless of case, the same name in other letters could be the
// kernel's process files or a protected (`writing`: or start-up) place.
// `lower`, when given, is `real` in ASCII lower case already.
bool judged_as_text(std::string_view real, const std::optional<std::filesystem::path>& home, bool writing,
                    std::string_view lower = {});
// Whether a folder (links resolved) holds, or lies in, one of the protected or
// start-up places of `home` (each resolved as the guards compare them).
bool holds_guarded_place(const std::filesystem::path& resolved_folder, const std::filesystem::path& home);
// Nothing when the path may be used, else the refusal. `guard_path` is the
// guard of reading (and of anything that names a file): the credential folders,
// the keyrings, git's credential stores and the kernel's process files.
Status guard_path(const std::filesystem::path& path);
Status guard_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);
// The protected and start-up places of a home as they are resolved now: the
// same object while nothing on the way to any of them changed, for keeping a
// judgement made against them (see core/fs/places.h).
std::shared_ptr<const void> home_places_now(const std::filesystem::path& home);
// The guard of creating, writing, renaming or removing: the above, and the
// shell's start-up files and the desktop's autostart entries, which would run
// what was written at the next log-in.
Status guard_write(const std::filesystem::path& path);
Status guard_write(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// A file is also judged by what it is, not only by its name: a hard link to a
// protected file, made anywhere, reads as that file. A regular file with more
// than one name is refused when one of its other names is protected, or when
// the protected places cannot all be looked through to clear it. `guard_path`
// and `guard_write` apply this to the file the path names (when it exists).
Status guard_inode(const struct stat& st, const std::optional<std::filesystem::path>& home);

// A file opened for reading after `guard_path` passed its name, and judged again
// by the descriptor itself, so what is read is the file that was judged. Closed
// when it goes.
class GuardedFile {
 public:
  GuardedFile() = default;
  explicit GuardedFile(int fd) : fd_(fd) {}
  GuardedFile(GuardedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  GuardedFile& operator=(GuardedFile&& other) noexcept;
  GuardedFile(const GuardedFile&) = delete;
  GuardedFile& operator=(const GuardedFile&) = delete;
  ~GuardedFile();
  int fd() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The guard's refusal (kind as `guard_path` gives it), or the operating
// system's error opening the file (an `Error::io`).
Result<GuardedFile> open_guarded(const std::filesystem::path& path);
// The whole file through `open_guarded`; a folder is refused as reading one
// would be (EISDIR). Past `max_bytes` the read fails with EFBIG.
Result<std::string> read_guarded(const std::filesystem::path& path, std::uintmax_t max_bytes = UINTMAX_MAX);
// Copies a file read through `open_guarded` to `target` (created or replaced).
Status copy_guarded(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace paperloom_core::files
