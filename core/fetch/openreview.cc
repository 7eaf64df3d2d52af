#include "core/fetch/openreview.h"

#include <nlohmann/json.hpp>

#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/json_util.h"

namespace paperloom_core::fetch::openreview {
namespace {

using Json = nlohmann::ordered_json;
using openreview_api::ApiError;
using openreview_api::ApiErrorCode;
using openreview_api::ApiVersion;

// A content value: generation 2 wraps it as {"value": ...}, generation 1 does not.
const Json* content_value(const Json& v, bool v2) {
  if (!v2) return &v;
  if (!v.is_object()) return nullptr;
  auto it = v.find("value");
  return it == v.end() ? nullptr : &*it;
}

std::expected<OpenReviewMeta, ApiError> fetch_version(std::string_view id, ApiVersion version) {
  bool v2 = version == ApiVersion::V2;
  auto body = openreview_api::get_with_timeout("/notes?" + net::form_query({{"id", std::string(id)}}), version,
                                               std::chrono::seconds(30));
  if (!body) return std::unexpected(body.error());
  auto parsed = pipeline::json_util::parse_answer(*body);
  if (!parsed) return std::unexpected(ApiError{ApiErrorCode::Invalid, "OpenReview answer is not JSON: " + parsed.error()});
  const Json& answer = *parsed;
  if (!answer.is_object() || !answer.contains("notes") || !answer["notes"].is_array() || answer["notes"].empty())
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "OpenReview has no note " + std::string(id)});
  const Json& note = answer["notes"][0];
  OpenReviewMeta meta;
  meta.id = note.is_object() && note.contains("id") && note["id"].is_string() ? note["id"].get<std::string>()
                                                                               : std::string(id);
  meta.api_v2 = v2;
  if (!note.is_object() || !note.contains("content") || !note["content"].is_object()) return meta;
  // The note's content in the order the API sent it (the parsed value is sorted).
  auto raw = nlohmann::ordered_json::parse(*body, nullptr, false);
  const Json* content = &note["content"];
  if (!raw.is_discarded() && raw.is_object() && raw.contains("notes") && raw["notes"].is_array() &&
      !raw["notes"].empty() && raw["notes"][0].is_object() && raw["notes"][0].contains("content") &&
      raw["notes"][0]["content"].is_object())
    content = &raw["notes"][0]["content"];
  std::string site = net::base(net::endpoints::kOpenReviewSite);
  for (auto it = content->begin(); it != content->end(); ++it) {
    const std::string& field = it.key();
    const Json* value = content_value(it.value(), v2);
    if (!value) continue;
    if (field == "title" && value->is_string()) meta.title = value->get<std::string>();
    if (field == "authors" && value->is_array()) {
      for (const auto& a : *value)
        if (a.is_string()) meta.authors.push_back(a.get<std::string>());
    }
    if (field == "pdf" || field == "bibtex" || field.starts_with("_")) continue;
    if (!value->is_string()) continue;
    const std::string& v = value->get_ref<const std::string&>();
    if (v.empty() || v.size() > 1023 || v.front() != '/') continue;
    meta.attachments.push_back({field, site + v, "/attachment?" + net::form_query({{"id", meta.id}, {"name", field}})});
  }
  return meta;
}

}  // namespace

std::expected<OpenReviewMeta, ApiError> fetch_meta_from_api(std::string_view id) {
  auto v2 = fetch_version(id, ApiVersion::V2);
  if (v2) return v2;
  auto v1 = fetch_version(id, ApiVersion::V1);
  if (v1) return v1;
  return std::unexpected(v2.error().code == ApiErrorCode::NotFound ? v1.error() : v2.error());
}

}  // namespace paperloom_core::fetch::openreview
