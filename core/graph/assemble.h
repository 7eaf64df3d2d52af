// The research graph from what is known about a library's links: papers, notes,
// one LaTeX document and often-cited works outside the library (ghosts), centred
// on the root the user asked for. Pure computation; never fails.
#pragma once

#include <vector>

#include "core/db/connections.h"
#include "core/graph/notes_scan.h"
#include "core/graph/types.h"

namespace paperloom_core::graph::assemble {

// The year of a publication text: the first run of exactly four ASCII digits
// between 1800 and 2199, not touching other digits.
std::optional<std::int32_t> year_in(std::string_view published);

// "fingerprint" of the meta is left empty for the caller.
types::ResearchGraphData assemble(const std::vector<types::PaperBrief>& papers, const types::GraphRoot& root,
                                  const std::vector<db::connections::InternalEdge>& internal_edges,
                                  const db::connections::ExternalIndex& external,
                                  const notes_scan::NotesScan& notes,
                                  const std::vector<types::ManualLinkSeed>& manual_links);

}  // namespace paperloom_core::graph::assemble
