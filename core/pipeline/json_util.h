// JSON and file helpers shared by the catalogue stages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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
Result<Json> parse_answer(std::string_view body);
// The whole file as bytes, read as a sidecar (files::read_sidecar): inside its
// library only, within the size bound.
IoResult<std::string> read_file(const std::filesystem::path& path);
// "2026-12-14T18:10:09Z"; a time before 1970 counts as 1970-01-01T00:00:00Z.
std::string iso8601_utc(std::chrono::system_clock::time_point t);

// What every catalogue stage's match sidecar begins with.
struct MatchHead {
  std::uint32_t version = 1;
  std::string fetched_at;
  std::string match_method;
  std::optional<double> match_confidence;
};
// Those members as a sidecar file starts: "version", "fetched_at",
// "match_method", and "match_confidence" when there is one.
Json match_head_json(const MatchHead& head);
// A sidecar file's text parsed (a repeated key: the last one wins), for its record reader.
Result<Json> parse_sidecar_json(std::string_view text);

// A stage's sidecar file read through `parse` (text -> Result<S>): nothing when
// the file does not exist; a failure to read or to parse names the file.
template <class S, class Parse>
Result<std::optional<S>> read_sidecar(const std::filesystem::path& path, Parse&& parse) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().is_not_found()) return std::optional<S>{};
    return std::unexpected(Error::context(path.string(), Error::io(text.error()), false));
  }
  Result<S> s = parse(*text);
  if (!s) return std::unexpected(std::move(s.error()).with_context(path.string()));
  return std::optional<S>(std::move(*s));
}

}  // namespace paperloom_core::pipeline::json_util
