// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
#include "app/feeds/fetch.h"

#include <fmt/format.h>

#include "app/feeds/items.h"
#include "core/fetch/arxiv_limiter.h"
#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/pipeline/openalex.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::feeds {

namespace net = paperloom_core::net;
namespace uni = paperloom_core::text::unicode;
using paperloom_core::Error;

// A request URL can hold an API key, since openalex_url puts one in the query, and a transport
// failure may quote that URL. This is why failed requests are worded here and not with
// error.display() directly.
std::string transport_error(std::string_view label, const Error& error) {
  return fmt::format("{}: {}", label, paperloom_core::search::without_addresses(error.display()));
}

// Trims first, then checks ten positions: "2024-05-17T09:00:00Z" gives "2024-05-17", while
// "2024-5-17" has only nine characters and gives nothing. Text after the tenth character is not
// looked at, so full timestamps work.
std::optional<std::string> iso_day(std::string_view text) {
  const std::string_view t = uni::trim(text);
  if (t.size() < 10) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = t[i];
    const bool ok = (i == 4 || i == 7) ? c == '-' : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(t.substr(0, 10));
}

std::string clean_ws(std::string_view text) { return uni::collapse_whitespace(text); }

net::Client arxiv_client() {
  return paperloom_core::fetch::build_client(paperloom_core::fetch::ClientService::Arxiv, std::nullopt,
                                             std::chrono::seconds(30));
}

// The body is read before the status is judged, so a failed read is reported as a transport error
// whatever the status was. When ok() is false the caller gets only label and number, such as
// "arXiv HTTP 503", and the body is dropped.
Result<std::string> get_text(const net::Client& client, const std::string& url, std::string_view label) {
  auto resp = client.get(url);
  if (!resp) return std::unexpected(Error::msg(transport_error(label, resp.error())));
  auto body = resp->text();
  if (!body) return std::unexpected(Error::msg(transport_error(label, body.error())));
  if (!resp->ok()) return std::unexpected(Error::msg(fmt::format("{} HTTP {}", label, resp->status)));
  return std::string(*body);
}

Result<Json> get_json(const net::Client& client, const std::string& url, std::string_view label) {
  auto text = get_text(client, url, label);
  // The error from get_text already starts with the label, so it is passed on unchanged.
  if (!text) return std::unexpected(text.error());
  auto v = paperloom_core::json::parse_value(*text);
  if (!v) return std::unexpected(Error::msg(fmt::format("{}: unexpected response ({})", label, v.error().display())));
  return std::move(*v);
}

std::string openalex_url(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs,
                         const paperloom_core::universe_settings::OpenAlexCreds& creds) {
  // Works on a copy, so the caller's pairs stay as they were. An empty key or contact adds no
  // parameter at all. The result may contain the key, so keep it out of messages.
  auto all = pairs;
  if (!creds.api_key.empty()) all.emplace_back("api_key", creds.api_key);
  if (!creds.polite_mailto.empty()) all.emplace_back("mailto", creds.polite_mailto);
  return std::string(base) + "?" + net::form_query(all);
}

// Goes through the steps of get_text and get_json itself, because the message for a 429 needs the
// answer's headers and body, and those helpers hand back neither on failure.
Result<Json> openalex_get(const std::string& url, const paperloom_core::universe_settings::OpenAlexCreds& creds) {
  // The view points into creds.polite_mailto. An empty contact becomes nullopt, so build_client is
  // told there is none instead of being given a blank one.
  const std::optional<std::string_view> contact =
      creds.polite_mailto.empty() ? std::nullopt : std::optional<std::string_view>(creds.polite_mailto);
  auto client = paperloom_core::fetch::build_client(paperloom_core::fetch::ClientService::OpenAlex, contact,
                                                    std::chrono::seconds(30));
  auto resp = client.get(url);
  if (!resp) return std::unexpected(Error::msg(transport_error("OpenAlex", resp.error())));
  auto body = resp->text();
  if (!body) return std::unexpected(Error::msg(transport_error("OpenAlex", body.error())));
  // Must stay ahead of the ok() test, which would turn this case into the plain "OpenAlex HTTP
  // 429".
  if (resp->status == 429) {
    return std::unexpected(Error::msg(
        paperloom_core::pipeline::openalex::rate_limit_message(resp->headers, *body, !creds.api_key.empty())));
  }
  if (!resp->ok()) return std::unexpected(Error::msg(fmt::format("OpenAlex HTTP {}", resp->status)));
  auto v = paperloom_core::json::parse_value(*body);
  if (!v) return std::unexpected(Error::msg(fmt::format("OpenAlex: unexpected response ({})", v.error().display())));
  return std::move(*v);
}

