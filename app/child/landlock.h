// The kernel-enforced limit of a helper program's files (Landlock): what the
// child may read and run, and where it may write, fixed before it starts and
// kept by everything it starts in turn. Whatever a document, a repository's
// files or a configuration makes the program open, the rest of the home folder
// stays out of its reach.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace paperloom_lib::child {

struct Confinement {
  // Folders (with what they hold) and files the program may read and run.
  std::vector<std::filesystem::path> read;
  // Folders and files the program may also write, make and remove entries in.
  std::vector<std::filesystem::path> write;
  // Other programs it starts by the path given here (the Typst that Pandoc
  // runs): each may be read and run as the program itself is (program_places).
  std::vector<std::filesystem::path> programs;
};

// The Landlock version the kernel offers; 0 without Landlock (the first time a
// run asks for it the log says so, once).
int landlock_abi();

// A rule set made from `c`, the system's own folders (/usr, /etc, /opt, the
// dynamic loader's folders, the devices every program opens) and what the
// program may read of its own (program_places), ready for `restrict_self_to`
// in the child; -1 when the kernel has no Landlock. `search_path` is the PATH
// the program runs with. Paths that do not exist are left out. An error when
// Landlock is there and the rule set could not be made: the program then does
// not run.
std::expected<int, std::error_code> make_ruleset(const Confinement& c, const std::filesystem::path& program,
                                                 std::string_view search_path = {});

// In the child between fork and exec: only system calls, nothing allocated.
// Returns the errno of the failure, 0 on success.
int restrict_self_to(int ruleset_fd) noexcept;

// What a program may read and run of its own: its file; for a script ("#!"),
// its interpreter, links resolved (the program an "env" line names looked up
// on `search_path`), taken in the same way; and, for a file that lies outside
// the home folder, its installation: its folder, for a "bin" folder the prefix
// above it (a tool and its data, a script and its runtime), and the folder of
// the name it was given when that is a link from elsewhere. No such folder is
// taken when it holds the home folder, the user's data, configuration or cache
// folder, or the temporary folder. A tool installed in the home (the file, or
// the name it was given) reads only its own installation folder there: the
// prefix of its "bin" folder or of "bin/<platform>" (~/texlive/2024,
// ~/opt/pandoc-3.5), when that is a folder of its own: not the home, not a
// dot-folder such as ~/.local, ~/.config or ~/.cargo nor in one, and holding
// no private, protected or start-up place. A tool in ~/bin, in ~/.local/bin or
// straight in the home, or a copy the program downloaded into its own data
// folder, reads its own file and nothing else of the home.
std::vector<std::filesystem::path> program_places(const std::filesystem::path& program,
                                                  std::string_view search_path = {});

}  // namespace paperloom_lib::child
