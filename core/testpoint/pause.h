// Places where a crash test can hold the program at its work, so that a kill
// lands mid-operation every time instead of by luck of timing. Off unless the
// test's environment switches it on; then cheap: one flag read per point.
//
//   PAPERLOOM_PAUSE_TRACE=FILE   every point reached appends "NAME\tWHERE\n" to FILE
//                                (WHERE: the file or folder the point works on)
//   PAPERLOOM_PAUSE_AT=NAME[#N]  the Nth arrival at NAME (the first without #N)
//                                appends "NAME PID\n" to PAPERLOOM_PAUSE_REPORT
//                                and waits there until the process is killed
//
// At a child point the program first lets the child it just started run for
// PAPERLOOM_PAUSE_AFTER_MS (0 when unset), then stops the child's process
// group, so that what is killed is a child at its work, not one already done.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

namespace paperloom_core::testpoint {

void pause_point(std::string_view name, std::string_view where = {});
// A child started by the program: the point's name is "child:", the program's
// file name and its first word that is no option ("child:git commit" for
// "git -c core.hooksPath=/dev/null commit -q").
void pause_point_child(std::span<const std::string> argv, std::string_view cwd, pid_t pid);

}  // namespace paperloom_core::testpoint
