/*
 * Finds the Crossref record that belongs to a paper and stores it as crossref.json beside the
 * paper's metadata.yaml. The stage tries the paper's DOI at the Crossref API, then the same DOI
 * through content negotiation at the DOI resolver, and last a title search whose candidates must
 * agree in title, author and year. A failed request, a refusing status or an answer that is not
 * JSON counts as "nothing found" and leads on to the next way, while a body that breaks off ends
 * the stage with an error. All HTTP calls share one client. The Record specializations tell the
 * JSON reader how to read works and the saved file.
 */
#include "core/pipeline/crossref.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/fetch/http_client.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/pipeline/match_head_fields.h"
#include "core/pipeline/meta_yaml.h"
#include "core/text/unicode.h"
#include "core/text/title_key.h"

namespace paperloom_core::pipeline::crossref {
namespace {

// The authors of a Crossref work as the matcher reads them: people without a
// usable `family` (consortia, odd entries) are passed over, not fatal.
struct Person {
  std::optional<std::string> family;
};
struct WorkAuthors {
  std::vector<Person> author;
};

// The dated members of a work, in the order the year is taken from them; each
// one's `date-parts` starts with [year, month, day]. A member of another shape
// counts as absent.
struct WorkDate {
  // The inner lists stay raw JSON and are read one by one in crossref_year, so a date such as
  // [[null]] spoils itself and not the whole work.
  std::vector<json::Json> date_parts;
};
struct WorkDates {
  std::optional<WorkDate> published_print;
  std::optional<WorkDate> published_online;
  std::optional<WorkDate> issued;
  std::optional<WorkDate> created;
};

}  // namespace
}  // namespace paperloom_core::pipeline::crossref

// The namespaces above are closed first because a specialization must stand in a namespace that
// encloses its template. It also has to come before the first read of the type.
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::crossref::Person> {
  static constexpr std::string_view name = "Person";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(lenient_field("family", &paperloom_core::pipeline::crossref::Person::family));
};
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::crossref::WorkAuthors> {
  static constexpr std::string_view name = "WorkAuthors";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(lenient_field("author", &paperloom_core::pipeline::crossref::WorkAuthors::author));
};

template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::crossref::WorkDate> {
  static constexpr std::string_view name = "WorkDate";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(lenient_field("date-parts", &paperloom_core::pipeline::crossref::WorkDate::date_parts));
};
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::crossref::WorkDates> {
  using D = paperloom_core::pipeline::crossref::WorkDates;
  static constexpr std::string_view name = "WorkDates";
  static constexpr bool sequence_form = false;
  // The order of this list does not decide which date wins; the loop in crossref_year does.
  static constexpr auto fields =
      std::make_tuple(lenient_field("published-print", &D::published_print),
                      lenient_field("published-online", &D::published_online), lenient_field("issued", &D::issued),
                      lenient_field("created", &D::created));
};

// `message` is the one member the file must have; the others are taken when they
// have their written type, so a hand-edited file keeps its match.
template <>
struct paperloom_core::json::Record<paperloom_core::pipeline::crossref::CrossrefSidecar> {
  using S = paperloom_core::pipeline::crossref::CrossrefSidecar;
  static constexpr std::string_view name = "CrossrefSidecar";
  static constexpr std::string_view expected = "a map";
  static constexpr bool sequence_form = false;
  // A member added here is not saved until serialize_sidecar writes it as well.
  static constexpr auto fields =
      std::tuple_cat(paperloom_core::pipeline::json_util::match_head_fields(),
                     std::make_tuple(lenient_field("matched_doi", &S::matched_doi), field("message", &S::message)));
};

namespace paperloom_core::pipeline::crossref {
namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::crossref";


// Parses an optional '+' and ASCII digits as a signed 32-bit number.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after every digit, so the 64-bit sum cannot overflow however long the text is:
    // 2147483647 is accepted and 2147483648 is not.
    if (v > INT32_MAX) return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// The scheme may be missing and a port stays in the result. When no path follows, end is npos and
// substr takes the rest.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto end = url.find_first_of("/?#");
  return std::string(url.substr(0, end));
}

}  // namespace

// ---- matching keys ----

std::string normalize_title(std::string_view title) { return text::title_compare_key(title); }

std::string surname(std::string_view name) { return text::surname_key(name); }

