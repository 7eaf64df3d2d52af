/*
 * Finds the OpenAlex record of a paper and stores it, with the works it references, as
 * openalex.json in the paper's folder. fetch_and_save drives this: it reads metadata.yaml, lets
 * find_match try lookups from the most exact to the fuzzy one, resolves the references in batches
 * through the caller's WorkCache and writes the sidecar. Requests all pass through fetch_json_as,
 * which keeps credentials out of the log and decides what counts as an error. The author helpers
 * and the strict lookups serve other callers and share the same request and name-matching code.
 */
#include "core/pipeline/openalex.h"

#include "core/pipeline/references.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "core/db/authors.h"
#include "core/fetch/http_client.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/crossref.h"
#include "core/pipeline/json_util.h"
#include "core/pipeline/match_head_fields.h"
#include "core/pipeline/meta_yaml.h"
#include "core/pipeline/work_cache.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"
#include "core/universe_settings.h"

// `work` is the one member the file must have; the others are taken when they
// have their written type and left at their defaults otherwise.
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::openalex::OpenAlexSidecar> {
  using S = paperloom_core::pipeline::openalex::OpenAlexSidecar;
  static constexpr std::string_view name = "OpenAlexSidecar";
  static constexpr std::string_view expected = "a map";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::tuple_cat(
      paperloom_core::pipeline::json_util::match_head_fields(),
      std::make_tuple(lenient_field("matched_id", &S::matched_id), field("work", &S::work),
                      lenient_field("referenced_works_resolved", &S::referenced_works_resolved)));
};

namespace paperloom_core::pipeline::openalex {
namespace {

// The parts of a work's `authorships` the matchers look at. Every member is
// lenient: an answer with one odd authorship still matches on the others.
struct AuthorRef {
  // Kept as the service sends it, possibly with a path in front; author_id_on_works cuts it down
  // to the last segment.
  std::optional<std::string> id;
  std::optional<std::string> display_name;
};
struct Authorship {
  // Compared as well as the author's display name, since either may be the spelling the caller
  // has.
  std::optional<std::string> raw_author_name;
  std::optional<AuthorRef> author;
};
struct WorkAuthorships {
  // Stays empty when the work has no readable list, so the matchers simply find nobody.
  std::vector<Authorship> authorships;
};
// An author record of the search, by the names it goes by.
struct AuthorNames {
  std::optional<std::string> display_name;
  std::vector<std::string> display_name_alternatives;
};

}  // namespace
}  // namespace paperloom_core::pipeline::openalex

// The specializations stand outside the openalex namespace because they belong to json::Record,
// and before the matchers because a specialization must be declared before json::read first uses
// it for that type. That is why the anonymous namespace is closed above and opened again below.
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::openalex::AuthorRef> {
  using R = paperloom_core::pipeline::openalex::AuthorRef;
  static constexpr std::string_view name = "AuthorRef";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(lenient_field("id", &R::id), lenient_field("display_name", &R::display_name));
};
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::openalex::Authorship> {
  using R = paperloom_core::pipeline::openalex::Authorship;
  static constexpr std::string_view name = "Authorship";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(lenient_field("raw_author_name", &R::raw_author_name), lenient_field("author", &R::author));
};
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::openalex::AuthorNames> {
  using R = paperloom_core::pipeline::openalex::AuthorNames;
  static constexpr std::string_view name = "AuthorNames";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(lenient_field("display_name", &R::display_name),
                                                 lenient_field("display_name_alternatives", &R::display_name_alternatives));
};
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::openalex::WorkAuthorships> {
  using R = paperloom_core::pipeline::openalex::WorkAuthorships;
  static constexpr std::string_view name = "WorkAuthorships";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(lenient_field("authorships", &R::authorships));
};

namespace paperloom_core::pipeline::openalex {
namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::openalex";
// Limits how much of a failed answer's body goes into the log.
constexpr std::size_t kNon2xxBodyBytes = 500;
// Length in bytes, not characters, at which a rebuilt abstract is cut.
constexpr std::size_t kAbstractBytes = 4000;
// With at least this much budget left, a 429 is put down to the request rate rather than to a
// spent budget.
constexpr double kRemainingUsdThreshold = 0.001;
// Ids per batch request. It must not exceed the per-page value batch_fetch_works sends, or a full
// chunk's results would not fit on the one page that is read.
constexpr std::size_t kChunk = 100;
// How arXiv's OAI-PMH repository names its records inside OpenAlex location ids.
constexpr std::string_view kArxivOai = "oai:arXiv.org";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only and keeps the length, so a prefix can be compared byte for byte
// whatever else the text holds.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Header values that are visible ASCII (tab allowed), as text.
std::optional<std::string_view> visible_header(const net::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return v;
}

// A decimal floating-point number, the whole text. from_chars reads the same
// whatever locale the desktop put the process in (strtod would stop at the '.'
// under a locale with a decimal comma).
std::optional<double> parse_float(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  // This also accepts "inf" and "nan", so callers must cope with values that are not finite.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Requiring the end of the text turns "12abc" into no number instead of 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A blank address counts as none, so no empty contact reaches the client.
std::optional<std::string> contact_of(const OpenAlexCreds& creds) {
  std::string_view c = text::unicode::trim(creds.polite_mailto);
  if (c.empty()) return std::nullopt;
  return std::string(c);
}

// Gives None or Some("text") for the log; the JSON dump adds the quotes and escapes line breaks
// within the value.
std::string debug_str(const std::optional<std::string>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", Json(*v).dump());
}

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += Json(v[i]).dump();
  }
  return out + "]";
}

