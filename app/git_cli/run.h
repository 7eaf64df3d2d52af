// The one way the program starts git: every git process, of the background
// synchronisation and of the front end's commands, runs through run_with (on
// the program's child runner, app/child/run.h), which passes configuration through git's environment (never on its command line,
// where `ps` would show tokens), forbids terminal prompts, and enforces an
// overall time limit and an optional no-progress limit by killing git's whole
// process group.
//
// run_with blocks the calling thread until git ends; call it from the
// asynchronous runtime or the blocking pool, never from the toolkit's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/child/run.h"

namespace paperloom_lib::git_cli {

struct ConfigPair {
  std::string key;
  std::string value;
  bool operator==(const ConfigPair&) const = default;
};

// The runner is the program's one child runner (app/child/run.h); git's
// runs are ones labelled "git".
using EnvVar = child::EnvVar;
using RawOutput = child::Output;
using Error = child::Error;
using Result = child::Result;
using Limits = child::Limits;
using child::duration_text;

// Names, in a run's environment, the folder of the run's own files (an SSH
// key, the known hosts) that git and ssh may read under the run's file limits.
inline constexpr std::string_view kRunFilesVariable = "PAPERLOOM_GIT_RUN_FILES";

// Every run is confined (app/child/landlock.h): git may write only in the
// repository it works in (the folder it runs in when there is none), and read
// besides the system's folders only git's own configuration files, the run's
// own files and the local repositories among its operands and remotes that
// `paperloom_core::files::guard_local_repository` allows (written to by a push).
// `confined` false is for the program's own writes of the user's global
// configuration, which git makes beside it in the home folder.
Result run_with(const std::filesystem::path& cwd, std::vector<std::string> args, const std::vector<EnvVar>& env,
                const std::optional<std::string>& input, Limits limits, bool confined = true);

// What a git run in `cwd` (its repository's top `top`, when there is one) with
// these arguments may read and write.
child::Confinement git_reach(const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& top,
                             const std::vector<std::string>& rest, const std::vector<EnvVar>& env);

// True while a git run of this process works in `dir`, in a folder inside it or
// in a folder that holds it (a run in the repository's top level touches the
// lock files of every folder below).
bool runs_inside(const std::filesystem::path& dir);

// A helper program of git's (ssh-keyscan, say) under the same limits and
// process-group handling; argv[0] is looked up on the search path.
Result run_program(const std::vector<std::string>& argv, Limits limits);

// Whether the installed git takes configuration through GIT_CONFIG_* variables
// (git 2.31 and later). Probed once per process.
bool config_env_supported();

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view text);

// Leading "-c key=value" pairs of an argument list, and what follows them.
struct SplitArgs {
  std::vector<ConfigPair> pairs;
  std::vector<std::string> rest;
};
SplitArgs split_leading_config(std::vector<std::string> args);

// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> from `first` on, then GIT_CONFIG_COUNT;
// nothing at all without pairs.
void set_config_env(std::vector<EnvVar>& env, const std::vector<ConfigPair>& pairs, std::size_t first);

// The pairs the program adds to every git run of its own: core.hooksPath at a
// place with no hooks, the file-system monitor off, no editor or pager, no
// "ext::" transport and no bare repository found by git's own search, so no
// program planted in a configuration file or in a repository runs. (Config
// pairs of the environment outrank every file.)
std::vector<ConfigPair> own_config();

// The repository a run in `cwd` works in, checked before git starts: the
// nearest folder at or above `cwd` with a ".git". A ".git" that is a file or
// a link (it would name another folder), a ".git/commondir", or a repository
// configuration that names a program (an SSH command, a credential helper, a
// diff, merge or filter driver, an include, ...) is refused with the text
// that says so; git then does not run. A run in a repository has git search
// no higher than it (GIT_CEILING_DIRECTORIES).
struct Repository {
  std::optional<std::filesystem::path> top;
  std::optional<std::string> refusal;
};
Repository find_repository(const std::filesystem::path& cwd);

// GIT_CONFIG_COUNT of the program's own environment (0 when absent or not a number).
std::size_t inherited_config_count();

// The command line and the variables one run adds to the inherited environment.
struct Invocation {
  std::vector<std::string> argv;  // "git" first
  std::vector<EnvVar> env;        // in the order they are set; later ones win
};
Invocation build_invocation(const std::vector<ConfigPair>& pairs, const std::vector<std::string>& rest,
                            const std::vector<EnvVar>& caller_env, bool env_config, std::size_t inherited);

// Removes git's progress lines ("Receiving objects: …", "remote: Total … (delta …") from captured text.
std::string strip_progress(std::string_view text);

// Configuration pairs the backend's git access adds for a command (its arguments
// without their leading pairs), and the rewrite that hides the push relay's
// loopback address in git's output. Installed once by the backend session at
// start-up; without it no pairs are added and output passes unchanged.
using ConfigForFn = std::function<std::vector<ConfigPair>(std::span<const std::string> args)>;
using OutputFilterFn = std::function<std::string(std::string text)>;
void set_backend_hooks(ConfigForFn config_for, OutputFilterFn hide_relay);
std::vector<ConfigPair> backend_config_for(std::span<const std::string> args);
std::string hide_push_relay(std::string text);

}  // namespace paperloom_lib::git_cli