// Compares the pairs of neighbouring characters in both keys: twice the number of shared pairs
// divided by the number of all pairs. The keys "night" and "nacht" have four pairs each and share
// "ht", which gives 2 * 1 / 8 = 0.25.
double title_similarity(std::string_view a, std::string_view b) {
  std::string ka = normalize_title(a);
  std::string kb = normalize_title(b);
  // Comes before the test for equality, so that two titles without usable characters do not count
  // as the same title.
  if (ka.empty() || kb.empty()) return 0.0;
  if (ka == kb) return 1.0;
  // Keys are pure ASCII, so characters are bytes.
  if (ka.size() == 1 || kb.size() == 1) return 0.0;
  // The map keys are views into ka and kb, which must therefore stay unchanged until the sum is
  // done.
  std::map<std::string_view, std::size_t> first, second;
  for (std::size_t i = 0; i + 1 < ka.size(); ++i) ++first[std::string_view(ka).substr(i, 2)];
  for (std::size_t i = 0; i + 1 < kb.size(); ++i) ++second[std::string_view(kb).substr(i, 2)];
  std::size_t overlap = 0;
  for (const auto& [bigram, count] : first) {
    auto it = second.find(bigram);
    // A pair that occurs several times counts as often as both keys have it: "aaa" and "aa" share
    // one "aa" and score 2 * 1 / 3.
    if (it != second.end()) overlap += std::min(count, it->second);
  }
  return 2.0 * static_cast<double>(overlap) / static_cast<double>((ka.size() - 1) + (kb.size() - 1));
}

std::set<std::string> surname_set(const std::vector<std::string>& authors) {
  std::set<std::string> surnames;
  for (const auto& a : authors) {
    std::string s = surname(a);
    // An empty key is left out, since it names nobody.
    if (!s.empty()) surnames.insert(std::move(s));
  }
  return surnames;
}

// One shared surname is enough. A paper without usable authors never overlaps, so the title search
// cannot accept a candidate for it.
bool author_overlap(const std::vector<std::string>& authors, const json::Json& work) {
  const std::set<std::string> surnames = surname_set(authors);
  if (surnames.empty()) return false;
  auto listed = json::read<WorkAuthors>(work);
  if (!listed) return false;
  for (const auto& person : listed->author) {
    if (!person.family) continue;
    // The family name is compared whole, trimmed and in lower case, with the surname keys of the
    // paper.
    std::string key = text::unicode::to_lower(text::unicode::trim(*person.family));
    if (!key.empty() && surnames.contains(key)) return true;
  }
  return false;
}

std::optional<std::int32_t> arxiv_year(const std::optional<std::string>& published,
                                       const std::optional<std::string>& updated) {
  // Once published is there, updated is not looked at, even if published does not begin with a
  // year. The reference avoids a copy, and d below views the caller's string.
  const std::optional<std::string>& date = published ? published : updated;
  if (!date) return std::nullopt;
  std::string_view d = *date;
  // "2017-06" is cut at the first hyphen and gives 2017. Without a hyphen find returns npos and
  // the whole text must be a number.
  return parse_i32(d.substr(0, d.find('-')));
}

std::optional<std::int32_t> crossref_year(const json::Json& work) {
  auto dates = json::read<WorkDates>(work);
  if (!dates) return std::nullopt;
  // The order is the order of preference. A date that is missing, empty, not a number or outside
  // 1800 to 2999 passes the turn to the next one, so a bad print date does not hide a good online
  // date.
  for (const auto* date : {&dates->published_print, &dates->published_online, &dates->issued, &dates->created}) {
    if (!*date || (*date)->date_parts.empty()) continue;
    auto first = json::read<std::vector<json::Json>>((*date)->date_parts.front());
    if (!first || first->empty()) continue;
    auto year = json::read<std::int32_t>(first->front());
    if (year && *year >= 1800 && *year <= 2999) return *year;
  }
  return std::nullopt;
}

std::string now_iso8601() { return json_util::iso8601_utc(std::chrono::system_clock::now()); }

// ---- the stage ----

PaperMeta parse_paper_meta(std::string_view yaml_text) {
  auto fields = meta_yaml::read(yaml_text, {"title", "doi", "published", "updated"});
  PaperMeta meta;
  if (fields) take_paper_meta(*fields, meta);
  return meta;
}

// Moves the authors out of fields, so the caller must not read them from there afterwards.
void take_paper_meta(meta_yaml::Fields& fields, PaperMeta& meta) {
  meta.title = fields.text("title");
  meta.doi = fields.text("doi");
  meta.authors = std::move(fields.authors);
  meta.published = fields.text("published");
  meta.updated = fields.text("updated");
}

// Writes the members that the Record of CrossrefSidecar reads back; message has to be among them,
// because parse_sidecar fails without it.
std::string serialize_sidecar(const CrossrefSidecar& sidecar) {
  json::Json out = json_util::match_head_json(sidecar);
  out["matched_doi"] = sidecar.matched_doi;
  out["message"] = json_util::sorted(sidecar.message);
  return json_util::pretty(out);
}

