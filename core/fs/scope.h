// Where the front end's file commands may write, and from where an export or an
// upload may take files. A page's call names a place; the program decides:
// inside a library, inside the program's own export and download folders, or a
// file or folder the user picked in a file dialog of this run. Everything else
// is refused with a text that says so. Below that, whatever the place, stands a
// floor: the credential stores, the start-up and search-path entries of the
// desktop and the shell, every ".git" entry and what it holds, and the
// program's own settings and data folders are never written through a page's call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs/guard.h"

namespace paperloom_core::files {

inline constexpr std::string_view kFloorText =
    "access denied: path is a start-up, configuration or program file that no page may write";
// The refusal of a folder the researcher's own tools search: ~/go/bin,
// ~/.cargo/bin, ~/texmf, ~/.texlive* and the like.
inline constexpr std::string_view kToolFolderText =
    "access denied: path is a folder where your own tools look for programs or TeX files (such as ~/go/bin or "
    "~/texmf), so no page may write there";
// The refusal of a place in another account's home folder.
inline constexpr std::string_view kOtherHomeText =
    "access denied: path lies in another account's home folder, which no page may write";

// The refusal of a place in a folder another account owns.
inline constexpr std::string_view kOtherOwnerText =
    "access denied: path lies in a folder of another account, which no page may write";

// For tests: the home folders of the other accounts, in place of the account
// database's; nothing goes back to the database.
void set_account_homes_for_tests(std::optional<std::vector<std::filesystem::path>> homes);

// A file or folder the user picked in a file dialog (opened, saved or chosen).
// The place counts for the rest of the run; a folder counts with everything in it.
void note_picked(const std::filesystem::path& path);
// A folder of the program's own that receives exports or downloads.
void note_program_folder(const std::filesystem::path& path);
// Forgets the picks and folders noted so far (for tests).
void forget_noted_places();

// A place the native side offered or the user picked that stays granted after
// a restart: noted as `note_picked` notes it, and kept in the program's own
// grants file (`granted_places_file`), which only the program writes. The
// dialogs keep every pick this way, and so does the detected Zotero folder.
void grant_place(const std::filesystem::path& path);
// The grants file: "granted-places.json" in the program's data folder
// (<data>/paperloom); nothing without a home or data folder.
std::optional<std::filesystem::path> granted_places_file();
// Forgets this run's picks and reads the kept grants again, as a new start does.
void reload_granted_places();

// The library the path lies in: the nearest folder above it (or itself) that
// holds a library's data folder ".paperloom", links resolved, that the
// researcher chose (`is_chosen_root`, core/fs/chosen_roots.h) and that
// `guard_library_root` allows; a data folder planted anywhere else makes no library.
std::optional<std::filesystem::path> library_root(const std::filesystem::path& path);

// True when a component of the path is named ".git" (in any case: a library
// may sit on a file system that folds it). Git takes a ".git" folder, or a
// ".git" file naming another folder, as the repository whose settings choose
// the programs it runs: the program's own git makes and changes them, a page never.
bool names_git_entry(const std::filesystem::path& path);

// The one decision of where a library may be: every command that makes, opens,
// locks or accepts a library's folder asks here. Everything in a library is the
// page's to write, so a library is never the root folder, the home folder or a
// folder above it, a dot-folder of the home folder (~/.config, ~/.local, ~/.ssh,
// ...) or anything in one, a folder in, at or above the XDG configuration,
// state, cache or data homes, nor a folder the floor protects. The one
// exception is the program's own data folder (<data>/com.paperloom): any folder
// inside it except the program's own entries (`kProgramDataEntries`, dot-names)
// may be a library, the default library "library" among them. Nothing when the
// folder may be a library, else the refusal in the researcher's words, saying
// what to choose instead.
Status guard_library_root(const std::filesystem::path& folder);

// What the program keeps in its own data folder besides libraries: never a
// library, never written through a page.
inline constexpr std::string_view kProgramDataEntries[] = {
    "tools", "webkit", "embeddings", "paperloom", "logs", "voice-models", "whisper-models", "kokoro-tts"};
// The start of every refusal of `guard_library_root`, for the front end to know it by.
inline constexpr std::string_view kRootRefusalMark = "can't be a library";

// The floor alone: `guard_write` (credentials, shell start-up files) and the
// start-up, search-path and git configuration entries, any entry named ".git"
// and anything inside one (as named or where links lead), the program's own
// settings and data folders (the libraries in its data folder excepted).
Status guard_floor(const std::filesystem::path& path);
// The guard of every write a page's call asks for: the floor, then the place.
Status guard_front_write(const std::filesystem::path& path);
// The guard of files a page's call has the program read and pass on (an
// export's sources and resources, an upload's attachments): the credential
// guard, then the same places as writing.
Status guard_front_source(const std::filesystem::path& path);

// The one decision of what a page's call may read, copy or send: the path,
// links resolved, lies in a library, in the program's own folders, or in a
// place picked or granted (above), is not a ".git" entry, and passes the
// credential guard. Everything else is refused, whether protected or not.
Status guard_front_read(const std::filesystem::path& path);

// A page-given file opened once: the name is resolved by the kernel (no
// "/proc" magic links), and what was opened is judged by its descriptor, so a
// link swapped in between the check and the read changes nothing. Only a
// regular file is opened (a pipe or a device is refused at once, never waited
// on); the descriptor is open for reading.
Result<GuardedFile> open_front_file(const std::filesystem::path& path);
// Where an open file really is (links resolved), read from the descriptor.
Result<std::filesystem::path> opened_path(const GuardedFile& file);
// The rest of an open file; past `max_bytes` it fails with EFBIG.
Result<std::string> read_opened(const GuardedFile& file, std::uintmax_t max_bytes = UINTMAX_MAX);
// The whole file through `open_front_file`; past `max_bytes` it fails with EFBIG.
Result<std::string> read_front_file(const std::filesystem::path& path, std::uintmax_t max_bytes = UINTMAX_MAX);
// Copies a file opened through `open_front_file` to `target`, whole or not at
// all; the target passes `guard_front_write` first.
Status copy_front_file(const std::filesystem::path& source, const std::filesystem::path& target);
// A page-given folder, resolved and judged the same way; the answer is the
// folder's real path, for listing or walking it.
Result<std::filesystem::path> resolve_front_folder(const std::filesystem::path& path);
// A page-given file or folder (what exists there), resolved and judged the
// same way: its real path. A pipe, a socket or a device is refused.
Result<std::filesystem::path> resolve_front_entry(const std::filesystem::path& path);

// The allowed place that holds `resolved` (a path whose links are resolved,
// but for its last entry), compared by name: the nearest library root at or
// above it, else a noted folder holding it, else, for a noted file, the folder
// the file is in; when `reading`, also the program's own readable folders.
// Nothing when no place holds it. For acting beneath a place's descriptor
// (core/fs/beneath.h), after the guard judged the path.
std::optional<std::filesystem::path> allowed_place(const std::filesystem::path& resolved, bool reading);

// For acting beneath a place's descriptor (core/fs/beneath.h): the guard of
// writing (`writing`: `guard_front_write`) or reading (`guard_front_read`)
// a name the kernel walked with no link on its way, judged by its normal text
// `real` as where it leads and by its file (`st`, when one is there), and the
// allowed place that holds it (`allowed_place`), in one judgement. Nothing
// when its text cannot stand for where it leads (`judged_as_text`) or the
// guard refuses it: such a name is judged as any other, which gives the
// refusal.
std::optional<std::string> place_by_text(std::string_view real, const struct stat* st, bool writing);

// Where the native side saw the researcher choose the place of a new folder
// (a new library, a clone): `resolved` (links resolved) lies inside a folder
// picked in a folder dialog, inside a library, or in the program's own area
// for libraries, where the default library is. A place merely typed is none
// of these: it is made only once the researcher confirms it in the window.
bool in_chosen_place(const std::filesystem::path& resolved);

// The guard of a repository on this computer that a page's call names as the
// source of git history (a clone, a pull, a remote): the credential guard, then
// a library, a folder the user picked in a folder dialog, or a repository
// granted as a source (`grant_repository_source`). The refusal names the button
// that picks one.
Status guard_local_repository(const std::filesystem::path& path);

// The button of the clone form and of the sync pane's remote that picks a
// repository on this computer, as the refusals name it.
inline constexpr std::string_view kRepositoryButton = "“Choose folder…”";

// A repository the researcher picked in the folder dialog as the source of a
// clone or as a library's remote: from then on (and after a restart: kept in
// the grants file under "sources") git may take history from it and send
// history to it. It is granted for nothing else: the page's file commands do
// not read or write it, it opens no library and it is no chosen root. The
// folder must be a git repository (a work tree with its ".git", or a bare
// repository) outside the credential stores; else the refusal in the
// researcher's words, and nothing is granted.
Status grant_repository_source(const std::filesystem::path& path);

}  // namespace paperloom_core::files
