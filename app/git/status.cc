// Namespace paperloom_lib::commands::git::status, the path its callers name; it lives in app/git/.
#include "app/git/status.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/git/runner.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::git::status {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Watches folders with git status and sends each result as JSON to the folder's subscribers. The
// first subscription to a folder creates an entry and a detached thread, which checks that the
// folder is a repository's top level and then polls until the entry is cancelled or its turn
// passes to a newer thread. Later subscribers share that entry and get its last result at once.
// Git runs and sends happen outside the locks, so state is checked again after each run. Removing
// the last subscriber cancels the entry.
struct Snapshot {
  bool ok = false;
  std::string raw, err;
  int exit_code = 0;
  bool not_repo = false, git_missing = false;

  Json to_json() const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["raw"] = raw;
    j["stderr"] = err;
    j["exitCode"] = exit_code;
    j["notRepo"] = not_repo;
    j["gitMissing"] = git_missing;
    return j;
  }
};

// The fields are guarded by pollers_mu. Shared ownership keeps an entry alive for a thread still
// using it after it has left the map.
struct PollerEntry {
  std::string cwd;
  // Empty until a result is stored; subscribe also reads this to decide whether a poller is
  // needed.
  std::optional<Json> last;
  std::map<std::uint64_t, std::shared_ptr<Send>> subscribers;
  // Final: the entry leaves the map at the same moment, and a later subscription makes a new one.
  bool cancelled = false;
  // Set when the start check fails, and reversible: subscribe or refresh clears it and starts a
  // new poller.
  bool stopped = false;
  // The poller allowed to run for this entry. Starting one takes a new number,
  // so a poller that outlived its turn (the entry was emptied and made again,
  // or restarted) sees it is no longer current and ends: one poller per folder.
  std::uint64_t generation = 0;
  std::condition_variable wake;  // with the POLLERS mutex; rings on cancel
};
using EntryPtr = std::shared_ptr<PollerEntry>;

// No function holds two of these at once, so there is no lock order to keep. A change that nests
// them would have to introduce one.
std::mutex pollers_mu, subs_mu, webviews_mu;
std::map<std::string, EntryPtr>& pollers() {
  static std::map<std::string, EntryPtr> m;
  return m;
}
std::map<std::uint64_t, std::string>& subscriptions() {
  static std::map<std::uint64_t, std::string> m;
  return m;
}
std::map<std::uint64_t, std::string>& sub_webviews() {
  static std::map<std::uint64_t, std::string> m;
  return m;
}
std::atomic<std::uint64_t> next_sub_id{1};
std::atomic<std::int64_t> period_ms{2500};
std::atomic<std::size_t> running{0};

bool not_a_repository(const std::string& err) {
  return paperloom_core::text::unicode::ascii_lower(err).find("not a git repository") != std::string::npos;
}

// True while `entry` is the folder's live entry and `generation` its current poller.
bool current(const EntryPtr& entry, std::uint64_t generation) {
  // The caller must hold pollers_mu. Comparing the pointer matters because the same folder may
  // meanwhile have a new entry under the same key.
  auto it = pollers().find(entry->cwd);
  return it != pollers().end() && it->second == entry && !entry->cancelled && !entry->stopped &&
         entry->generation == generation;
}

// Copying the pointers lets the sends run without the lock. A subscriber removed in between can
// therefore still receive this one snapshot.
std::vector<std::shared_ptr<Send>> channels(const PollerEntry& e) {
  std::vector<std::shared_ptr<Send>> out;
  out.reserve(e.subscribers.size());
  for (const auto& [id, send] : e.subscribers) out.push_back(send);
  return out;
}

void send_all(const std::vector<std::shared_ptr<Send>>& to, const Json& snapshot) {
  for (const auto& s : to) (void)(*s)(snapshot);
}

