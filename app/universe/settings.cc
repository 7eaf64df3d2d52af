#include "app/universe/settings.h"

#include <map>
#include <memory>
#include <mutex>

#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"

namespace paperloom_lib::universe::settings {

namespace {

std::shared_ptr<std::mutex> save_guard(const std::string& root) {
  static std::mutex mu;
  static auto* guards = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lock(mu);
  auto& g = (*guards)[root];
  if (!g) g = std::make_shared<std::mutex>();
  return g;
}

}  // namespace

UniverseSettings get(const std::string& root) { return UniverseSettings::load(root); }

paperloom_core::Status set(const std::string& root, const UniverseSettings& settings) {
  // One save of a root at a time, from the read of the old file to the last
  // service told: otherwise two saves could leave the git loop or the README
  // upkeep running with the values of the save whose file was overwritten.
  auto guard = save_guard(root);
  std::lock_guard lock(*guard);
  if (auto saved = settings.save(root); !saved) return saved;
  if (auto entry = readme_index::entry_for(root)) (void)readme_index::set_enabled(*entry, settings.readme_index);
  neighbours::reconcile(root, settings.git_autocommit);
  return {};
}

}  // namespace paperloom_lib::universe::settings
