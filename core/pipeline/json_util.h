// JSON and file helpers shared by the catalogue stages.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::pipeline::json_util {

using Json = nlohmann::ordered_json;

// A copy whose objects, at every depth, list their members in ascending byte order of their keys.
Json sorted(const Json& value);
// Pretty-printed with a two-space indent, UTF-8 kept as is, no final line break.
std::string pretty(const Json& value);
// An answer of an outside service: parsed (a repeated key: the last one wins)
// and sorted; the parser's message on failure.
std::expected<Json, std::string> parse_answer(std::string_view body);
// The whole file as bytes.
IoResult<std::string> read_file(const std::filesystem::path& path);
// "2026-12-14T18:10:09Z"; a time before 1970 counts as 1970-01-01T00:00:00Z.
std::string iso8601_utc(std::chrono::system_clock::time_point t);

}  // namespace paperloom_core::pipeline::json_util
