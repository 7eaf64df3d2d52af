// Namespace paperloom_lib::commands::migrate_index, beside the rebuild it mirrors.
// A library index found damaged is set aside by core/db (see db::DamagedIndex),
// and one found missing or empty cleared away; this fills the fresh one, which
// core/db puts in place once it is whole, from the paper folders, as a task the
// page shows with a notice saying what happened and where a damaged file was kept.
#pragma once

#include "core/db/index.h"
#include "core/events.h"

namespace paperloom_lib::commands::migrate_index {

// The sink the notice goes to: the application's, once a command has run.
void set_damage_notice_sink(paperloom_core::events::SinkPtr sink);

// Indexes every paper folder of `damaged.root` into `fresh` and rebuilds the
// citation connections; a folder that cannot be read is logged and left out.
void rebuild_damaged_index(const paperloom_core::db::DamagedIndex& damaged,
                           const paperloom_core::db::IndexConnection& fresh);

}  // namespace paperloom_lib::commands::migrate_index
