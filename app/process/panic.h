// The panic record. A fatal failure of the process (an uncaught exception, a
// start-up step that cannot go on) is logged and appended to panic.log in the log
// folder before the process ends:
//
//   <empty line>
//   === panic @ unix=<seconds> thread=<name> loc=<file>:<line>:<column> ===
//   <message>
//   <backtrace>
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace paperloom_lib {

// Installs the terminate handler that records uncaught exceptions.
void install_panic_hook(std::filesystem::path panic_log);

// The record's text, as appended to the file.
std::string panic_record(long long unix_seconds, std::string_view thread, std::string_view location,
                         std::string_view message, std::string_view backtrace);

// The calling thread's name: its own, "main" for the main thread, "<unnamed>" otherwise.
std::string current_thread_name();

// Records the failure and ends the process (abort).
[[noreturn]] void panic(std::string_view message, std::source_location loc = std::source_location::current());

// Records a panic without ending the process (the caller decides how to end).
void record_panic(std::string_view message, std::string_view location);

}  // namespace paperloom_lib
