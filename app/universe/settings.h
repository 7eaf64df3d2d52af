// The front end's reading and saving of a library root's settings. A save keeps
// the stored keys this version does not know, and brings the root's README
// upkeep and git loop in line with the new values. Saves of one root are
// serialised, so two saves never read the same old file and lose a change.
#pragma once

#include <string>

#include "core/error.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::settings {

using paperloom_core::universe_settings::UniverseSettings;

UniverseSettings get(const std::string& root);
paperloom_core::Status set(const std::string& root, const UniverseSettings& settings);

}  // namespace paperloom_lib::universe::settings
