// The front end's reading and saving of a library root's settings. A save keeps
// the stored keys this version does not know, and brings the root's README
// upkeep and git loop in line with the new values. Saves of one root are
// serialised, so two saves never read the same old file and lose a change.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::settings {

using paperloom_core::universe_settings::UniverseSettings;

UniverseSettings get(const std::string& root);
paperloom_core::Status set(const std::string& root, const UniverseSettings& settings);

// Where a Zotero web API key goes instead of the settings file (which git
// syncs): the keychain, under the Zotero user id.
using StoreZoteroKey = std::function<paperloom_core::Status(const std::string& user_id, const std::string& key)>;
// The settings as the page reads them: a key the file still holds moves to the
// keychain first (and out of the file), and the key is never answered.
UniverseSettings get_for_page(const std::string& root, const StoreZoteroKey& store_key);
// The page's save: its Zotero key goes to the keychain, never into the file.
paperloom_core::Status set_from_page(const std::string& root, UniverseSettings settings,
                                     const StoreZoteroKey& store_key);

}  // namespace paperloom_lib::universe::settings
