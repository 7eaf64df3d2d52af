// Namespace paperloom_lib::commands::topics, the path its callers name; it lives in app/discovery/topics/.
#include "app/discovery/topics/openalex_topics.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "app/feeds/fetch.h"
#include "app/feeds/items.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/openalex.h"
#include "core/search/hit.h"
#include "core/text/unicode.h"
#include "core/universe_settings.h"

namespace paperloom_lib::commands::topics {

namespace uni = paperloom_core::text::unicode;
using paperloom_core::Error;
using paperloom_core::Result;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::topics";

// Gives nullptr both for a value that is not an object and for an absent key, so the readers below
// can probe whatever the service sent. The pointer looks into `v` and must not outlive it.
const Json* topic_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Blank text counts as absent: "  " gives nothing, " a hint " gives "a hint".
std::optional<std::string> topic_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(uni::trim(v->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// A count beyond 32 bits is capped, so 5000000000 becomes 4294967295; a negative, fractional or
// quoted number gives nothing.
std::optional<std::uint32_t> topic_count(const Json* v) {
  return v ? paperloom_core::search::json_count(*v) : std::nullopt;
}

// The id and name every topic record needs.
bool id_and_name(const Json& v, std::string& id, std::string& name) {
  const Json* i = topic_member(v, "id");
  if (!i || !i->is_string()) return false;
  auto tid = feeds::topic_id(i->get_ref<const std::string&>());
  if (!tid) return false;
  const Json* n = topic_member(v, "display_name");
  if (!n || !n->is_string()) return false;
  // Written only after both members passed, so a refused record leaves the outputs untouched. The
  // trimmed name may be empty and the record still stands.
  id = std::move(*tid);
  name = std::string(uni::trim(n->get_ref<const std::string&>()));
  return true;
}

// Unlike topic_text, this keeps the text exactly as sent: " CS " keeps its spaces and "" stays an
// empty string. A level that is not an object, such as "flat", gives nothing.
std::optional<std::string> details_level_name(const Json& record, std::string_view key) {
  const Json* level = topic_member(record, key);
  const Json* name = level ? topic_member(*level, "display_name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

Result<Json> ask(const std::string& root, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto settings = paperloom_core::universe_settings::UniverseSettings::load(root);
  const std::string url = feeds::openalex_url(
      paperloom_core::net::base(paperloom_core::net::endpoints::kOpenAlexApi) + path, pairs, settings.openalex);
  // The URL carries the API key as a query parameter, so only its redacted form is logged.
  paperloom_core::log::info(kTarget, "[openalex] GET " + paperloom_core::pipeline::openalex::redact_url(url));
  return feeds::openalex_get(url, settings.openalex);
}

}  // namespace

namespace details_memo {
// Shared by every library: a topic's details do not depend on who asks.
std::mutex MUTEX;
// Keyed by the normalised id, so "t555" and "T555" share an entry. Hold MUTEX for each access.
std::map<std::string, TopicDetails> MEMO;
}  // namespace details_memo

std::optional<TopicSummary> autocomplete_topic(const Json& result) {
  TopicSummary s;
  if (!id_and_name(result, s.id, s.name)) return std::nullopt;
  s.description = topic_text(topic_member(result, "hint"));
  s.works_count = topic_count(topic_member(result, "works_count"));
  return s;
}

std::optional<TopicDetails> topic_record_to_details(const Json& record) {
  TopicDetails d;
  if (!id_and_name(record, d.id, d.name)) return std::nullopt;
  d.description = topic_text(topic_member(record, "description"));
  if (const Json* kws = topic_member(record, "keywords"); kws && kws->is_array()) {
    for (const auto& k : *kws) {
      // For a number or null topic_member finds nothing, so such a keyword is skipped like a blank
      // one.
      auto text = k.is_string() ? topic_text(&k) : topic_text(topic_member(k, "display_name"));
      if (text) d.keywords.push_back(std::move(*text));
    }
  }
  d.subfield = details_level_name(record, "subfield");
  d.field = details_level_name(record, "field");
  d.domain = details_level_name(record, "domain");
  d.works_count = topic_count(topic_member(record, "works_count"));
  return d;
}

Result<std::vector<TopicSummary>> topic_search(const TopicSearchArgs& args) {
  std::vector<TopicSummary> out;
  const std::string q(uni::trim(args.query));
  // A blank query succeeds with an empty list before `ask` loads settings or sends anything.
  if (q.empty()) return out;
  auto answer = ask(args.root_path, "/autocomplete/topics", {{"q", q}});
  if (!answer) return std::unexpected(answer.error());
  const Json* results = topic_member(*answer, "results");
  // Valid JSON of another shape is an empty result, not an error.
  if (!results || !results->is_array()) return out;
  for (const auto& r : *results) {
    if (auto s = autocomplete_topic(r)) out.push_back(std::move(*s));
  }
  return out;
}

Result<TopicDetails> topic_details(const TopicDetailsArgs& args) {
  auto id = feeds::topic_id(args.topic_id);
  if (!id) return std::unexpected(Error::msg("Not an OpenAlex topic id: " + args.topic_id));
  {
    std::lock_guard lock(details_memo::MUTEX);
    if (auto it = details_memo::MEMO.find(*id); it != details_memo::MEMO.end()) return it->second;
  }
  // MUTEX is free during the request, so a slow answer does not block other lookups. The select
  // list has to name each member topic_record_to_details reads, or that member comes back empty.
  auto answer = ask(args.root_path, "/topics/" + *id,
                    {{"select", "id,display_name,description,keywords,subfield,field,domain,works_count"}});
  if (!answer) return std::unexpected(answer.error());
  auto details = topic_record_to_details(*answer);
  if (!details) return std::unexpected(Error::msg("OpenAlex returned no record for topic " + *id));
  std::lock_guard lock(details_memo::MUTEX);
  // Failures return earlier and are not stored, so the next call asks again. Two threads that both
  // missed may both ask; the later one replaces the entry.
  details_memo::MEMO.insert_or_assign(*id, *details);
  return std::move(*details);
}

}  // namespace paperloom_lib::commands::topics
