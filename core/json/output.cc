/*
 * Writes JSON in its canonical text and carries ready-made JSON text inside a value. json_text()
 * stores the text as a binary value under a private subtype, and json_text_of() recognises that
 * mark for dump_compact() and expand_json_text(), which unwrap it. sorted() rebuilds a value with
 * ordered keys, and parse_sorted() applies it to a parsed body.
 */
#include "core/json/output.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/json/json_text.h"
#include "core/json/read.h"

namespace paperloom_core::json {

namespace {
// "J": bytes that are the JSON text of the value.
constexpr std::uint8_t kJsonTextSubtype = 0x4A;
}  // namespace

Json json_text(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

Json json_text(std::initializer_list<std::string_view> pieces) {
  // Sizes are added up first so the buffer is allocated once.
  std::size_t size = 0;
  for (auto p : pieces) size += p.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  for (auto p : pieces) bytes.insert(bytes.end(), p.begin(), p.end());
  return Json::binary(std::move(bytes), kJsonTextSubtype);
}

std::string_view json_text_of(const Json& v) {
  if (!v.is_binary()) return {};
  const auto& b = v.get_binary();
  // An empty view means no carried text, so a marked value without bytes counts as none.
  if (!b.has_subtype() || b.subtype() != kJsonTextSubtype || b.empty()) return {};
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Json expand_json_text(Json v) {
  // The view points into v, so v may be moved only when there is no text to parse.
  const auto text = json_text_of(v);
  return text.empty() ? std::move(v) : Json::parse(text);
}

// A carried text is written as it is; the bytes were checked when it was made.
std::string dump_compact(const Json& v) {
  if (auto text = json_text_of(v); !text.empty()) return std::string(text);
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

Json sorted(const Json& v) {
  if (v.is_object()) {
    // Pointers are sorted instead of the values, so no subtree is copied before its final place is
    // known.
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    // Keys are unique already; the ordered map's own insert would search them all each time.
    auto& list = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    list.reserve(members.size());
    for (const auto& [k, child] : members) list.emplace_back(k, sorted(*child));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

Result<Json> parse_sorted(std::string_view body) {
  auto parsed = parse_value(body, ParseOptions{Duplicates::LastWins});
  if (!parsed) return std::unexpected(parsed.error().to_error());
  return sorted(*parsed);
}

}  // namespace paperloom_core::json
