// Canonical JSON output: members sorted at every depth, the compact and the
// two-space pretty text every sidecar file and answer is written in. Light on
// purpose: it includes only nlohmann's forward declarations.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <cstdint>

#include "core/error.h"

namespace paperloom_core::json {

using Json = nlohmann::ordered_json;

// An answer whose JSON text is already written, carried as bytes of its own
// subtype: a page of the library list is written straight from the index and
// spliced into the reply unchanged, never built as a tree of values.
Json json_text(std::string text);
// The text such an answer carries; empty for any other value.
std::string_view json_text_of(const Json& v);
// The value itself: such an answer parsed, any other returned as it is.
Json expand_json_text(Json v);

// Compact text (no blanks), non-ASCII written as UTF-8; invalid UTF-8 is replaced
// rather than throwing.
std::string dump_compact(const Json& v);
// Pretty text: two blanks per level, no newline at the end; invalid UTF-8 replaced.
std::string dump_pretty(const Json& v);
// A deep copy with every object's members sorted by key (byte order).
Json sorted(const Json& v);
// An answer of an outside service: parsed (a repeated key: the last one wins)
// and sorted; the parser's fault (kind Json, with its position) on failure.
Result<Json> parse_sorted(std::string_view body);

}  // namespace paperloom_core::json
