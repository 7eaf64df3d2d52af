// The kernel-enforced limit of a helper program's files (Landlock): what the
// child may read and run, and where it may write, fixed before it starts and
// kept by everything it starts in turn. Whatever a document, a repository's
// files or a configuration makes the program open, the rest of the home folder
// stays out of its reach.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace paperloom_lib::child {

struct Confinement {
  // Folders (with what they hold) and files the program may read and run.
  std::vector<std::filesystem::path> read;
  // Folders and files the program may also write, make and remove entries in.
  std::vector<std::filesystem::path> write;
};

// The Landlock version the kernel offers; 0 without Landlock (the first time a
// run asks for it the log says so, once).
int landlock_abi();

// A rule set made from `c`, the system's own folders (/usr, /etc, the devices
// every program opens) and the folder the program lies in, ready for
// `restrict_self_to` in the child; -1 when the kernel has no Landlock. Paths
// that do not exist are left out. An error when Landlock is there and the rule
// set could not be made: the program then does not run.
std::expected<int, std::error_code> make_ruleset(const Confinement& c, const std::filesystem::path& program);

// In the child between fork and exec: only system calls, nothing allocated.
// Returns the errno of the failure, 0 on success.
int restrict_self_to(int ruleset_fd) noexcept;

// The folders of a program's own installation: its folder and, for a "bin"
// folder, the prefix above it (a tool and its data, a script and its runtime).
std::vector<std::filesystem::path> program_folders(const std::filesystem::path& program);

}  // namespace paperloom_lib::child
