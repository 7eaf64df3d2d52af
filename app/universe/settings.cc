#include "app/universe/settings.h"

#include <map>
#include <memory>
#include <mutex>

#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "core/log.h"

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

// The Zotero web API key belongs in the keychain, never in the library's
// settings file (which git syncs): a key the file still holds moves there.
paperloom_core::Status keep_zotero_key(paperloom_core::universe_settings::ZoteroCreds& zotero,
                                       const StoreZoteroKey& store_key) {
  if (zotero.api_key.empty()) return {};
  PL_TRY(store_key(zotero.user_id, zotero.api_key));
  zotero.api_key.clear();
  return {};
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

UniverseSettings get_for_page(const std::string& root, const StoreZoteroKey& store_key) {
  auto settings = get(root);
  if (!settings.zotero.api_key.empty()) {
    UniverseSettings moved = settings;
    if (keep_zotero_key(moved.zotero, store_key) && set(root, moved)) {
      settings = moved;
    } else {
      paperloom_core::log::warn("paperloom_lib::commands::universe",
                                "the Zotero API key in the library's settings could not be moved to the keychain");
    }
    settings.zotero.api_key.clear();  // write-only for the page
  }
  return settings;
}

paperloom_core::Status set_from_page(const std::string& root, UniverseSettings settings,
                                     const StoreZoteroKey& store_key) {
  PL_TRY(keep_zotero_key(settings.zotero, store_key));
  return set(root, settings);
}

}  // namespace paperloom_lib::universe::settings
