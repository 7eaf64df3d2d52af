// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// The alphaXiv search the discovery command runs for its "alphaxiv" source.
// The alphaXiv connection (sign-in, tool calls) provides the definition; until
// it is part of the program, search_papers_disconnected.cc answers every call
// as an account that is not connected. Replacing that one file with the real
// search is all the discovery side needs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/search/hit.h"

namespace paperloom_lib::commands::alphaxiv {

inline constexpr std::string_view kNotConnected = "alphaXiv isn't connected. Connect it in Settings → alphaXiv.";

// The papers alphaXiv finds for `query` (at most `limit`), or the message of
// the failed call.
paperloom_core::Result<std::vector<paperloom_core::search::SearchHit>> search_papers(std::string_view query,
                                                                                     std::uint32_t limit);

}  // namespace paperloom_lib::commands::alphaxiv