Snapshot poll_status(const std::string& cwd) {
  // --no-optional-locks stops this background status from taking the index lock, which could make
  // a git command of the user fail.
  auto o = run_git_limited(
      cwd, argv({"--no-optional-locks", "status", "--porcelain=v1", "--branch", "--untracked-files=all"}), {20s, {}});
  Snapshot s;
  s.ok = o.exit_code == 0;
  s.raw = std::move(o.out);
  s.exit_code = o.exit_code;
  // Reads the error text before it is moved into the snapshot below.
  s.not_repo = o.exit_code != 0 && not_a_repository(o.err);
  s.git_missing = o.git_missing;
  s.err = std::move(o.err);
  return s;
}

// Publishes one poll of the entry's folder; false when the poller must end.
bool poll_and_publish(const EntryPtr& entry, std::optional<std::uint64_t> generation) {
  std::string cwd;
  {
    std::lock_guard lock(pollers_mu);
    // A poller must still be the current one; a refresh passes no generation and needs only a live
    // entry. The count test comes first because operator[] would otherwise insert an empty entry.
    if (generation ? !current(entry, *generation)
                   : (pollers().count(entry->cwd) == 0 || pollers()[entry->cwd] != entry || entry->cancelled ||
                      entry->stopped)) {
      return false;
    }
    cwd = entry->cwd;
  }
  const Json snapshot = poll_status(cwd).to_json();
  std::vector<std::shared_ptr<Send>> to;
  {
    std::lock_guard lock(pollers_mu);
    if (entry->cancelled) return false;
    // Storing the result and copying the channels under one lock means a new subscriber is either
    // in this list or finds the result in last.
    entry->last = snapshot;
    to = channels(*entry);
  }
  send_all(to, snapshot);
  return true;
}

std::optional<Snapshot> start_check(const std::string& cwd) {
  // The prefix is the path from the repository's top level to the folder: blank at the top, "src/"
  // in a subfolder. No value returned means polling may begin.
  auto o = run_git_limited(cwd, argv({"rev-parse", "--show-prefix"}), {5s, {}});
  Snapshot s;
  if (o.git_missing) {
    s.exit_code = -1;
    s.git_missing = true;
    return s;
  }
  if (o.exit_code != 0 && not_a_repository(o.err)) {
    // The exit code stays 0 and the error text empty here, so a reader must look at ok and
    // notRepo.
    s.not_repo = true;
    return s;
  }
  if (o.exit_code != 0) {
    s.err = std::move(o.err);
    s.exit_code = -1;
    return s;
  }
  if (!paperloom_core::text::unicode::trim(o.out).empty()) {
    s.not_repo = true;  // inside a repository, but not its top level
    return s;
  }
  return std::nullopt;
}

void poll_loop(EntryPtr entry, std::uint64_t generation) {
  std::string cwd;
  {
    std::lock_guard lock(pollers_mu);
    if (!current(entry, generation)) return;
    cwd = entry->cwd;
  }
  if (auto failed = start_check(cwd)) {
    const Json snapshot = failed->to_json();
    std::vector<std::shared_ptr<Send>> to;
    {
      std::lock_guard lock(pollers_mu);
      // The check ran unlocked for up to 5 s, so the entry may have been cancelled or handed on
      // since.
      if (!current(entry, generation)) return;
      entry->stopped = true;
      entry->last = snapshot;
      to = channels(*entry);
    }
    send_all(to, snapshot);
    return;
  }
  for (;;) {
    if (!poll_and_publish(entry, generation)) return;
    std::unique_lock lock(pollers_mu);
    if (!current(entry, generation) || entry->subscribers.empty()) return;
    // Read on every round, so a new period applies from the next sleep and not to one in progress.
    const auto period = std::chrono::milliseconds(period_ms.load());
    // Waiting releases the mutex. A cancel or a newer generation ends the sleep early, while a
    // spurious wake goes back to waiting.
    entry->wake.wait_for(lock, period, [&] { return !current(entry, generation); });
    if (!current(entry, generation)) return;
  }
}

