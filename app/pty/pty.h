// Namespace paperloom_lib::commands::pty, the path its callers name; it lives in app/pty/.
// Pseudo-terminals running the user's shell for the terminal panes. Terminals
// belong to the process: any window may write to, resize, attach to or end any
// of them by id, and their output goes to every window as "pty:data" events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"

namespace paperloom_lib::commands::pty {

// The output kept per terminal for a pane that attaches later.
inline constexpr std::size_t kReplayBytes = 262'144;
// What the reader may have queued for the emitter before it waits: a program
// printing without end is slowed down to the pace of the events instead of
// filling memory.
inline constexpr std::size_t kChannelBytes = std::size_t{4} << 20;

// A terminal's start: the shell (else $SHELL, else /bin/bash) with its arguments
// (else "-l"), the folder (else the home folder), the size (else 80x24) and
// variables added to the program's own.
struct PtyCreateOpts {
  std::optional<std::string> shell;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::map<std::string, std::string>> env;
};

// Starts a terminal; its output goes to `events` as "pty:data", its end as "pty:exit".
std::expected<std::uint64_t, std::string> create_terminal(const PtyCreateOpts& opts,
                                                          paperloom_core::events::SinkPtr events);
// Writes all of `data` to the terminal's input; nothing for an unknown id.
std::expected<void, std::string> write_input(std::uint64_t id, std::string_view data);
void resize_terminal(std::uint64_t id, std::uint16_t cols, std::uint16_t rows);

// The kept output of a terminal and the number of its last event.
struct AttachAnswer {
  std::string data;
  std::uint64_t seq = 0;
};
std::optional<AttachAnswer> attach_terminal(std::uint64_t id);
// Ends the terminal's child (hang-up, then kill) and forgets it, without an exit event.
void kill_terminal(std::uint64_t id);
void set_key_focus(std::string_view window_label, bool focused);

// Kills and forgets every terminal (the main window is gone).
void close_all_ptys();

// Whether a terminal pane of the window has the keyboard focus.
bool terminal_has_key_focus(std::string_view window_label);

// The length of the longest prefix of `bytes` that ends on a UTF-8 character
// boundary, looking back at most three bytes (the emitter's partial flush).
std::size_t complete_prefix(std::string_view bytes);

}  // namespace paperloom_lib::commands::pty
