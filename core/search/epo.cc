/*
 * Searches EPO patents over HTTP, turning free text into a CQL query and the XML answer into
 * SearchHit values. search_patents translates the query, then takes a bearer token from a
 * TokenSlot, which signs in through request_token when its single cached entry doesn't fit. A
 * refused token leads to one forced sign-in and one more attempt; other error statuses go through
 * search_failure, which separates a message for the user from an empty result. Successful bodies
 * go to parse_search_results, an event-driven reader that builds one document at a time.
 */
#include "core/search/epo.h"


#include <algorithm>
#include <array>
#include <charconv>

#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/text/unicode.h"
#include "core/text/xml_events.h"
#include "core/universe_settings.h"
#include "core/text/base64.h"

namespace paperloom_core::search::epo {

namespace unicode = text::unicode;
namespace xml = text::xml;

namespace {

constexpr std::uint64_t kDefaultLifetime = 1199;
// token_failure_for_search finds this message by exact comparison, so wording added on the way
// there would lose the settings hint.
constexpr std::string_view kRejected = "EPO didn't accept this consumer key and secret.";
constexpr std::string_view kSettingsHint = " Check them in Settings → Integrations → EPO patents.";

std::string base64(std::string_view in) { return text::base64_encode(in); }

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// from_chars takes no plus sign, so one is removed first. The whole text must be consumed: +1200
// gives 1200, while 12s, -5 and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts a number or numeric text. 1200 and " 1200 " both give 1200; -5, 12.5 and "20m" fall back
// to the default. Zero is kept, which access_token treats as already expired.
std::uint64_t lifetime_of(const std::optional<Json>& v) {
  if (!v) return kDefaultLifetime;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? kDefaultLifetime : static_cast<std::uint64_t>(i);
  }
  if (v->is_string()) {
    return unsigned_decimal(unicode::trim(v->get_ref<const std::string&>())).value_or(kDefaultLifetime);
  }
  return kDefaultLifetime;
}

std::string token_failure_for_search(std::string message) {
  if (message == kRejected) return message + std::string(kSettingsHint);
  return message;
}

// Entries stay in lower case because to_cql lowers the query's words before looking them up.
constexpr std::array<std::string_view, 35> kIndexNames = {
    "ti",  "title", "ab",  "abstract", "ta",  "titleandabstract", "in",  "inventor", "pa",
    "applicant", "ia", "inventorandapplicant", "pn", "publicationnumber", "spn", "ap", "applicantnumber", "sap",
    "pr",  "prioritynumber", "spr", "num", "pd", "publicationdate", "ct", "citation", "famn", "cpc", "cpci",
    "cpca", "cpcc", "ipc", "ic",  "cl", "txt"};

}  // namespace

// ---- the token slot ----

