// The written forms of the citation connections: a paper's connections as the
// paper view reads them, and a full rebuild's summary. Includes the reader;
// include it only where they are written.
#pragma once

#include "core/db/connections.h"
#include "core/json/record.h"

// An edge without a library paper, a label or a year leaves those keys out.
PL_JSON_RECORD(paperloom_core::db::connections::ConnectionEdge, field("srcPaperId", &T::src_paper_id),
               field("dstCanon", &T::dst_canon), field("dstPaperId", &T::dst_paper_id).omit_if_absent(),
               field("source", &T::source), field("dstKind", &T::dst_kind),
               field("dstLabel", &T::dst_label).omit_if_absent(), field("dstYear", &T::dst_year).omit_if_absent());
PL_JSON_RECORD(paperloom_core::db::connections::PaperConnections, field("outgoing", &T::outgoing),
               field("incoming", &T::incoming));

// The externals first, as the page lists them.
PL_JSON_RECORD(paperloom_core::db::connections::RebuildSummary, field("externalsTracked", &T::externals_tracked),
               field("rows", &T::rows));
