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

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// The folder of a judged entry as the judgement itself opened it (O_PATH |
// O_DIRECTORY, no link on the way), with the way to it watched for changes
// (core/fs/places.h) and the state of the watched ways then. While that
// state stands nothing on the way changed, so the act takes this folder as
// it is rather than walking to it again; the first act takes it.
struct HeldFolder {
  explicit HeldFolder(int fd, std::uint64_t epoch) : fd(fd), epoch(epoch) {}
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  std::atomic<int> fd;
  std::uint64_t epoch;
};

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
  // The folder holding the entry, when the judgement held it (above).
  std::shared_ptr<HeldFolder> held;
};

// Judges the path where it leads with `guard_front_write` (Write) or
// `guard_front_read` (Read), once; the refusal names the path as given.
Result<Beneath> judge_beneath(const std::filesystem::path& path, Reach reach, LastEntry last = LastEntry::Followed);

// A new folder that becomes a library (the picker's new library, a clone's
// target), which need not lie in an allowed place yet: judged once where it
// leads with `guard_library_root`, held as the nearest folder above it that
// exists and the names to make below it, and whether the native side saw
// the researcher choose that place (`in_chosen_place`). Fails with EEXIST
// when the folder is there already.
struct NewFolder {
  Beneath at;
  bool seen = false;
  // The folder as it will be once made, links above it resolved.
  std::filesystem::path made() const;
};
Result<NewFolder> judge_new_library_folder(const std::filesystem::path& path);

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

// A new folder made below its held place (`make_new_folder`): the folder that
// holds it and its name there, both held open, and whether this call made it
// (false: it was there already, someone else's).
struct MadeFolder {
  GuardedFile parent;  // O_PATH | O_DIRECTORY
  std::string name;
  GuardedFile folder;  // O_RDONLY | O_DIRECTORY
  bool made = false;
};
// Makes the folder `fresh` names, and the folders missing above it, one name at
// a time below the held place with no link followed (`mkdirat`).
Result<MadeFolder> make_new_folder(const NewFolder& fresh);
// Takes back a folder `make_new_folder` made: what lies in it, walked through
// its held descriptor without following a link, then the folder itself from its
// held parent, if the entry there is still that folder. A folder on the way
// swapped for a link meanwhile changes nothing outside.
Status remove_made_folder(const MadeFolder& made);

// The refusal of a walk that met a link: the place changed after it was judged.
Error changed_refusal(const std::filesystem::path& shown);

// For tests: runs between the judgement and the act, where a swap would land.
void set_beneath_hook(std::function<void(const Beneath&)> hook);

}  // namespace paperloom_core::files