Result<CrossrefSidecar> parse_sidecar(std::string_view text) {
  PL_ASSIGN_OR_RETURN(auto parsed, json_util::parse_sidecar_json(text));
  return json::read_or_error<CrossrefSidecar>(parsed);
}

Result<std::optional<CrossrefSidecar>> read_sidecar(const std::filesystem::path& folder) {
  return json_util::read_sidecar<CrossrefSidecar>(folder / "crossref.json", parse_sidecar);
}

// Built at the first call with the contact given then; later calls get the same client whatever
// contact they pass. Initialization of a local static is thread-safe in C++, so the first calls
// may come from several threads.
const net::Client& client(std::optional<std::string_view> contact) {
  static const net::Client instance =
      fetch::build_client(fetch::ClientService::Crossref, contact, std::chrono::seconds(30));
  return instance;
}

namespace {

// An answer as JSON: nothing, after the warning of its kind, on a network
// failure, a status other than 2xx or a body that is not JSON; the Http error
// when the body of a 2xx answer could not be read.
Result<std::optional<json::Json>> json_answer(const Result<net::Response>& response, const std::string& url,
                                              const std::string& network_failed, const std::string& not_2xx,
                                              const std::string& parse_failed) {
  if (!response) {
    log::warn(kTarget, network_failed, {{"error", response.error().display()}, {"url", url}});
    // A success that holds nothing, as opposed to std::unexpected: fetch_and_save reads it as a
    // reason to try another way.
    return std::optional<json::Json>{};
  }
  // A DOI that Crossref does not know is answered with 404 and ends here, which opens the way to
  // content negotiation.
  if (!response->ok()) {
    log::warn(kTarget, not_2xx, {{"status", response->status_text()}, {"url", url}});
    return std::optional<json::Json>{};
  }
  auto body = response->text();
  if (!body) return std::unexpected(body.error());
  auto parsed = json_util::parse_answer(*body);
  if (!parsed) {
    log::warn(kTarget, parse_failed, {{"error", parsed.error().display()}, {"url", url}});
    return std::optional<json::Json>{};
  }
  return std::optional<json::Json>(std::move(*parsed));
}

}  // namespace

Result<std::optional<json::Json>> fetch_json(const std::string& url, std::optional<std::string_view> contact) {
  return json_answer(client(contact).get(url), url, "crossref network error", "crossref non-2xx",
                     "crossref json parse failed");
}

// The Accept header asks the DOI resolver for CSL JSON instead of the landing page. This can also
// find DOIs registered with an agency other than Crossref. The answer has the CSL shape and needs
// csl_to_crossref_message before it is stored.
Result<std::optional<json::Json>> fetch_by_doi_content_negotiation(std::string_view doi,
                                                                   std::optional<std::string_view> contact) {
  std::string base = net::base(net::endpoints::kDoiResolver);
  // Used in the log messages only, so they name the host that is actually configured.
  std::string host = host_of(base);
  // The DOI is one path segment: encoded so that '?', '#' or '..' in it cannot change the request.
  std::string url = base + "/" + net::encode_path_segment(doi);
  return json_answer(client(contact).get(url, {{"Accept", "application/vnd.citationstyles.csl+json"}}), url,
                     host + " content negotiation network error", host + " content negotiation non-2xx",
                     host + " CSL json parse failed");
}

// CSL gives these members as plain strings where Crossref has lists: {"title": "X"} becomes
// {"title": ["X"]}. Readers of the saved file then need to know just one shape. Members that are
// absent or already lists stay as they are, and so does an answer that is not an object.
json::Json csl_to_crossref_message(json::Json csl) {
  if (!csl.is_object()) return csl;
  for (const char* member : {"title", "container-title", "short-container-title"}) {
    auto it = csl.find(member);
    if (it != csl.end() && it->is_string()) {
      json::Json arr = json::Json::array();
      arr.push_back(std::move(*it));
      *it = std::move(arr);
    }
  }
  return csl;
}

