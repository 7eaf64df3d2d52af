// Namespace paperloom_lib::commands::git, the path its callers name; it lives in app/git/.
// The field table of a git run's output, for the commands that answer it and its
// JSON form; apart from runner.h so that the runner's users need no JSON reader.
#pragma once

#include "app/git/runner.h"
#include "core/json/record.h"

PL_JSON_RECORD(paperloom_lib::commands::git::GitCommandOutput, field("stdout", &T::out), field("stderr", &T::err),
               field("exitCode", &T::exit_code), field("gitMissing", &T::git_missing),
               field("dubiousOwnership", &T::dubious_ownership).omit_if_absent());
