// Stands in for the alphaXiv search while the program has no alphaXiv
// connection: every search answers as an account that is not connected.
#include "app/commands/alphaxiv/search_papers.h"

#include <string>

namespace paperloom_lib::commands::alphaxiv {

paperloom_core::Result<std::vector<paperloom_core::search::SearchHit>> search_papers(std::string_view,
                                                                                     std::uint32_t) {
  return std::unexpected(paperloom_core::Error::msg(std::string(kNotConnected)));
}

}  // namespace paperloom_lib::commands::alphaxiv