// The form in which names are compared. Callers treat an empty key as no name, since otherwise two
// unusable names would match each other.
std::string name_key(std::string_view name) { return db::authors::normalize_name(name).key; }

std::string works_url(const std::vector<std::pair<std::string, std::string>>& query, const OpenAlexCreds& creds) {
  return with_auth(net::base(net::endpoints::kOpenAlexApi) + "/works?" + net::form_query(query), creds);
}

// An absent answer, one that is no object and one without a results array all give an empty list,
// so the choosers need no shape checks of their own.
std::vector<Json> candidates_of(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) return {};
  auto it = answer->find("results");
  if (it == answer->end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

// An empty string stands for a missing member, so callers cannot tell the two apart.
std::string string_member(const Json& v, std::string_view key) { return json::member<std::string>(v, key).value_or(""); }

}  // namespace

// ---- client layer ----

const net::Client& client(std::optional<std::string_view> contact) {
  // Built once, on the first call, and shared from then on. The contact of that first call goes
  // into it; the argument of later calls has no effect.
  static const net::Client instance =
      fetch::build_client(fetch::ClientService::OpenAlex, contact, std::chrono::seconds(30));
  return instance;
}

namespace {

// `strict`: a failed request, a status other than 2xx and 404, and a body that
// is not JSON are errors (for callers that report each lookup); otherwise they
// count as "nothing found" and are only logged.
Result<std::optional<Json>> fetch_json_as(const std::string& url, const OpenAlexCreds& creds, bool strict) {
  // Log lines must use this form, because `url` itself may carry the API key and the contact
  // address.
  std::string redacted = redact_url(url);
  log::info(kTarget, "[openalex] GET " + redacted);
  auto contact = contact_of(creds);
  const net::Client& c = client(contact ? std::optional<std::string_view>(*contact) : std::nullopt);
  auto response = c.get(url);
  if (!response) {
    // The client's error texts never carry the request URL, so the key stays out of the log.
    log::warn(kTarget, "openalex network error", {{"error", response.error().display()}, {"url", redacted}});
    if (strict) return std::unexpected(Error::msg("openalex network error: " + response.error().display()));
    return std::optional<Json>{};
  }
  // An unknown id is an ordinary outcome, in strict mode too: no value and no error.
  if (response->status == 404) {
    log::info(kTarget, "[openalex] 404 " + redacted);
    return std::optional<Json>{};
  }
  // A rate limit is an error in both modes. Were it taken as "nothing found", find_match would go
  // on to its next lookup against the same limit and might report no match for a paper that has
  // one.
  if (response->status == 429) {
    // A body that failed to arrive is replaced by an empty one; the message then rests on the
    // headers alone.
    std::string body = response->body_error ? std::string() : response->body;
    std::string message = rate_limit_message(response->headers, body, !creds.api_key.empty());
    log::warn(kTarget, "openalex 429", {{"message", message}});
    if (strict) return std::unexpected(Error::msg("openalex 429: " + message));
    return std::unexpected(Error::msg(std::move(message)));
  }
  if (!response->ok()) {
    std::string body = response->body_error ? std::string() : response->body;
    log::warn(kTarget, "openalex non-2xx",
              {{"status", response->status_text()},
               {"url", redacted},
               {"body", std::string(text::unicode::truncate_bytes(body, kNon2xxBodyBytes))}});
    if (strict) return std::unexpected(Error::msg("openalex non-2xx: " + response->status_text()));
    return std::optional<Json>{};
  }
  auto body = response->text();
  // A 2xx answer whose text cannot be read is an error in both modes.
  if (!body) return std::unexpected(body.error());
  auto parsed = json_util::parse_answer(*body);
  if (!parsed) {
    log::warn(kTarget, "openalex json parse failed", {{"error", parsed.error().display()}, {"url", redacted}});
    if (strict) return std::unexpected(Error::msg("openalex json parse failed: " + parsed.error().display()));
    return std::optional<Json>{};
  }
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace

// Here an empty result can mean a 404, a network failure, another bad status or unreadable JSON.
// Callers that must tell these apart need the strict variant.
Result<std::optional<Json>> fetch_json(const std::string& url, const OpenAlexCreds& creds) {
  return fetch_json_as(url, creds, false);
}

// The id is encoded as one piece, so the slash inside a DOI does not become a path separator.
Result<std::optional<Json>> fetch_work_strict(std::string_view id, const OpenAlexCreds& creds) {
  std::string url = net::base(net::endpoints::kOpenAlexApi) + "/works/" + net::form_encode(id);
  return fetch_json_as(with_auth(std::move(url), creds), creds, true);
}

// A DOI that arXiv issued contains the id, so it is answered without a request:
// "10.48550/arXiv.2301.01234" gives "2301.01234". Others are looked up strictly, and a DOI unknown
// to OpenAlex gives no value.
Result<std::optional<std::string>> resolve_doi_to_arxiv(const OpenAlexCreds& creds, std::string_view doi) {
  const std::string_view trimmed = text::unicode::trim(doi);
  if (trimmed.empty()) return std::optional<std::string>{};
  constexpr std::string_view kArxivDoi = "10.48550/arxiv.";
  // Only the prefix is compared in lower case; the id after it keeps its letters. With nothing
  // after the prefix, the lookup below still runs.
  if (trimmed.size() >= kArxivDoi.size() && ascii_lower(trimmed.substr(0, kArxivDoi.size())) == kArxivDoi) {
    const std::string_view id = text::unicode::trim(trimmed.substr(kArxivDoi.size()));
    if (!id.empty()) return std::optional<std::string>(std::string(id));
  }
  auto work = fetch_work_strict("doi:" + std::string(trimmed), creds);
  if (!work) return std::unexpected(std::move(work.error()));
  if (!*work) return std::optional<std::string>{};
  return openalex_arxiv_id(**work);
}

Result<std::optional<Json>> fetch_by_id(std::string_view id, const OpenAlexCreds& creds) {
  std::string url = net::base(net::endpoints::kOpenAlexApi) + "/works/" + net::form_encode(id);
  return fetch_json(with_auth(std::move(url), creds), creds);
}

// Appends the credentials that are set, choosing the separator by whether a query exists:
// "/works/W1" gets "?mailto=m", "/works?search=x" gets "&mailto=m". Parameter names added here
// that must not be logged have to be added to redact_url as well.
std::string with_auth(std::string url, const OpenAlexCreds& creds) {
  std::vector<std::string> params;
  if (!creds.api_key.empty()) params.push_back("api_key=" + net::form_encode(creds.api_key));
  if (!creds.polite_mailto.empty()) params.push_back("mailto=" + net::form_encode(creds.polite_mailto));
  if (params.empty()) return url;
  url.push_back(url.find('?') != std::string::npos ? '&' : '?');
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) url.push_back('&');
    url += params[i];
  }
  return url;
}

