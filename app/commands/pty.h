// Pseudo-terminals running the user's shell for the terminal panes. Terminals
// belong to the process: any window may write to, resize, attach to or end any
// of them by id, and their output goes to every window as "pty:data" events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace paperloom_lib::commands::pty {

// The output kept per terminal for a pane that attaches later.
inline constexpr std::size_t kReplayBytes = 262'144;
// What the reader may have queued for the emitter before it waits: a program
// printing without end is slowed down to the pace of the events instead of
// filling memory.
inline constexpr std::size_t kChannelBytes = std::size_t{4} << 20;

// Kills and forgets every terminal (the main window is gone).
void close_all_ptys();

// Whether a terminal pane of the window has the keyboard focus.
bool terminal_has_key_focus(std::string_view window_label);

// The length of the longest prefix of `bytes` that ends on a UTF-8 character
// boundary, looking back at most three bytes (the emitter's partial flush).
std::size_t complete_prefix(std::string_view bytes);

}  // namespace paperloom_lib::commands::pty
