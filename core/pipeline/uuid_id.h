// Whether a paper id is a UUID: paper folders made by this program are named by
// one, older ones by an arXiv identifier or a title slug.
#pragma once

#include <string_view>

namespace paperloom_core::pipeline {

// Any textual form a UUID parser accepts: hyphenated (8-4-4-4-12), 32 hexadecimal
// digits, either of those in braces or after "urn:uuid:"; digits in either case.
bool is_uuid(std::string_view text);

}  // namespace paperloom_core::pipeline