// Masks the values of api_key and mailto and keeps everything else, including order and empty
// pieces: "/works?search=x&mailto=m" becomes "/works?search=x&mailto=***". A URL without a query
// comes back unchanged.
std::string redact_url(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    std::string_view name = piece.substr(0, piece.find('='));
    if (piece.find('=') != std::string_view::npos && (name == "api_key" || name == "mailto")) {
      out += name;
      out += "=***";
    } else {
      out += piece;
    }
    // Tested after the piece is written, so the last parameter, which has no ampersand behind it,
    // is masked too.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string rate_limit_message(const net::Headers& headers, std::string_view body, bool has_api_key) {
  // This marker in the body settles that the budget is spent, so the remaining-budget header is
  // not consulted.
  if (body.find("not_enough_credits") == std::string_view::npos) {
    if (auto remaining = visible_header(headers, "x-ratelimit-remaining-usd")) {
      auto v = parse_float(text::unicode::trim(*remaining));
      // A header of "0.5" leads to the short wait, "0.0004" does not. A missing or unreadable
      // header falls through to the budget message.
      if (v && *v >= kRemainingUsdThreshold) {
        return "OpenAlex rate limit hit (over 100 requests per second); try again in a moment";
      }
    }
  }
  std::string hint;
  if (auto reset = visible_header(headers, "x-ratelimit-reset")) {
    if (auto secs = parse_float(text::unicode::trim(*reset)); secs && !std::isnan(*secs)) {
      // The header is read as seconds: 5400 is 1.5 hours and rounds to "in about 2 h", 1800 gives
      // "in under an hour", and a negative value gives no hint.
      if (*secs >= 3600.0) {
        // Printed as a number rather than cast to an integer, which a huge or infinite header value would overflow.
        hint = fmt::format(" (in about {:.0f} h)", std::round(*secs / 3600.0));
      } else if (*secs >= 0.0) {
        hint = " (in under an hour)";
      }
    }
  }
  if (has_api_key) return "OpenAlex daily budget for your API key used up; try again after midnight UTC" + hint;
  return "OpenAlex daily free budget used up; add a free API key in Settings → Integrations or try after midnight UTC" +
         hint;
}

// Takes the answer by value and moves the entries out, so a caller that passes a temporary pays
// for no deep copy.
std::vector<Json> results_of(Json answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("results");
  if (it == answer.end() || !it->is_array()) return {};
  std::vector<Json> out;
  out.reserve(it->size());
  for (auto& v : *it) out.push_back(std::move(v));
  return out;
}

// An index that yields no text counts as no abstract, so callers never receive an empty one.
std::optional<std::string> work_abstract(const Json& work) {
  if (!work.is_object()) return std::nullopt;
  auto it = work.find("abstract_inverted_index");
  if (it == work.end() || !it->is_object()) return std::nullopt;
  std::string text = reconstruct_abstract(*it);
  if (text.empty()) return std::nullopt;
  return text;
}

