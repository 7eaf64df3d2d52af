#include "core/pipeline/json_util.h"

#include "core/fs/read.h"
#include "core/json/output.h"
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

}  // namespace paperloom_core::pipeline::json_util
