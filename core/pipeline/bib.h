// Bibliography helpers shared by reference extraction and the citation index.
#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::pipeline::bib {

// The title key two spellings of one title share: lower-cased (full Unicode),
// only ASCII letters and digits kept, every run of anything else between them
// one blank, no blanks at either end. May be empty; never fails.
std::string normalize_title_for_match(std::string_view text);

}  // namespace paperloom_core::pipeline::bib