// The index maps each word to the positions where it stands. {"world": [1], "hello": [0, 2]}
// becomes the pairs (0, hello), (2, hello), (1, world), which sorted by position read "hello world
// hello".
std::string reconstruct_abstract(const Json& inverted_index) {
  if (!inverted_index.is_object()) return {};
  // The views point into the keys of `inverted_index`, which therefore must stay unchanged until
  // the text is built.
  std::vector<std::pair<std::string_view, const Json*>> words;
  for (auto it = inverted_index.begin(); it != inverted_index.end(); ++it) words.emplace_back(it.key(), &it.value());
  // Fixes the order of words that claim the same position: the later sort is stable, so they come
  // out in byte order whatever order the answer listed them in.
  std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::uint64_t, std::string_view>> placed;
  for (const auto& [word, positions] : words) {
    if (!positions->is_array()) continue;
    for (const auto& p : *positions) {
      if (p.is_number_unsigned()) {
        placed.emplace_back(p.get<std::uint64_t>(), word);
      } else if (p.is_number_integer() && p.get<std::int64_t>() >= 0) {
        placed.emplace_back(static_cast<std::uint64_t>(p.get<std::int64_t>()), word);
      }
    }
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [pos, word] : placed) {
    if (!out.empty()) out.push_back(' ');
    out += word;
    // Stops once past the limit, so a huge index does not build a huge string that would be cut
    // anyway.
    if (out.size() > kAbstractBytes) break;
  }
  if (out.size() > kAbstractBytes) {
    // The ellipsis comes on top of the limit, so the result can reach 4003 bytes.
    out = std::string(text::unicode::truncate_bytes(out, kAbstractBytes)) + "…";
  }
  return out;
}

// Looks for the first work on which the name leads to exactly one author id. Two different people
// with the same name on one work leave that work undecided, and the next one is tried; the same id
// listed twice counts once because the ids form a set.
std::optional<std::string> author_id_on_works(const std::vector<Json>& works, std::string_view author_name) {
  std::string key = name_key(author_name);
  if (key.empty()) return std::nullopt;
  for (const auto& work : works) {
    auto ships = json::read<WorkAuthorships>(work);
    if (!ships) continue;
    std::set<std::string> ids;
    for (const auto& ship : ships->authorships) {
      if (!ship.author) continue;
      bool matches = (ship.raw_author_name && name_key(*ship.raw_author_name) == key) ||
                     (ship.author->display_name && name_key(*ship.author->display_name) == key);
      // A matching author without an id adds nothing, so such a work cannot decide.
      if (matches && ship.author->id) ids.insert(*ship.author->id);
    }
    if (ids.size() == 1) {
      const std::string& id = *ids.begin();
      auto slash = id.rfind('/');
      return slash == std::string::npos ? id : id.substr(slash + 1);
    }
  }
  return std::nullopt;
}

// The first record in the given order wins, through its display name or one of its alternatives;
// later records with the same name are not weighed against it.
std::optional<Json> pick_author_candidate(const std::vector<Json>& authors, std::string_view author_name) {
  std::string key = name_key(author_name);
  if (key.empty()) return std::nullopt;
  for (const auto& record : authors) {
    auto names = json::read<AuthorNames>(record);
    if (!names) continue;
    if (names->display_name && name_key(*names->display_name) == key) return record;
    for (const auto& n : names->display_name_alternatives) {
      if (name_key(n) == key) return record;
    }
  }
  return std::nullopt;
}

std::vector<std::string> prepare_author_dois(const std::vector<std::string>& dois) {
  std::string prefix = net::base(net::endpoints::kDoiResolver) + "/";
  std::vector<std::string> out;
  for (const auto& raw : dois) {
    std::string_view d = text::unicode::trim(raw);
    while (!prefix.empty() && d.starts_with(prefix)) d.remove_prefix(prefix.size());
    // Inside an OpenAlex filter "|" separates alternatives and "," separates filters, so a DOI
    // containing either would change the meaning of the whole query.
    if (d.empty() || d.find_first_of("|,") != std::string_view::npos) continue;
    out.emplace_back(d);
    // Counts the DOIs kept, not those given, so skipped entries take no place.
    if (out.size() == 50) break;
  }
  return out;
}

// Expects the output of prepare_author_dois, since the DOIs are joined with "|" unchecked. The
// page size equals their number, and `select` limits the answer to what the author matching needs.
std::optional<std::string> author_works_url(const std::vector<std::string>& prepared_dois,
                                            const OpenAlexCreds& creds) {
  if (prepared_dois.empty()) return std::nullopt;
  std::string filter = "doi:";
  for (std::size_t i = 0; i < prepared_dois.size(); ++i) {
    if (i) filter.push_back('|');
    filter += prepared_dois[i];
  }
  return works_url({{"filter", filter}, {"per-page", std::to_string(prepared_dois.size())}, {"select", "id,doi,authorships"}},
                   creds);
}

// ---- matching ----

