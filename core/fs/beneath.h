// Acting on a page-given path through descriptors. A name judged and then
// used again by name can lead elsewhere by the time it is used: another
// process swaps a folder on the way for a link, and the write, the rename or
// the listing lands outside the place that was judged. Here the path is
// resolved once and judged where it leads (the guards of core/fs/scope.h);
// the allowed place that holds it is then opened, and the folders below it
// are walked one name at a time without following any link
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so what is written, moved, removed
// or listed is the entry that was judged, in the folder that was judged. A
// link met on the way (one swapped in meanwhile) refuses the call.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs/guard.h"

namespace paperloom_core::files {

enum class Reach { Read, Write };

// Whether the last entry of the path is taken where it leads (a file written,
// listed or tested through its link) or as itself (a link renamed or trashed
// is the link).
enum class LastEntry { Followed, Itself };

// A judged path: where it leads, the allowed place holding that, and the
// names from the place down to the entry (empty when the entry is the place).
struct Beneath {
  std::filesystem::path shown;     // as the page gave it, for texts
  std::filesystem::path resolved;  // where it led when judged
  std::filesystem::path place;     // the allowed folder that holds it, links resolved
  std::vector<std::string> below;
  LastEntry last = LastEntry::Followed;
  // Followed, and a link that led nowhere when judged: nothing is there.
  bool dangling = false;
};

// Judges the path where it leads with `guard_front_write` (Write) or
// `guard_front_read` (Read), once; the refusal names the path as given.
Result<Beneath> judge_beneath(const std::filesystem::path& path, Reach reach, LastEntry last = LastEntry::Followed);

// A new library's folder where the user typed it (which need not be an allowed
// place yet): judged once with `guard_library_root` where it leads, and held
// as the nearest folder above it that exists and the names to make below it.
Result<Beneath> judge_new_library_folder(const std::filesystem::path& path);

// The folder that holds the entry, walked from the place's descriptor with no
// link on the way, and the entry's name in it. Missing folders on the way are
// made when `make_missing`. When the entry is the place itself, its parent
// folder, opened by its real name with no link on the way.
struct OpenParent {
  GuardedFile folder;  // O_PATH | O_DIRECTORY
  std::string name;
};
Result<OpenParent> open_parent(const Beneath& at, bool make_missing);

// The judged folder itself, walked the same way from the place's descriptor
// with no link on the way (missing folders made when `make_missing`) and held
// open (O_PATH | O_DIRECTORY): what is then made, written or renamed by *at
// calls inside it stays in that very folder, whatever its name leads to later.
Result<GuardedFile> open_folder(const Beneath& at, bool make_missing);

// The entry itself, walked the same way and opened with `flags` (O_NOFOLLOW
// is added). A link found where a followed entry was judged is refused (it
// was swapped in); one judged as itself is opened as the link (with O_PATH).
// Fails with the system's error (an `Error::io`, ENOENT when nothing is there).
Result<GuardedFile> open_entry(const Beneath& at, int flags);

// The refusal of a walk that met a link: the place changed after it was judged.
Error changed_refusal(const std::filesystem::path& shown);

// For tests: runs between the judgement and the act, where a swap would land.
void set_beneath_hook(std::function<void(const Beneath&)> hook);

}  // namespace paperloom_core::files
