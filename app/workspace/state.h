// The one owner of each library root's workspace state. An owner is a thread of
// its own that holds the state, applies actions in arrival order, answers with the
// whole state, tells the subscribed web views of every change and writes
// `paperloom.json` once edits have paused for the quiet period (250 ms), off its
// own thread so that a slow disk never delays an answer.
//
// Closing a library, the git synchronisation and the exit path reach a running
// owner through try_handle_for_root and call flush (before git touches the
// folder) and reload (after git changed it).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/workspace/actions.h"
#include "app/workspace/clock.h"
#include "core/error.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::workspace::state {

using actions::RootStateDTO;
using actions::WorkspaceAction;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::json::Json;

inline constexpr std::string_view kStateFile = "paperloom.json";
inline constexpr std::string_view kDataFolder = ".paperloom";
inline constexpr std::string_view kStateChanged = "workspace:state-changed";
inline constexpr std::string_view kReadOnly = "workspace:read-only";
inline constexpr std::size_t kQueueBound = 64;

struct OwnerOptions {
  // Sends one event to the web views of one label; failures stay inside.
  std::function<void(const std::string& label, std::string_view event, const Json& payload)> emit_to;
  // Raised after the document lists reached the disk (the README index reads them).
  std::function<void(const std::string& root)> nudge_readme;
  // Replaces the state file; the atomic writer unless a test needs a failing disk.
  std::function<Status(const std::filesystem::path& target, std::string_view bytes)> write;
  // Runs a quiet-period save away from the owner's thread (the blocking pool).
  std::function<void(std::function<void()>)> spawn;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds quiet{250};
};

namespace detail {
struct Queue;
}

// A cheap, copyable way to the owner. Every request fails with "channel closed"
// once the owner has stopped.
class RootHandle {
 public:
  explicit RootHandle(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}

  // `root_text` is the root as this subscriber spelled it; its events carry it.
  Result<RootStateDTO> subscribe(std::string label, std::string root_text);
  void unsubscribe(std::string label);
  Result<RootStateDTO> mutate(WorkspaceAction action);
  // Writes the current state now; a write that fails is answered as a failure and
  // the edits stay for the next save.
  Status flush();
  // Reads the file anew. Edits not written yet are applied again on top of it, so
  // a pull never swallows what the user did during it.
  Result<RootStateDTO> reload();
  // Queues the last save and the owner's end; does not wait for them.
  void shutdown();

  bool same_owner(const RootHandle& other) const { return queue_ == other.queue_; }

 private:
  std::shared_ptr<detail::Queue> queue_;
};

// An owner and its thread; destroying it stops the owner (with its last save) and
// waits for the thread.
class Owner {
 public:
  Owner(std::filesystem::path root, OwnerOptions options);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  RootHandle handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct LoadedState {
  RootStateDTO state;
  bool read_only = false;
};

// Reads the root's state file: absent gives (and writes) the default state; a
// file that cannot be read, does not parse or does not read as a state is set
// aside as "paperloom.json.corrupt-<seconds>" first; a newer schema opens
// read-only. Never fails. When a damaged file cannot be set aside the root opens
// read-only, so that nothing is ever written over it.
LoadedState load_root_state(const std::filesystem::path& root,
                            const std::function<Status(const std::filesystem::path&, std::string_view)>& write = {});
Status save_now(const std::filesystem::path& root, const RootStateDTO& state,
                const std::function<Status(const std::filesystem::path&, std::string_view)>& write = {});

// One spelling per folder: absolute, `.` and `..` resolved, symlinks followed,
// no trailing slash.
std::string canonical_root(std::string_view root);

// The process-wide owners, one per folder whatever the spelling.
RootHandle handle_for_root(shell::ShellHost* host, const std::string& root);
std::optional<RootHandle> try_handle_for_root(const std::string& root);
// Queues Shutdown to every owner (exit); does not wait.
void flush_all_roots();
// Flushes every owner in turn, waiting for each; errors are ignored.
void flush_all_roots_in_place();

// Writes the pending state of the root's owner when one runs: nothing when none
// runs (none is started), else the flush's outcome as the close of a root wants it.
std::optional<paperloom_core::Status> flush_if_running(const std::string& root);

// Set by the README index upkeep when it starts; called with the canonical root.
void set_readme_nudge(std::function<void(const std::string& root)> nudge);

// What every workspace subscription starts in the background (the README index
// upkeep's boot, then the git synchronisation's), set by those services.
using SubscribeBoot = std::function<void(shell::ShellHost* host, const std::string& root)>;
void set_subscribe_boot(SubscribeBoot boot);
// Starts the boot on the runtime without waiting for it; nothing when none is set.
void start_subscribe_boot(shell::ShellHost* host, const std::string& root);

}  // namespace paperloom_lib::workspace::state
