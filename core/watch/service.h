// The process's file-watch service, on inotify. Every watch of the program (a
// file of the front end, a library root, the library's own background work)
// is a subscription of one service: one inotify descriptor, one thread. A
// folder that two subscriptions watch is one kernel watch shared by both, kept
// until the last of them ends. Each subscription gathers its own changes into
// batches (see Settle) and gets them on the service's thread, one at a time.
//
// Stopping is clean: the thread sleeps in poll() beside an eventfd that stop()
// writes, and stop() joins it. Once a subscription has ended, its handler is
// not running and never runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace paperloom_core::watch {

enum class ChangeKind { Create, Remove, ModifyData, ModifyMetadata, ModifyName, Access, Other };

struct Change {
  ChangeKind kind;
  std::vector<std::filesystem::path> paths;
};

struct Batch {
  std::vector<Change> events;
  std::vector<std::string> errors;  // a batch holds either events or errors
};

// How a subscription's changes become batches.
enum class Settle {
  // The batch goes out once the interval has passed since the last change
  // that was new to it; a change it already holds (same kind, same path) is
  // merged and does not extend the wait.
  Quiet,
  // The batch goes out the interval after the first event of a burst, however
  // the burst goes on; every event of the watched folders opens or joins one.
  Window,
};

struct Options {
  bool recursive = false;  // every folder below the root too, present and future
  bool files_too = false;  // the root may be a plain file
  Settle settle = Settle::Quiet;
  std::chrono::milliseconds interval{250};
  // Told of every change as it is read from the kernel, before any batching or
  // merging: on the thread that reads (the service's, or one in sync()), under
  // the service's lock, so it must be quick and must not call the service. A
  // change of kind Other without a path says the watch lost track of changes
  // (the kernel's queue overflowed, or reading it failed); with a path, that
  // the folder is no longer watched.
  std::function<void(const Change&)> on_read;
};

using Handler = std::function<void(const Batch&)>;

struct State;

// A live subscription; ending it (stop() or the destructor) removes it from
// the service and waits for a call of its handler that is running at that
// moment, unless it is ended from inside that very call.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { stop(); }

  void stop();
  explicit operator bool() const { return state_ != nullptr; }

  // Reads whatever the kernel holds for the service right now, so that every
  // change made before the call (the kernel queues a change within the call
  // that makes it) has reached `on_read` when it returns. False when the
  // subscription has ended or the service has stopped: it then vouches for
  // nothing.
  bool sync();
  // Whether the folder, spelled as the subscription spells its folders (the
  // root as given, then "/" and each name), is watched for it at this moment.
  bool watches(std::string_view folder) const;

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

class Service {
 public:
  // Opens the descriptors and starts the thread; a failure is kept and given
  // back by every subscribe().
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Watches `root`. The error is the system's (ECANCELED once stopped).
  std::expected<Subscription, std::error_code> subscribe(const std::filesystem::path& root, const Options& options,
                                                         Handler handler);
  // Wakes the thread and joins it; every subscription then stays silent.
  // Called again, or from a handler, it does no harm.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// A subscription of the process's service, which starts on first use.
std::expected<Subscription, std::error_code> subscribe(const std::filesystem::path& root, const Options& options,
                                                       Handler handler);
// Stops the process's service at exit. Its subscriptions fall silent; a later
// subscribe() starts a fresh service.
void shutdown();

}  // namespace paperloom_core::watch
