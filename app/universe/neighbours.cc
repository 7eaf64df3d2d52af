/*
 * Routes calls to other subsystems through four callbacks kept in one mutex-guarded table. Setters
 * replace a callback under the lock. Calls copy it out under the lock and run it after release, so
 * a callback may itself call a setter without deadlock.
 */
#include "app/universe/neighbours.h"

#include <mutex>

namespace paperloom_lib::universe::neighbours {

namespace {
struct Slots {
  std::mutex mu;
  ReconcileFn reconcile;
  StopLoopFn stop;
  FlushFn flush;
  OtherWindowFn other;
};
Slots& slots() {
  // Allocated once and never freed, so a call made while statics are being destroyed still finds a
  // live mutex.
  static Slots* s = new Slots;
  return *s;
}
template <class F>
F get(F Slots::*member) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  return s.*member;
}
template <class F>
void put(F Slots::*member, F fn) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.*member = std::move(fn);
}
}  // namespace

void set_reconcile(ReconcileFn fn) { put(&Slots::reconcile, std::move(fn)); }
void set_stop_git_loop(StopLoopFn fn) { put(&Slots::stop, std::move(fn)); }
void set_flush_workspace(FlushFn fn) { put(&Slots::flush, std::move(fn)); }
void set_other_window_uses_root(OtherWindowFn fn) { put(&Slots::other, std::move(fn)); }

void reconcile(const std::string& root, const GitAutocommitSettings& settings) {
  if (auto f = get(&Slots::reconcile)) f(root, settings);
}
void stop_git_loop(const std::string& root) {
  if (auto f = get(&Slots::stop)) f(root);
}
std::optional<paperloom_core::Status> flush_workspace(const std::string& root) {
  if (auto f = get(&Slots::flush)) return f(root);
  // An unset slot reads the same as an owner that has nothing running for the root.
  return std::nullopt;
}
bool other_window_uses_root(const std::string& window_label, const std::string& root) {
  if (auto f = get(&Slots::other)) return f(window_label, root);
  return false;
}

}  // namespace paperloom_lib::universe::neighbours