// Returns true once crossref.json is written and false when no record matched, in which case a
// file from an earlier run stays untouched. Errors are kept for metadata.yaml that cannot be read,
// an answer that breaks off and a failed write.
Result<bool> fetch_and_save(const std::filesystem::path& folder, std::optional<std::string_view> contact) {
  auto yaml_text = json_util::read_file(folder / "metadata.yaml");
  if (!yaml_text) return std::unexpected(Error::context("read metadata.yaml", Error::io(yaml_text.error()), false));
  PaperMeta meta = parse_paper_meta(*yaml_text);

  std::optional<CrossrefSidecar> found;
  std::optional<std::string> doi;
  if (meta.doi) {
    std::string_view d = text::unicode::trim(*meta.doi);
    // A DOI of nothing but white space counts as none, so the title search is used directly.
    if (!d.empty()) doi = std::string(d);
  }
  if (doi) {
    std::string url = net::base(net::endpoints::kCrossrefApi) + "/works/" + net::encode_path_segment(*doi);
    auto body = fetch_json(url, contact);
    if (!body) return std::unexpected(body.error());
    // JSON without a message member is treated like no answer, and the resolver is asked next.
    if (*body && (*body)->is_object() && (*body)->contains("message")) {
      CrossrefSidecar s;
      s.match_method = "doi";
      s.message = (**body)["message"];
      found = std::move(s);
    } else {
      auto csl = fetch_by_doi_content_negotiation(*doi, contact);
      if (!csl) return std::unexpected(csl.error());
      if (*csl) {
        CrossrefSidecar s;
        s.match_method = "doi-content-negotiation";
        s.message = csl_to_crossref_message(std::move(**csl));
        found = std::move(s);
      }
    }
    if (found) {
      auto d = found->message.is_object() ? found->message.find("DOI") : found->message.end();
      // The record's own DOI is preferred, as its spelling may differ from the one asked for.
      // message can be any JSON value here, so is_object is tested before the iterators are
      // compared.
      found->matched_doi = (found->message.is_object() && d != found->message.end() && d->is_string())
                               ? d->get<std::string>()
                               : *doi;
    }
  }

  // Reached without a DOI and also when both lookups by DOI found nothing.
  if (!found) {
    if (!meta.title || meta.title->empty()) return false;
    auto paper_year = arxiv_year(meta.published, meta.updated);
    std::vector<std::pair<std::string, std::string>> query{{"query.bibliographic", *meta.title}};
    // The first author merely guides the search; the check of the candidates below uses the full
    // list.
    if (!meta.authors.empty()) query.emplace_back("query.author", meta.authors.front());
    query.emplace_back("rows", "5");
    std::string url = net::base(net::endpoints::kCrossrefApi) + "/works?" + net::form_query(query);
    auto body = fetch_json(url, contact);
    if (!body) return std::unexpected(body.error());
    // A failed search request ends as "no match" and not as an error, so a later run can try
    // again.
    if (!*body) return false;
    // items, and best below, point into body, which has to live until the chosen work is copied
    // into the sidecar.
    const json::Json* items = nullptr;
    if ((*body)->is_object()) {
      auto msg = (*body)->find("message");
      if (msg != (*body)->end() && msg->is_object()) {
        auto it = msg->find("items");
        if (it != msg->end() && it->is_array()) items = &*it;
      }
    }
    if (!items) return false;
    const json::Json* best = nullptr;
    double best_score = 0.0;
    for (const auto& candidate : *items) {
      if (!candidate.is_object()) continue;
      auto t = candidate.find("title");
      if (t == candidate.end() || !t->is_array() || t->empty() || !(*t)[0].is_string()) continue;
      double score = title_similarity(*meta.title, (*t)[0].get_ref<const std::string&>());
      // The bar is stricter for short titles. One changed letter inside a key usually breaks two
      // pairs: with 20 characters that leaves 17 of 19 pairs, or 0.89, and fails; with 60
      // characters it leaves 57 of 59, or 0.97, and passes.
      if (score < 0.92) continue;
      if (!author_overlap(meta.authors, candidate)) continue;
      auto cy = crossref_year(candidate);
      // Allows for a preprint and its publication falling in neighbouring years: 2017 goes with
      // 2018 but not with 2019. When either year is unknown, the candidate is not held back.
      if (paper_year && cy && std::abs(static_cast<std::int64_t>(*paper_year) - *cy) > 1) continue;
      // On equal scores the earlier candidate stays, which keeps the order of the server's answer.
      if (!best || score > best_score) {
        best = &candidate;
        best_score = score;
      }
    }
    if (!best) return false;
    auto d = best->find("DOI");
    // If the best candidate has no DOI the search ends without a match; the second best is not
    // tried.
    if (d == best->end() || !d->is_string()) return false;
    CrossrefSidecar s;
    s.match_method = "fuzzy-title-author-year";
    // Rounded to four decimals, so 0.934579 is stored as 0.9346. The matches by DOI leave the
    // confidence unset here.
    s.match_confidence = std::round(best_score * 10000.0) / 10000.0;
    s.matched_doi = d->get<std::string>();
    s.message = *best;
    found = std::move(s);
  }

  // Set here once for all three ways, just before the file is written.
  found->fetched_at = now_iso8601();
  auto written = atomic::write_atomic_sync(folder / "crossref.json", serialize_sidecar(*found));
  if (!written) return std::unexpected(Error::context("crossref.json write", Error::io(written.error()), false));
  return true;
}

}  // namespace paperloom_core::pipeline::crossref