PaperMeta parse_paper_meta(std::string_view yaml_text) {
  auto fields = meta_yaml::read(yaml_text, {"arxiv_id", "id", "title", "doi", "published", "updated"});
  PaperMeta meta;
  // Unreadable metadata gives an empty record, not an error; find_match can then still work from
  // the folder's name or crossref.json.
  if (!fields) return meta;
  meta.arxiv_id = fields->text("arxiv_id");
  meta.id = fields->text("id");
  crossref::take_paper_meta(*fields, meta);
  return meta;
}

// The top-level members keep the order in which they are added here, while the embedded works are
// sorted, so the same content gives the same bytes however the service ordered it.
std::string serialize_sidecar(const OpenAlexSidecar& s) {
  Json out = json_util::match_head_json(s);
  out["matched_id"] = s.matched_id;
  out["work"] = json_util::sorted(s.work);
  Json refs = Json::array();
  for (const auto& w : s.referenced_works_resolved) refs.push_back(json_util::sorted(w));
  out["referenced_works_resolved"] = std::move(refs);
  return json_util::pretty(out);
}

Result<OpenAlexSidecar> parse_sidecar(std::string_view text) {
  PL_ASSIGN_OR_RETURN(auto parsed, json_util::parse_sidecar_json(text));
  auto s = json::read_or_error<OpenAlexSidecar>(parsed);
  // `work` is a raw JSON value that the field table accepts in whatever type it has, so the demand
  // for an object is made here.
  if (s && !s->work.is_object()) {
    return std::unexpected(Error::json("invalid type: " + json::describe(s->work) + ", expected a map"));
  }
  return s;
}

Result<std::optional<OpenAlexSidecar>> read_sidecar(const std::filesystem::path& folder) {
  return json_util::read_sidecar<OpenAlexSidecar>(folder / "openalex.json", parse_sidecar);
}

// Gives copies, so they outlive the sidecar; a missing or malformed list gives none.
std::vector<Json> authorships(const OpenAlexSidecar& sidecar) {
  std::vector<Json> out;
  if (!sidecar.work.is_object()) return out;
  auto it = sidecar.work.find("authorships");
  if (it == sidecar.work.end() || !it->is_array()) return out;
  out.assign(it->begin(), it->end());
  return out;
}

OpenAlexSidecar make_sidecar(Json work, std::string method, std::optional<double> confidence) {
  OpenAlexSidecar s;
  s.fetched_at = json_util::iso8601_utc(std::chrono::system_clock::now());
  s.match_method = std::move(method);
  // Keeps four decimals: 0.93456 becomes 9345.6, rounds to 9346 and is stored as 0.9346.
  if (confidence) s.match_confidence = std::round(*confidence * 10000.0) / 10000.0;
  // Must be read before the next line moves `work` away.
  s.matched_id = string_member(work, "id");
  s.work = std::move(work);
  return s;
}

// One shared surname is enough. A paper without a usable surname overlaps with nothing, so
// choose_fuzzy then rejects its candidates.
bool author_overlap(const std::vector<std::string>& authors, const Json& work) {
  const std::set<std::string> surnames = crossref::surname_set(authors);
  if (surnames.empty()) return false;
  auto ships = json::read<WorkAuthorships>(work);
  if (!ships) return false;
  for (const auto& ship : ships->authorships) {
    if (!ship.author || !ship.author->display_name) continue;
    std::string s = surname(*ship.author->display_name);
    if (!s.empty() && surnames.contains(s)) return true;
  }
  return false;
}

bool looks_like_arxiv(std::string_view raw) {
  std::string_view s = text::unicode::trim(raw);
  if (s.empty()) return false;
  // The older form: "hep-th/9901001" has seven digits after the slash, and five are enough.
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    std::size_t digits = 0;
    for (std::size_t i = slash + 1; i < s.size() && is_digit(s[i]); ++i) ++digits;
    return digits >= 5;
  }
  auto dot = s.find('.');
  // The newer form needs its first dot after exactly four characters; a text without a dot fails
  // here as well. "2301.01234v2" passes, because what follows the digits is not examined.
  if (dot != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(s[i])) return false;
  std::size_t digits = 0;
  for (std::size_t i = 5; i < s.size() && is_digit(s[i]); ++i) ++digits;
  return digits >= 4;
}

// Drops a version suffix: "2301.01234v2" becomes "2301.01234". The last "v" counts only if digits
// alone follow it, so "solv-int/9901001" stays whole.
std::string normalize_arxiv(std::string_view raw) {
  std::string_view s = text::unicode::trim(raw);
  auto v = s.rfind('v');
  if (v != std::string_view::npos) {
    std::string_view after = s.substr(v + 1);
    // The test for empty is needed because all_of holds for an empty range, and a bare "v" at the
    // end would be cut.
    if (!after.empty() && std::all_of(after.begin(), after.end(), is_digit)) return std::string(s.substr(0, v));
  }
  return std::string(s);
}

std::string surname(std::string_view name) { return crossref::surname(name); }

std::optional<std::int32_t> arxiv_year(const std::optional<std::string>& published,
                                       const std::optional<std::string>& updated) {
  return crossref::arxiv_year(published, updated);
}

