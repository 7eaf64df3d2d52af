/*
 * Passes JSON, file and time calls on to the modules that do the work, and adds two pieces of its
 * own: the opening fields of a match record and a parser for sidecar text.
 */
#include "core/pipeline/json_util.h"

#include "core/fs/read.h"
#include "core/json/output.h"
#include "core/json/read.h"
#include "core/time/iso8601.h"

// The catalogue stages' names for helpers that live in their own homes.
namespace paperloom_core::pipeline::json_util {

Json sorted(const Json& value) { return json::sorted(value); }

std::string pretty(const Json& value) { return json::dump_pretty(value); }

Result<Json> parse_answer(std::string_view body) {
  return json::parse_sorted(body);
}

IoResult<std::string> read_file(const std::filesystem::path& path) { return files::read_sidecar(path); }

std::string iso8601_utc(std::chrono::system_clock::time_point t) { return time::iso8601_utc(t); }

Json match_head_json(const MatchHead& head) {
  Json out = Json::object();
  out["version"] = head.version;
  out["fetched_at"] = head.fetched_at;
  out["match_method"] = head.match_method;
  // Without a confidence the key is left out and not written as null.
  if (head.match_confidence) out["match_confidence"] = *head.match_confidence;
  return out;
}

Result<Json> parse_sidecar_json(std::string_view text) {
  // A repeated key is accepted: {"a":1,"a":2} gives 2.
  auto parsed = json::parse_value(text, json::ParseOptions{json::Duplicates::LastWins});
  if (!parsed) return std::unexpected(parsed.error().to_error());
  return std::move(*parsed);
}

}  // namespace paperloom_core::pipeline::json_util