paperloom_core::search::SearchHit arxiv_hit(std::string_view id, std::string title, std::vector<std::string> authors,
                                            std::optional<std::string> abstract_, std::string_view source) {
  paperloom_core::search::SearchHit h;
  // Only the canonical id is lowered, so spellings that differ in case compare equal; value and
  // arxiv_id keep the id as given.
  h.canonical_id = "arxiv:" + uni::to_lower(id);
  h.kind = "arxiv";
  h.value = std::string(id);
  h.title = std::move(title);
  h.authors = std::move(authors);
  h.abstract_ = std::move(abstract_);
  // The year comes from ids with a dot in fifth place: "2401.12345" gives "24" and so 2024.
  // "math.GT/0309136" has the dot there too, but strtol stops at once on "ma", so end is not at
  // the end of the text and no year is set. "hep-th/9901001" fails the dot test.
  if (id.size() >= 5 && id[4] == '.') {
    const std::string two(id.substr(0, 2));
    char* end = nullptr;
    const long v = std::strtol(two.c_str(), &end, 10);
    if (end == two.c_str() + two.size()) {
      h.year = 2000 + static_cast<int>(v);
    }
  }
  h.arxiv_id = std::string(id);
  h.source = std::string(source);
  h.url = paperloom_core::search::arxiv_abs_url(id);
  return h;
}

bool plain_arxiv_id(std::string_view id) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Cuts a version only when the last "v" is followed by digits alone: "2401.12345v2" becomes
  // "2401.12345". A closing "v" with nothing after it stays and makes the id fail the checks
  // below.
  auto strip_version = [&](std::string_view s) {
    const auto v = s.rfind('v');
    if (v != std::string_view::npos && v + 1 < s.size()) {
      bool all = true;
      for (char c : s.substr(v + 1)) all = all && digit(c);
      if (all) return s.substr(0, v);
    }
    return s;
  };
  if (const auto slash = id.find('/'); slash != std::string_view::npos) {
    const std::string_view archive = id.substr(0, slash);
    const std::string_view number = strip_version(id.substr(slash + 1));
    if (archive.empty() || number.size() != 7) return false;
    for (char c : archive) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
      if (!ok) return false;
    }
    for (char c : number) {
      if (!digit(c)) return false;
    }
    return true;
  }
  const std::string_view s = strip_version(id);
  // The length is tested first, so s[4] exists. Nine or ten characters leave room for four digits,
  // the dot, and four or five digits.
  if (s.size() < 9 || s.size() > 10 || s[4] != '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && !digit(s[i])) return false;
  }
  return true;
}

Result<ArxivEntries> arxiv_lookup(const std::vector<std::string>& ids) {
  // Only plain ASCII ids go into the request, each encoded: "&", "#", "?" or
  // digits of other scripts in an id from outside text cannot change it.
  std::vector<std::string> asked;
  for (const auto& id : ids) {
    if (plain_arxiv_id(id)) asked.push_back(net::encode_path_keeping_separators(id));
  }
  ArxivEntries out;
  // With no usable id there is neither a request nor a wait at the limiter, and the empty map is a
  // success.
  if (asked.empty()) return out;
  std::string joined;
  for (const auto& id : asked) joined += (joined.empty() ? "" : ",") + id;
  // The arXiv API returns ten entries unless told otherwise, so the limit is raised or lowered to
  // the number of ids asked for.
  const std::string url = net::base(net::endpoints::kArxivApi) + "/api/query?id_list=" + joined + "&" +
                          net::form_query({{"max_results", std::to_string(asked.size())}});
  paperloom_core::fetch::arxiv_limiter::LIMITER().until_ready();
  auto text = get_text(arxiv_client(), url, "arXiv");
  if (!text) return std::unexpected(text.error());
  for (auto& entry : paperloom_core::search::parse_arxiv_atom_entries(*text)) {
    if (!entry.hit.arxiv_id || entry.hit.arxiv_id->empty()) continue;
    // to_lower builds its own string before the entry is moved into the map, so the key is still
    // read from an intact entry. If two entries share a key, the later one wins.
    out.insert_or_assign(uni::to_lower(*entry.hit.arxiv_id), std::move(entry));
  }
  return out;
}

Result<std::vector<FeedItem>> hf_fetch(const std::string& key, const std::string& value, std::uint32_t limit) {
  const std::string url = net::base(net::endpoints::kHuggingFaceSite) + "/api/daily_papers?" +
                          net::form_query({{key, value}, {"limit", std::to_string(limit)}});
  auto answer = get_json(paperloom_core::fetch::http_client::CLIENT(), url, "Hugging Face");
  if (!answer) return std::unexpected(answer.error());
  std::vector<FeedItem> items;
  // Valid JSON that is not an array counts as no papers, not as a failure. Entries that
  // hf_entry_to_item refuses are dropped, so the list can be shorter than the limit.
  if (!answer->is_array()) return items;
  for (const auto& e : *answer) {
    if (auto item = hf_entry_to_item(e)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace paperloom_lib::commands::feeds