TokenSlot::TokenSlot(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point TokenSlot::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

Result<std::string> TokenSlot::access_token(const net::Client& client, const std::string& key,
                                            const std::string& secret, bool force) {
  // The lock is held through the sign-in request, so callers arriving meanwhile wait and can then
  // use the token it stored. A failed sign-in leaves the old entry in place.
  std::lock_guard lock(mutex_);
  auto t = now();
  // A token is reused just for the key and secret that obtained it; changed credentials sign in
  // again at once. force skips the cache for a token the server has refused.
  if (!force && entry_ && entry_->key == key && entry_->secret == secret && t < entry_->until) return entry_->token;
  auto fresh = request_token(client, key, secret);
  if (!fresh) return std::unexpected(fresh.error());
  auto [token, lifetime] = std::move(*fresh);
  // Retires the token a minute early. The comparison comes first because lifetime is unsigned: 30
  // - 60 would wrap to a huge value. At 60 or less until equals t, so the next call signs in
  // again.
  auto until = lifetime <= 60 ? t : t + std::chrono::seconds(lifetime - 60);
  entry_ = Entry{key, secret, token, until};
  return token;
}

// Built on first use; initialization of a local static is thread-safe in C++. Callers that pass
// this slot share one cached token and its lock.
TokenSlot& process_slot() {
  static TokenSlot slot;
  return slot;
}

std::unique_ptr<net::Client> client() {
  return std::make_unique<net::Client>(fetch::build_client(std::nullopt, std::nullopt, std::chrono::seconds(30)));
}

// ---- sign-in ----

Result<std::pair<std::string, std::uint64_t>> request_token(const net::Client& client, const std::string& key,
                                                            const std::string& secret) {
  net::Request req;
  req.method = "POST";
  req.url = net::base(net::endpoints::kEpoOps) + "/auth/accesstoken";
  req.headers = {{"Authorization", "Basic " + base64(key + ":" + secret)},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=client_credentials";
  auto response = client.send(req);
  if (!response) return std::unexpected(Error::msg("Couldn't reach EPO to sign in: " + response.error().display()));
  // Read before the status is checked, because sign_in_failure takes its wording from the error
  // body.
  auto body = response->text();
  if (!body) return std::unexpected(Error::msg("Couldn't reach EPO to sign in: " + body.error().display()));
  if (!response->ok()) return std::unexpected(Error::msg(sign_in_failure(static_cast<std::uint16_t>(response->status), *body)));
  return parse_token_response(*body);
}

Result<std::pair<std::string, std::uint64_t>> parse_token_response(std::string_view body) {
  auto r = json::read_text<TokenResponse>(body);
  if (!r) return std::unexpected(Error::msg("EPO's sign-in answered with something other than a token."));
  std::string token(unicode::trim(r->access_token));
  if (token.empty()) return std::unexpected(Error::msg("EPO's sign-in answered without a token."));
  return std::pair{std::move(token), lifetime_of(r->expires_in)};
}

// Rejected credentials are tested first, so invalid_client gives kRejected at any status. A 403
// prefers description over message. Otherwise the status is shown: 503 with the message busy gives
// "EPO sign-in failed (HTTP 503): busy".
std::string sign_in_failure(std::uint16_t status, std::string_view body) {
  std::string message = xml_child_text(body, "message").value_or("");
  if (status == 401 || message == "invalid_client") return std::string(kRejected);
  if (status == 403) {
    auto description = xml_child_text(body, "description");
    std::string text = description && !description->empty() ? *description : message;
    return text.empty() ? "EPO refused the sign-in." : "EPO refused the sign-in: " + text;
  }
  std::string head = "EPO sign-in failed (HTTP " + std::to_string(status);
  return message.empty() ? head + ")." : head + "): " + message;
}

// ---- queries ----

std::vector<std::string> query_words(std::string_view text) {
  // Splits at non-alphanumeric characters and keeps at most ten words: CO2-based becomes CO2 and
  // based. Quotes and operators vanish this way, so to_cql can put the words between quotes
  // without one of them closing the phrase.
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size() && words.size() < 10) {
    std::size_t start = i;
    char32_t c = unicode::next_char(text, i);
    if (unicode::is_alphanumeric(c)) {
      current.append(text.substr(start, i - start));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty() && words.size() < 10) words.push_back(std::move(current));
  return words;
}

static std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// Picks one of three forms: text that already looks like CQL passes through, a quoted phrase
// becomes ta="solar cell", and plain words become ta all "solar cell". Blank input or bare
// punctuation such as --- gives nullopt.
std::optional<std::string> to_cql(std::string_view query) {
  std::string_view q = unicode::trim(query);
  if (q.empty()) return std::nullopt;
  if (q.find_first_of("=<>") != std::string_view::npos) return std::string(q);
  std::vector<std::string> lowered;
  for (auto w : unicode::split_whitespace(q)) lowered.push_back(unicode::to_lower(w));
  // Looks for an index, a relation and an opening quote in a row, as in ti any "wind". Without the
  // quotes, title any wind is taken as ordinary words. Writing i + 2 avoids the wrap-around that
  // size() - 2 would have on short queries.
  for (std::size_t i = 0; i + 2 < lowered.size(); ++i) {
    bool index = std::find(kIndexNames.begin(), kIndexNames.end(), lowered[i]) != kIndexNames.end();
    bool relation = lowered[i + 1] == "all" || lowered[i + 1] == "any" || lowered[i + 1] == "within";
    if (index && relation && lowered[i + 2].starts_with('"')) return std::string(q);
  }
  // The size check keeps a lone quote mark from counting as both ends, where size() - 2 would
  // wrap.
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') {
    auto words = query_words(q.substr(1, q.size() - 2));
    if (words.empty()) return std::nullopt;
    return "ta=\"" + join_words(words) + "\"";
  }
  auto words = query_words(q);
  if (words.empty()) return std::nullopt;
  return "ta all \"" + join_words(words) + "\"";
}

// nullopt means nothing was found, which the caller turns into an empty list. It needs a 404 with
// no code or SERVER.EntityNotFound; a 404 with another code is reported as a failure.
std::optional<std::string> search_failure(int status, const std::optional<std::string>& rejection,
                                          std::string_view body) {
  std::string code = xml_child_text(body, "code").value_or("");
  std::string message = xml_child_text(body, "message").value_or("");
  bool query_code = code == "CLIENT.CQL" || code == "CLIENT.InvalidQuery";
  if (status == 400 && query_code) {
    return message.empty() ? "EPO couldn't read this query." : "EPO couldn't read this query: " + message;
  }
  if (status == 403) {
    // Both quota limits arrive as 403 and are told apart by the header, so it is consulted before
    // the body's code and message.
    if (rejection && rejection->find("RegisteredQuotaPerWeek") != std::string::npos) {
      return "This week's free EPO allowance is used up. It resets on Monday at 00:00 UTC.";
    }
    if (rejection && rejection->find("IndividualQuotaPerHour") != std::string::npos) {
      return "EPO's hourly limit is reached. Try again later in the hour.";
    }
    if (code == "CLIENT.RobotDetected") return "EPO is throttling searches right now. Try again in a minute.";
    if (!message.empty()) return "EPO refused the search: " + message;
    return "EPO refused the search (HTTP 403).";
  }
  if (status == 404 && (code.empty() || code == "SERVER.EntityNotFound")) return std::nullopt;
  if (status == 408) return "EPO timed out on this query. Try fewer or more specific terms.";
  if (status == 413) return "This query matches too much for EPO to return. Add more specific terms.";
  std::string head = "EPO patent search HTTP " + std::to_string(status);
  return message.empty() ? head : head + ": " + message;
}

// Gives the text of the first element with this local name, at any depth and under any prefix,
// including text inside its children. An absent or unclosed element gives nullopt, while one that
// opens and closes without text gives an empty string.
std::optional<std::string> xml_child_text(std::string_view text, std::string_view local) {
  std::optional<std::string> result;
  bool inside = false;
  std::string gathered;
  xml::scan(text, [&](const xml::Event& e) {
    using K = xml::Event::Kind;
    if (!inside) {
      if (e.kind == K::Start && xml::local_name(e.name) == local) inside = true;
      return true;
    }
    if (e.kind == K::Text) gathered.append(e.text);
    if (e.kind == K::End && xml::local_name(e.name) == local) {
      result = unicode::collapse_whitespace(gathered);
      return false;
    }
    return true;
  });
  return result;
}

// ---- the result reader ----

namespace {

struct Party {
  std::string format, name;
};

// When one entry is in the original format, entries in other formats are skipped; otherwise all
// are considered. Duplicates are compared after cleaning, and the first position is kept.
std::vector<std::string> party_names(const std::vector<Party>& parties) {
  bool any_original = std::any_of(parties.begin(), parties.end(), [](const Party& p) { return p.format == "original"; });
  std::vector<std::string> out;
  for (const auto& p : parties) {
    if (any_original && p.format != "original") continue;
    std::string n = unicode::collapse_whitespace(p.name);
    // "NAME, [US]" is cut to "NAME,", and the loop below strips the comma. Trimming first would
    // leave it behind.
    if (n.ends_with("]")) {
      if (auto cut = n.rfind(" ["); cut != std::string::npos) n.resize(cut);
    }
    while (!n.empty() && (n.back() == ' ' || n.back() == ',' || n.back() == ';')) n.pop_back();
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::string> attr(const xml::Event& e, std::string_view local) {
  if (!e.attributes) return std::nullopt;
  for (const auto& [k, v] : *e.attributes) {
    if (xml::local_name(k) == local) {
      std::string_view t = unicode::trim(v);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
  }
  return std::nullopt;
}

struct DocBuilder {
  std::string country, number, kind;
  std::optional<std::string> family_id;
  bool invalid = false;
  std::vector<std::pair<std::string, std::string>> titles, abstracts;
  std::vector<std::string> paragraphs;
  std::vector<Party> applicants, inventors;
  std::optional<std::string> date;
};

// Prefers English, then whatever came first. The pointer leads into texts, so it lasts as long as
// that vector stays unchanged.
const std::string* choose(const std::vector<std::pair<std::string, std::string>>& texts) {
  if (texts.empty()) return nullptr;
  for (const auto& [lang, text] : texts) {
    if (lang.size() == 2 && unicode::ascii_lower(lang) == "en") return &text;
  }
  return &texts.front().second;
}

std::optional<SearchHit> finish(DocBuilder& b) {
  if (b.invalid || b.number.empty() || b.titles.empty()) return std::nullopt;
  const std::string* title = choose(b.titles);
  if (title->starts_with("This record is not available")) return std::nullopt;
  std::string number = b.country + b.number + b.kind;
  std::optional<std::string> date;
  if (b.date) {
    std::string digits;
    // Keeps digits and goes by their count: 20200115 becomes 2020-01-15, 2020 stays as it is, and
    // another length gives no date. Either form starts with the year, which the substr for
    // hit.year relies on.
    for (char c : *b.date) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() == 4) date = digits;
    if (digits.size() == 8) date = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
  }
  SearchHit hit;
  hit.canonical_id = "patent:" + number;
  hit.kind = "patent";
  hit.value = number;
  hit.title = *title;
  PatentInfo info;
  info.publication_number = number;
  info.family_id = b.family_id;
  info.applicants = party_names(b.applicants);
  info.inventors = party_names(b.inventors);
  info.publication_date = date;
  // Uses applicants when no inventor is known. This must run before info is moved into hit.patent.
  hit.authors = info.inventors.empty() ? info.applicants : info.inventors;
  if (const std::string* abstract = choose(b.abstracts)) hit.abstract_ = *abstract;
  if (date) hit.year = parse_year(date->substr(0, 4));
  hit.source = "epo";
  hit.url = net::base(net::endpoints::kEspacenet) + "/patent/search?q=pn%3D" + net::form_encode(number);
  hit.patent = std::move(info);
  return hit;
}

}  // namespace

// Tracks open elements on a stack and stores values at closing tags, when their text has been
// read. Attributes are seen at opening tags, so lang, format and id_type carry them forward to the
// closing tag that needs them.
std::vector<SearchHit> parse_search_results(std::string_view text) {
  std::vector<SearchHit> hits;
  std::vector<std::string> stack;
  std::string buffer;
  std::string lang, format;
  std::optional<std::string> id_type;
  std::optional<DocBuilder> doc;
  xml::scan(text, [&](const xml::Event& e) {
    using K = xml::Event::Kind;
    if (e.kind == K::Text) {
      buffer.append(e.text);
      return true;
    }
    if (e.kind == K::Start) {
      std::string_view name = xml::local_name(e.name);
      if (name == "exchange-document") {
        doc.emplace();
        doc->country = attr(e, "country").value_or("");
        doc->number = attr(e, "doc-number").value_or("");
        doc->kind = attr(e, "kind").value_or("");
        doc->family_id = attr(e, "family-id");
        if (auto status = attr(e, "status")) doc->invalid = unicode::ascii_lower(*status).find("invalid") != std::string::npos;
      } else if (name == "abstract" || name == "invention-title") {
        lang = attr(e, "lang").value_or("");
      } else if (name == "applicant" || name == "inventor") {
        format = attr(e, "data-format").value_or("");
      } else if (name == "document-id") {
        id_type = attr(e, "document-id-type");
      }
      stack.emplace_back(name);
      // buffer holds the text since the latest tag; clearing it at both kinds of tag keeps
      // surrounding whitespace out of the next value.
      buffer.clear();
      return true;
    }
    if (e.kind != K::End) return true;
    std::string name = stack.empty() ? std::string(xml::local_name(e.name)) : std::move(stack.back());
    if (!stack.empty()) stack.pop_back();
    if (doc) {
      std::string t = unicode::collapse_whitespace(buffer);
      // name has already been popped, so the top of the stack is its parent. The same tag name can
      // occur in several places, so some branches below check the ancestors too.
      std::string_view parent = stack.empty() ? std::string_view() : std::string_view(stack.back());
      std::string_view grandparent = stack.size() < 2 ? std::string_view() : std::string_view(stack[stack.size() - 2]);
      if (name == "exchange-document") {
        if (auto hit = finish(*doc)) hits.push_back(std::move(*hit));
        doc.reset();
      } else if (name == "p") {
        if (parent == "abstract" && !t.empty()) doc->paragraphs.push_back(std::move(t));
      } else if (name == "date") {
        // Of the dates in a document, this takes the first from a docdb document-id under
        // publication-reference.
        if (parent == "document-id" && grandparent == "publication-reference" && id_type == "docdb" && !doc->date) {
          doc->date = std::move(t);
        }
      } else if (name == "name") {
        if (parent == "applicant-name" && grandparent == "applicant") {
          doc->applicants.push_back({format, std::move(t)});
        } else if (parent == "inventor-name" && grandparent == "inventor") {
          doc->inventors.push_back({format, std::move(t)});
        }
      } else if (name == "abstract") {
        auto paragraphs = std::move(doc->paragraphs);
        doc->paragraphs.clear();
        if (!paragraphs.empty()) {
          std::string joined;
          for (const auto& p : paragraphs) {
            if (!joined.empty()) joined += "\n\n";
            joined += p;
          }
          doc->abstracts.emplace_back(lang, std::move(joined));
        }
      } else if (name == "invention-title") {
        if (!t.empty()) doc->titles.emplace_back(lang, std::move(t));
      }
    }
    buffer.clear();
    return true;
  });
  return hits;
}

// ---- search ----

Result<std::vector<SearchHit>> search_patents(std::string_view query, const universe_settings::EpoCreds& creds,
                                              std::uint32_t limit, TokenSlot& slot) {
  std::string key(unicode::trim(creds.consumer_key));
  std::string secret(unicode::trim(creds.consumer_secret));
  if (key.empty() || secret.empty()) {
    return std::unexpected(Error::msg(
        "Patent search needs a free EPO Open Patent Services key. Add the consumer key and secret in Settings → "
        "Integrations → EPO patents."));
  }
  auto cql = to_cql(query);
  // No searchable words means no hits, and it is decided before any sign-in or request.
  if (!cql) return std::vector<SearchHit>{};
  // 0 becomes 1, 25 stays and 500 becomes 100; a range of 1-0 would make no sense in the header
  // below.
  std::uint32_t n = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 100);
  auto http = client();
  std::string body = "q=" + net::form_encode(*cql);
  auto token = slot.access_token(*http, key, secret, false);
  if (!token) return std::unexpected(Error::msg(token_failure_for_search(token.error().display())));
  bool retried = false;
  while (true) {
    net::Request req;
    req.method = "POST";
    req.url = net::base(net::endpoints::kEpoOps) + "/rest-services/published-data/search/biblio";
    req.headers = {{"Authorization", "Bearer " + *token},
                   {"Accept", "application/xml"},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"X-OPS-Range", "1-" + std::to_string(n)}};
    req.body = body;
    auto response = http->send(req);
    if (!response) return std::unexpected(Error::msg("EPO patent search failed: " + response.error().display()));
    std::optional<std::string> rejection;
    if (auto r = response->headers.get("X-Rejection-Reason"); r && visible_ascii(*r)) rejection = std::string(*r);
    auto text = response->text();
    if (!text) return std::unexpected(Error::msg("EPO patent search failed: " + text.error().display()));
    if (response->ok()) return parse_search_results(*text);
    // The slot still holds the refused token, hence force. retried limits this to one round; a
    // second refusal falls through to search_failure.
    if (!retried && (response->status == 401 || text->find("invalid_access_token") != std::string_view::npos)) {
      retried = true;
      token = slot.access_token(*http, key, secret, true);
      if (!token) return std::unexpected(Error::msg(token_failure_for_search(token.error().display())));
      continue;
    }
    if (auto message = search_failure(response->status, rejection, *text)) return std::unexpected(Error::msg(*message));
    return std::vector<SearchHit>{};
  }
}

Status check_credentials(const EpoCheckCredentialsArgs& args) {
  std::string key(unicode::trim(args.consumer_key));
  std::string secret(unicode::trim(args.consumer_secret));
  if (key.empty() || secret.empty()) {
    return std::unexpected(Error::msg("Enter both the consumer key and the consumer secret."));
  }
  // Asks the server directly: the slot could answer from its cache without testing anything. The
  // token itself is dropped.
  auto token = request_token(*client(), key, secret);
  if (!token) return std::unexpected(token.error());
  return {};
}

}  // namespace paperloom_core::search::epo
