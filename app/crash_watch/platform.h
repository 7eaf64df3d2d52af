// The Linux side of the crash watch: small probes of /proc, the fatal-signal
// and exit hooks that write crash.log, and the system journal reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace paperloom_lib::crash_watch {
struct Sentinel;
struct JournalFindings;
}  // namespace paperloom_lib::crash_watch

namespace paperloom_lib::crash_watch::platform {

std::optional<std::string> boot_id();
std::optional<std::string> program_name(long pid);
// Whether `pid` is alive and runs a program of our own name (true when a name cannot be read).
bool is_same_program_running(long pid);
// "PRETTY_NAME" of os-release, then "kernel " and the kernel release.
std::vector<std::string> os_description();

// Opens crash.log for appending and installs the fatal-signal handlers and the
// exit hook; without the file nothing is installed.
void install_hooks(const std::filesystem::path& crash_log);

// From now on the first SIGTERM or SIGINT (unless a memory-pressure killer sent
// it) calls `quit` on a thread of its own instead of ending the process and
// leaves no record; a second one ends the process as a fatal signal. Call after
// install_hooks; once per process.
void quit_on_termination(std::function<void()> quit);
// Gives the calling thread an alternate signal stack, so that a stack overflow
// still runs the handler (and leaves its record). Safe to call more than once.
void arm_thread_signal_stack();

// The session's clean-end mark, read by the handler without a lock.
bool clean();
// Sets the mark; answers whether it was set already.
bool set_clean();

// Runs journalctl over the previous session's window; at most ~4 s.
JournalFindings journal_for(const Sentinel& previous);

}  // namespace paperloom_lib::crash_watch::platform
