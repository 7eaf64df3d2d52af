// The JSON form of a full connections rebuild's summary (the answer of
// pipeline_rebuild_connections): the externals first, as the page lists them.
#pragma once

#include "core/db/connections.h"
#include "core/json/record.h"

PL_JSON_RECORD(paperloom_core::db::connections::RebuildSummary, field("externalsTracked", &T::externals_tracked),
               field("rows", &T::rows));
