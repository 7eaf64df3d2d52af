// The field table of the members every match sidecar begins with
// (json_util::MatchHead), for the stages' sidecar records.
#pragma once

#include <tuple>

#include "core/json/read.h"
#include "core/pipeline/json_util.h"

namespace paperloom_core::pipeline::json_util {

// Each taken when it has its written type, so a hand-edited file keeps its match.
constexpr auto match_head_fields() {
  using json::lenient_field;
  return std::make_tuple(lenient_field("version", &MatchHead::version), lenient_field("fetched_at", &MatchHead::fetched_at),
                         lenient_field("match_method", &MatchHead::match_method),
                         lenient_field("match_confidence", &MatchHead::match_confidence));
}

}  // namespace paperloom_core::pipeline::json_util