// Reduces a work id to its last path segment, the form used as cache key and in filters. It must
// start with a capital W and have at least one more character, which is not checked to be a digit.
std::optional<std::string> short_work_id(std::string_view id) {
  std::string_view s = text::unicode::trim(id);
  auto slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  if (s.size() < 2 || s.front() != 'W') return std::nullopt;
  return std::string(s);
}

// Cached works come first in the result, followed by fetched ones in the order the service lists
// them, so positions do not correspond to `ids`. Ids the service does not return are simply
// absent, and repeated ones are asked for once.
Result<BatchResult> batch_fetch_works(const std::vector<std::string>& ids, const OpenAlexCreds& creds,
                                      WorkCache& cache) {
  BatchResult out;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (auto hit = cache.get(id)) {
      out.resolved.push_back(std::move(*hit));
      ++out.cache_hits;
    } else {
      missing.push_back(id);
    }
  }
  // With 250 missing ids the requests cover 100, 100 and 50.
  for (std::size_t start = 0; start < missing.size(); start += kChunk) {
    std::size_t end = std::min(missing.size(), start + kChunk);
    std::string filter = "openalex:";
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) filter.push_back('|');
      filter += missing[i];
    }
    auto answer = fetch_json(works_url({{"filter", filter}, {"per-page", "100"}}, creds), creds);
    // The works gathered so far are given up with the error, but those of earlier chunks are
    // already in the cache, so a later call need not request them while they stay there.
    if (!answer) return std::unexpected(answer.error());
    if (!*answer) {
      log::warn(kTarget, "openalex batch fetch: no body", {{"chunk_size", std::to_string(end - start)}});
      continue;
    }
    if (!(*answer)->is_object()) continue;
    auto results = (*answer)->find("results");
    if (results == (*answer)->end() || !results->is_array()) continue;
    for (auto& element : *results) {
      if (element.is_object()) {
        if (auto sid = short_work_id(string_member(element, "id"))) {
          // Stored under the id the record itself carries, in short form, so `ids` must be short
          // too for the lookup above to hit. This has to happen before the element is moved below.
          cache.insert(*sid, element);
        }
      }
      out.resolved.push_back(std::move(element));
    }
  }
  return out;
}

namespace {

struct Match {
  Json work;
  std::string method;
  // Set by the fuzzy search alone; lookups by id and the arXiv search carry no score.
  std::optional<double> confidence;
};

// A text search returns whatever resembles the query, so a candidate is accepted only if it names
// the id `n` itself, in its primary location or in its DOI. The first such candidate wins.
std::optional<Json> choose_arxiv_search(const std::vector<Json>& candidates, const std::string& n) {
  if (candidates.empty()) {
    log::info(kTarget, "[openalex] arxiv-search: 0 candidates");
    return std::nullopt;
  }
  std::string oai = std::string(kArxivOai) + ":" + n;
  // Compared with the DOI in lower case, so "10.48550/arXiv.2301.01234" contains the mark
  // "arxiv.2301.01234".
  std::string doi_mark = "arxiv." + ascii_lower(n);
  for (const auto& c : candidates) {
    std::string location;
    if (c.is_object()) {
      auto pl = c.find("primary_location");
      if (pl != c.end()) location = string_member(*pl, "id");
    }
    std::string doi = string_member(c, "doi");
    if (location.find(oai) != std::string::npos || text::unicode::to_lower(doi).find(doi_mark) != std::string::npos) return c;
  }
  log::info(kTarget, "[openalex] arxiv-search: candidates returned but none matched arxiv id " + n);
  return std::nullopt;
}

// A candidate has to pass three tests in turn: title similarity of at least 0.92, a shared
// surname, and a year less than two apart. Among those that pass, the most similar title wins.
// `meta.title` must be set, which find_match ensures.
std::optional<Match> choose_fuzzy(const std::vector<Json>& candidates, const PaperMeta& meta,
                                  std::optional<std::int32_t> paper_year) {
  if (candidates.empty()) {
    log::info(kTarget, "[openalex] fuzzy: 0 candidates returned");
    return std::nullopt;
  }
  log::info(kTarget, fmt::format("[openalex] fuzzy: {} candidates returned", candidates.size()));
  std::vector<std::string> reasons;
  // Points into `candidates`, which is not changed while the loop runs, so the record is copied
  // once, at the end.
  const Json* winner = nullptr;
  double best = 0.0;
  for (const auto& c : candidates) {
    auto title_opt = json::member<std::string>(c, "title");
    if (!title_opt) title_opt = json::member<std::string>(c, "display_name");
    if (!title_opt) {
      reasons.emplace_back("no-title");
      continue;
    }
    const std::string& title = *title_opt;
    std::string shown(text::unicode::first_chars(title, 60));
    double score = crossref::title_similarity(*meta.title, title);
    if (score < 0.92) {
      reasons.push_back(fmt::format("title={:.2f} \"{}\"", score, shown));
      continue;
    }
    if (!author_overlap(meta.authors, c)) {
      reasons.push_back(fmt::format("authors-mismatch \"{}\"", shown));
      continue;
    }
    // The year can only rule a candidate out: when either side has none, the test is skipped.
    if (paper_year && c.is_object()) {
      auto py = c.find("publication_year");
      std::optional<std::int64_t> cy;
      if (py != c.end()) {
        // Years outside the 32-bit range are ignored as unusable, which also keeps the 64-bit
        // subtraction below from overflowing.
        if (py->is_number_unsigned() && py->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX))
          cy = static_cast<std::int64_t>(py->get<std::uint64_t>());
        else if (py->is_number_integer() && !py->is_number_unsigned() && py->get<std::int64_t>() >= INT32_MIN &&
                 py->get<std::int64_t>() <= INT32_MAX)
          cy = py->get<std::int64_t>();
      }
      // Against a paper of 2020, 2019 and 2021 pass and 2018 is rejected, since a preprint and its
      // published version often differ by a year.
      if (cy && std::llabs(*cy - *paper_year) >= 2) {
        reasons.push_back(fmt::format("year={}≠{} \"{}\"", *cy, *paper_year, shown));
        continue;
      }
    }
    // On equal scores the earlier candidate stays, which keeps the service's own ranking as the
    // tie-break.
    if (!winner || score > best) {
      winner = &c;
      best = score;
    }
  }
  if (!winner) {
    // The reasons are logged only when nothing was accepted, to show which test stopped each
    // candidate.
    if (!reasons.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i) joined += "; ";
        joined += reasons[i];
      }
      log::info(kTarget, "[openalex] fuzzy: all rejected - " + joined);
    }
    return std::nullopt;
  }
  return Match{*winner, "fuzzy-title-author-year", best};
}

