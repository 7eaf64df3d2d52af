// The ordered end of the process: the background upkeep that writes into the open
// libraries on its own is stopped, the workspace state of every open library is
// flushed (the two for at most two seconds, on a thread of its own) and then every
// library lock of the process is released. The subsystems that own those register
// here.
#pragma once

#include <filesystem>
#include <functional>

namespace paperloom_lib {

// The per-user log folder: <data>/paperloom/logs, or the same two folders in the
// temporary folder when there is no data folder. Computes only.
std::filesystem::path log_dir();

void on_exit_stop(std::function<void()> stop);
void on_exit_flush(std::function<void()> flush);
void on_exit_release(std::function<void()> release);
void release_universes_for_exit();

}  // namespace paperloom_lib
