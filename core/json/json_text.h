// An answer whose JSON text is written in pieces (a stored text and the parts
// that differ per call), joined straight into the answer's bytes: the same value
// as json_text() of the joined text, with one copy instead of two.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/json/output.h"

namespace paperloom_core::json {

Json json_text(std::initializer_list<std::string_view> pieces);

}  // namespace paperloom_core::json