// Tries the lookups in a fixed order and stops at the first hit: the stored DOI, the DOI built
// from the arXiv id, the arXiv id, a search for that id, the DOI in crossref.json, and last the
// title. An error ends the sequence at once; finding nothing leads to the next step. `tried`
// collects the names of the attempted steps for the caller's log.
Result<std::optional<Match>> find_match(const std::filesystem::path& folder, const PaperMeta& meta,
                                        const OpenAlexCreds& creds, std::vector<std::string>& tried) {
  // The arXiv candidate: `arxiv_id` when it has a value at all, else `id`; else the folder's name.
  std::optional<std::string> candidate;
  const std::optional<std::string>& stored = meta.arxiv_id ? meta.arxiv_id : meta.id;
  if (stored) {
    std::string_view t = text::unicode::trim(*stored);
    if (!t.empty()) candidate = std::string(t);
  }
  if (!candidate) {
    auto name = folder.filename();
    if (!name.empty() && name != "." && name != "..") {
      std::string n = name.string();
      std::size_t p = 0;
      bool valid = true;
      while (p < n.size()) {
        // A folder name in which U+FFFD turns up is not searched for an id.
        if (text::unicode::next_char(n, p) == 0xFFFD) {
          valid = false;
          break;
        }
      }
      if (valid) candidate = references::identifiers::find_arxiv_id(n);
    }
  }
  log::info(kTarget, "[openalex] starting fetch",
            {{"folder", folder.string()},
             {"doi", debug_str(meta.doi)},
             {"arxiv_id", debug_str(candidate)},
             {"title", debug_str(meta.title)},
             {"first_author", debug_str(meta.authors.empty() ? std::nullopt
                                                              : std::optional<std::string>(meta.authors.front()))}});
  std::optional<std::string> n;
  if (candidate) {
    // A stored value that does not look like an arXiv id skips the arXiv steps but not the others.
    if (looks_like_arxiv(*candidate)) {
      n = normalize_arxiv(*candidate);
    } else {
      log::info(kTarget, fmt::format("[openalex] arxiv candidate \"{}\" failed looks_like_arxiv", *candidate));
    }
  }

  auto by_id = [&](const std::string& id) { return fetch_by_id(id, creds); };

  if (meta.doi) {
    std::string d(text::unicode::trim(*meta.doi));
    if (!d.empty()) {
      tried.emplace_back("metadata-doi");
      log::info(kTarget, "[openalex] trying metadata DOI lookup: " + d);
      auto work = by_id("doi:" + d);
      if (!work) return std::unexpected(work.error());
      if (*work) return std::optional<Match>(Match{std::move(**work), "doi", std::nullopt});
    }
  }
  if (n) {
    // Built from the id without its version, so "2301.01234v2" asks for
    // "10.48550/arXiv.2301.01234".
    std::string doi = "10.48550/arXiv." + *n;
    tried.emplace_back("arxiv-doi");
    log::info(kTarget, "[openalex] trying constructed arxiv DOI: " + doi);
    auto work = by_id("doi:" + doi);
    if (!work) return std::unexpected(work.error());
    if (*work) return std::optional<Match>(Match{std::move(**work), "arxiv-doi", std::nullopt});

    tried.emplace_back("arxiv-id");
    log::info(kTarget, "[openalex] trying arxiv lookup: " + *n);
    work = by_id("arxiv:" + *n);
    if (!work) return std::unexpected(work.error());
    if (*work) return std::optional<Match>(Match{std::move(**work), "arxiv-id", std::nullopt});

    tried.emplace_back("arxiv-search");
    log::info(kTarget, "[openalex] arxiv path lookup returned no record, falling back to ?search=arXiv:" + *n);
    auto answer = fetch_json(works_url({{"search", "arXiv:" + *n}, {"per-page", "5"}}, creds), creds);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) {
      if (auto chosen = choose_arxiv_search(candidates_of(*answer), *n))
        return std::optional<Match>(Match{std::move(*chosen), "arxiv-search", std::nullopt});
    }
  }
  // The Crossref sidecar is optional: if it is missing, unparsable or without a string
  // `matched_doi`, this step is passed over silently and is not listed in `tried`.
  if (auto sidecar = json_util::read_file(folder / "crossref.json")) {
    if (auto parsed = json_util::parse_answer(*sidecar); parsed && parsed->is_object()) {
      auto it = parsed->find("matched_doi");
      if (it != parsed->end() && it->is_string()) {
        std::string d(text::unicode::trim(it->get_ref<const std::string&>()));
        if (!d.empty()) {
          tried.emplace_back("crossref-doi");
          log::info(kTarget, "[openalex] trying crossref-sidecar DOI lookup: " + d);
          auto work = by_id("doi:" + d);
          if (!work) return std::unexpected(work.error());
          if (*work) return std::optional<Match>(Match{std::move(**work), "crossref-doi", std::nullopt});
        }
      }
    }
  }
  // The title may be missing from the metadata, and choose_fuzzy dereferences it, so this check
  // must stay in front.
  if (meta.title && !meta.title->empty()) {
    tried.emplace_back("fuzzy");
    auto year = arxiv_year(meta.published, meta.updated);
    log::info(kTarget, fmt::format("[openalex] trying fuzzy: title=\"{}\" year={} authors={}", *meta.title,
                                   year ? std::to_string(*year) : std::string("none"), meta.authors.size()));
    auto answer = fetch_json(works_url({{"search", *meta.title}, {"per-page", "5"}}, creds), creds);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) {
      if (auto chosen = choose_fuzzy(candidates_of(*answer), meta, year)) return std::optional<Match>(std::move(*chosen));
    }
  }
  return std::optional<Match>{};
}

}  // namespace