// Called with pollers_mu held: hands the entry to a new poller.
std::uint64_t next_generation(PollerEntry& e) {
  e.generation += 1;
  e.wake.notify_all();  // an older poller still sleeping ends now
  return e.generation;
}

void start_poller(EntryPtr entry, std::uint64_t generation) {
  // Counted before the thread exists, so running_pollers includes it as soon as this returns. No
  // lock is taken here, which lets refresh call it while holding pollers_mu.
  running.fetch_add(1);
  std::thread([entry = std::move(entry), generation] {
    poll_loop(entry, generation);
    running.fetch_sub(1);
  }).detach();
}

}  // namespace

std::uint64_t subscribe(const std::string& cwd, const std::string& webview_label, Send send) {
  const std::uint64_t id = next_sub_id.fetch_add(1);
  auto handle = std::make_shared<Send>(std::move(send));
  EntryPtr entry;
  std::optional<std::uint64_t> start;
  std::optional<Json> last;
  {
    std::lock_guard lock(pollers_mu);
    auto& slot = pollers()[cwd];
    if (!slot) {
      slot = std::make_shared<PollerEntry>();
      slot->cwd = cwd;
    }
    entry = slot;
    if (entry->stopped) {
      entry->stopped = false;
      entry->last.reset();
      // A second subscriber arriving during the first poll finds the list filled and starts
      // nothing. The test must therefore come before this subscriber is added.
      start = next_generation(*entry);
    } else if (entry->subscribers.empty() && !entry->last) {
      start = next_generation(*entry);
    }
    entry->subscribers.emplace(id, handle);
    last = entry->last;
  }
  {
    std::lock_guard lock(subs_mu);
    subscriptions()[id] = cwd;
  }
  {
    std::lock_guard lock(webviews_mu);
    sub_webviews()[id] = webview_label;
  }
  if (start) start_poller(entry, *start);
  // Runs on the caller's thread before the id is returned, so the callback must not depend on
  // knowing its id.
  if (last) (void)(*handle)(*last);
  return id;
}

void remove_subscription(std::uint64_t id) {
  {
    std::lock_guard lock(webviews_mu);
    sub_webviews().erase(id);
  }
  std::string cwd;
  {
    std::lock_guard lock(subs_mu);
    auto it = subscriptions().find(id);
    // An unknown id, or one already removed, ends here without effect.
    if (it == subscriptions().end()) return;
    cwd = std::move(it->second);
    subscriptions().erase(it);
  }
  std::lock_guard lock(pollers_mu);
  auto it = pollers().find(cwd);
  if (it == pollers().end()) return;
  it->second->subscribers.erase(id);
  if (it->second->subscribers.empty()) {
    it->second->cancelled = true;
    it->second->wake.notify_all();
    pollers().erase(it);
  }
}

void drop_webview_subscriptions(const std::string& webview_label) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(webviews_mu);
    for (const auto& [id, label] : sub_webviews()) {
      if (label == webview_label) ids.push_back(id);
    }
  }
  // The ids are collected first because remove_subscription locks webviews_mu itself and erases
  // from the map being walked.
  for (auto id : ids) remove_subscription(id);
}

void refresh(const std::string& cwd) {
  EntryPtr entry;
  {
    std::lock_guard lock(pollers_mu);
    auto it = pollers().find(cwd);
    if (it == pollers().end() || it->second->cancelled) return;
    entry = it->second;
    if (entry->stopped) {
      entry->stopped = false;
      entry->last.reset();
      const auto generation = next_generation(*entry);
      // The new poller repeats the start check and publishes later. For an entry that is not
      // stopped, refresh instead runs git on the calling thread and returns after sending.
      start_poller(entry, generation);
      return;
    }
  }
  (void)poll_and_publish(entry, std::nullopt);
}

void set_poll_period(std::chrono::milliseconds period) { period_ms.store(period.count()); }

std::size_t running_pollers() { return running.load(); }

}  // namespace paperloom_lib::commands::git::status
