// Which folders a command may treat as a library. Only the commands that open a
// library (taking its lock, subscribing to its workspace) make its data folder
// `.paperloom`, and only in an existing folder of the user's that the credential
// guard allows and that the researcher chose as a library (core/fs/chosen_roots.h);
// every other command that names a `rootPath` is refused unless that folder
// already is such a library, so that no command makes `~/.ssh`, `~` or any
// folder never picked one by naming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/read.h"

namespace paperloom_lib::commands {
struct CommandSpec;
}

namespace paperloom_lib::ipc::library_gate {

// The commands that open a library and may make its data folder.
bool opens_library(std::string_view command);

// Nothing when the call may run, else the refusal to answer. The roots are
// taken where the command's reader takes them: "rootPath" at the top or inside
// the "args" record, by name, or by position when a record comes as the list
// of its fields (the places found once from the command's argument shape;
// without a shape, by name at both places). Every root a call carries is
// judged, so that a library named at the top cannot stand in for another
// folder inside. Commands of the app's own preferences (`app_*`), the menus
// (`menu_*`) and the guarded file commands (`fs_*`) name folders that need not
// be libraries and pass, and so do the commands that let go of a root
// (closing, releasing its lock, unsubscribing), which touch nothing on the disk.
std::optional<std::string> check(const commands::CommandSpec& command, const paperloom_core::json::Json& args);

}  // namespace paperloom_lib::ipc::library_gate