// Returns true once the sidecar is written, and false when no lookup found the paper; in that case
// an existing openalex.json is left as it was.
Result<bool> fetch_and_save(const std::filesystem::path& folder, const OpenAlexCreds& creds, WorkCache& cache) {
  auto yaml_text = json_util::read_file(folder / "metadata.yaml");
  if (!yaml_text) return std::unexpected(Error::context("read metadata.yaml", Error::io(yaml_text.error()), false));
  PaperMeta meta = parse_paper_meta(*yaml_text);

  std::vector<std::string> tried;
  auto found = find_match(folder, meta, creds, tried);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    log::info(kTarget, "[openalex] no match - every attempted strategy returned no candidate",
              {{"folder", folder.string()}, {"tried", debug_list(tried)}});
    return false;
  }

  OpenAlexSidecar sidecar = make_sidecar(std::move((*found)->work), (*found)->method, (*found)->confidence);
  log::info(kTarget, "[openalex] matched work",
            {{"folder", folder.string()}, {"method", sidecar.match_method}, {"matched_id", sidecar.matched_id}});
  // The matched work is cached as well, so a later request for it as another paper's reference can
  // be served from there.
  if (auto sid = short_work_id(sidecar.matched_id)) cache.insert(*sid, sidecar.work);

  std::vector<std::string> requested;
  if (sidecar.work.is_object()) {
    auto refs = sidecar.work.find("referenced_works");
    if (refs != sidecar.work.end() && refs->is_array()) {
      for (const auto& r : *refs) {
        if (!r.is_string()) continue;
        // References are turned into the short form batch_fetch_works expects; those that are no
        // strings or no work ids are dropped.
        if (auto sid = short_work_id(r.get_ref<const std::string&>())) requested.push_back(std::move(*sid));
      }
    }
  }
  // A failed reference fetch is put aside until the sidecar is written. The match itself is thus
  // kept, with an empty reference list, and the caller still receives the error.
  std::optional<Error> held;
  if (!requested.empty()) {
    auto batch = batch_fetch_works(requested, creds, cache);
    if (batch) {
      sidecar.referenced_works_resolved = std::move(batch->resolved);
      log::info(kTarget, "[openalex] referenced_works enriched",
                {{"folder", folder.string()},
                 {"requested", std::to_string(requested.size())},
                 {"resolved", std::to_string(sidecar.referenced_works_resolved.size())},
                 {"cache_hits", std::to_string(batch->cache_hits)}});
    } else {
      held = std::move(batch.error());
    }
  }

  auto written = atomic::write_atomic_sync(folder / "openalex.json", serialize_sidecar(sidecar));
  if (!written) return std::unexpected(Error::context("openalex.json write", Error::io(written.error()), false));
  // Comes after the write on purpose: an error returned here means openalex.json exists but lacks
  // its resolved references.
  if (held) return std::unexpected(std::move(*held));
  return true;
}

}  // namespace paperloom_core::pipeline::openalex

