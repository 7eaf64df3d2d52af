/*
 * Hands the workspace and neighbour modules the lambdas that start, reconfigure and stop a root's
 * background work, from the initialiser of a constant that runs at program load.
 */
#include "app/universe/wiring.h"

#include "app/ipc/events.h"
#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "app/workspace/state.h"

namespace paperloom_lib::universe {

namespace {

namespace ga = git_autocommit;

const bool kWired = [] {
  workspace::state::set_subscribe_boot([](shell::ShellHost* host, const std::string& root) {
    readme_index::boot(root);
    auto sink = host ? events::make_app_events(host) : paperloom_core::events::null_sink();
    // Without a host the sink is a null one, and it is not made the default, so it cannot replace
    // the sink that reconcile uses.
    if (host) ga::set_default_sink(sink);
    ga::boot(sink, root);
  });
  neighbours::set_reconcile(
      [](const std::string& root, const ga::Settings& s) { ga::reconcile(ga::default_sink(), root, s); });
  neighbours::set_stop_git_loop([](const std::string& root) { ga::stop_for_root(root); });
  // Close flushes the workspace through workspace::state::flush_if_running, wired beside it.
  return true;
}();

}  // namespace

bool wired() { return kWired; }

}  // namespace paperloom_lib::universe
