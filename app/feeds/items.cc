// Namespace paperloom_lib::commands::feeds, the path its callers name; it lives in app/feeds/.
#include "app/feeds/items.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/net/endpoints.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::feeds {

namespace uni = paperloom_core::text::unicode;
namespace ep = paperloom_core::net::endpoints;
using paperloom_core::search::json_count;

// ---- arXiv new submissions ----

std::vector<std::string> query_phrases(const std::vector<std::string>& keywords) {
  // Turns keywords into phrases that can stand between double quotes in a query. Everything but
  // letters, digits and "-" becomes a blank, so a quote in a keyword cannot end the phrase early:
  // "graph-neural nets!" gives "graph-neural nets" and "C++" gives "C".
  std::vector<std::string> out;
  for (const auto& kw : keywords) {
    std::string spaced;
    std::size_t i = 0;
    while (i < kw.size()) {
      const std::size_t start = i;
      const char32_t c = uni::next_char(kw, i);
      if (uni::is_alphanumeric(c) || c == U'-') {
        // next_char has moved i past the whole character, so the bytes from start to i are copied
        // together and a multi-byte character is not split.
        spaced.append(kw, start, i - start);
      } else {
        spaced += ' ';
      }
    }
    std::string phrase = uni::collapse_whitespace(spaced);
    if (phrase.empty()) continue;
    const std::string folded = uni::ascii_lower(phrase);
    // Compares lowered copies but keeps the first spelling: after "Graph Nets", a later "graph
    // nets" is skipped and does not use up one of the eight places.
    if (std::any_of(out.begin(), out.end(), [&](const std::string& p) { return uni::ascii_lower(p) == folded; })) {
      continue;
    }
    out.push_back(std::move(phrase));
    if (out.size() == 8) break;
  }
  return out;
}

// Two or more terms get parentheses because arxiv_new_query joins the result with AND, which must
// apply to the whole OR group and not just to its nearest term. No terms gives nullopt, so the
// caller can leave that side out.
std::optional<std::string> any_of(const std::vector<std::string>& terms) {
  if (terms.empty()) return std::nullopt;
  if (terms.size() == 1) return terms[0];
  std::string s = "(";
  for (std::size_t i = 0; i < terms.size(); ++i) s += (i ? " OR " : "") + terms[i];
  return s + ")";
}

namespace {
// The empty test comes first so that c[0] exists. The character set shuts out blanks, quotes,
// colons and parentheses, which would change the query's structure. "cs.LG" passes; "CS.LG" fails
// on its first letter.
bool usable_category(std::string_view c) {
  if (c.empty() || c.size() > 24 || !(c[0] >= 'a' && c[0] <= 'z')) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
  });
}
}  // namespace

// Category "cs.LG" with keyword "graph nets" gives cat:cs.LG AND all:"graph nets". With one side
// empty the other stands alone, and with both empty the result is nullopt.
std::optional<std::string> arxiv_new_query(const std::vector<std::string>& categories,
                                           const std::vector<std::string>& keywords) {
  std::vector<std::string> cats;
  for (const auto& c : categories) {
    const std::string_view t = uni::trim(c);
    if (!usable_category(t)) continue;
    cats.push_back("cat:" + std::string(t));
    // The limit counts accepted categories, so refused ones take no place, but a repeated category
    // does.
    if (cats.size() == 8) break;
  }
  std::vector<std::string> phrases;
  for (auto& p : query_phrases(keywords)) phrases.push_back("all:\"" + p + "\"");
  auto a = any_of(cats);
  auto b = any_of(phrases);
  if (a && b) return *a + " AND " + *b;
  return a ? a : b;
}

// Takes the entries by value and moves their contents out; pass an rvalue to avoid a copy. Order
// is kept, and a date iso_day cannot read leaves published unset without dropping the item.
std::vector<FeedItem> arxiv_entries_to_items(std::vector<paperloom_core::search::ArxivAtomEntry> entries) {
  std::vector<FeedItem> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    FeedItem item;
    item.hit = std::move(e.hit);
    item.categories = std::move(e.categories);
    if (e.published) item.published = iso_day(*e.published);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- Hacker News ----

namespace {

// Host (lower case, port and user part dropped) and path of an absolute URL.
std::optional<std::pair<std::string, std::string>> hn_host_and_path(std::string_view url) {
  // The scheme must be non-empty and made of letters, digits, "+", "-" or ".", so "://" appearing
  // only later, inside a query, does not pass as a scheme. Relative links give nullopt.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : url.substr(0, scheme)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.')) {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(scheme + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A URL that ends after its host gets the path "/".
  std::string_view path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  // The user part must go before the port: in "user:pw@Host:443" this leaves "Host:443" and then
  // "Host". In "user:pw@Host", looking for the colon first would cut the text down to "user".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  if (authority.empty()) return std::nullopt;
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  return std::pair{uni::ascii_lower(authority), std::string(path)};
}

// Runs the configured base through the same parser as the story links, so both sides of the
// comparison in hn_stories are lower case and without a port.
std::string endpoint_host(const paperloom_core::net::Endpoint& e) {
  auto hp = hn_host_and_path(paperloom_core::net::base(e));
  return hp ? hp->first : std::string();
}

std::uint32_t count_or_zero(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  return json_count(*it).value_or(0);
}

}  // namespace

// Keeps one story per arXiv paper, the one with the most points, sorted by points. An answer of
// another shape gives an empty list, and a hit lacking a needed field is skipped alone.
std::vector<HnStory> hn_stories(const Json& answer) {
  std::vector<HnStory> kept;
  if (!answer.is_object()) return kept;
  auto hits = answer.find("hits");
  if (hits == answer.end() || !hits->is_array()) return kept;
  const std::string web = endpoint_host(ep::kArxivSite), api = endpoint_host(ep::kArxivApi);
  // Maps the lowered arXiv id to its index in kept. The indexes hold because kept is only appended
  // to or overwritten in place until the sort, after which they must not be used.
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& h : *hits) {
    if (!h.is_object()) continue;
    auto url = h.find("url");
    if (url == h.end() || !url->is_string()) continue;
    const auto& link = url->get_ref<const std::string&>();
    auto hp = hn_host_and_path(link);
    if (!hp) continue;
    // This view reads hp->first, so hp has to stay alive and unchanged until the host comparison
    // is done.
    std::string_view host = hp->first;
    while (host.starts_with("www.")) host.remove_prefix(4);
    if (host != web && host != api) continue;
    const std::string& path = hp->second;
    // Only pages of a single paper count; a listing page under "/list/" on the same host is passed
    // over.
    if (!path.starts_with("/abs/") && !path.starts_with("/pdf/") && !path.starts_with("/html/")) continue;
    auto id = paperloom_core::references::identifiers::find_arxiv_id(link);
    if (!id) continue;
    auto oid = h.find("objectID");
    // The story id is required because hn_story_to_item builds the discussion link from it. A
    // missing title is tolerated, as the arXiv lookup may supply one.
    if (oid == h.end() || !oid->is_string()) continue;
    HnStory s;
    s.arxiv_id = *id;
    if (auto t = h.find("title"); t != h.end() && t->is_string()) s.title = clean_ws(t->get_ref<const std::string&>());
    s.story_id = oid->get<std::string>();
    s.points = count_or_zero(h, "points");
    s.comments = count_or_zero(h, "num_comments");
    // kept.size() is the index the next push_back will fill, so a fresh id is mapped correctly
    // before the story is added. For a known id, 95 points replace 40 in the same slot, while
    // equal points leave the earlier story.
    auto [pos, fresh] = at.try_emplace(uni::to_lower(s.arxiv_id), kept.size());
    if (fresh) {
      kept.push_back(std::move(s));
    } else if (s.points > kept[pos->second].points) {
      kept[pos->second] = std::move(s);
    }
  }
  // Ties on points are settled by id, and no two kept ids are equal, so the final order does not
  // depend on the order of the hits.
  std::stable_sort(kept.begin(), kept.end(), [](const HnStory& a, const HnStory& b) {
    if (a.points != b.points) return a.points > b.points;
    return a.arxiv_id < b.arxiv_id;
  });
  return kept;
}

// Prefers arXiv's own metadata and copies it, since lookup is const and may serve several stories.
// The key must be lowered exactly as arxiv_lookup lowers it, or the entry is not found.
FeedItem hn_story_to_item(HnStory story, const ArxivEntries& lookup) {
  FeedItem item;
  if (auto it = lookup.find(uni::to_lower(story.arxiv_id)); it != lookup.end()) {
    item.hit = it->second.hit;
    // The copied hit names the source it was parsed from, so it is overwritten to match the feed.
    item.hit.source = "hackernews";
    item.categories = it->second.categories;
    if (it->second.published) item.published = iso_day(*it->second.published);
  } else {
    // Without metadata the story's title has to do; authors, abstract, categories and date stay
    // empty.
    item.hit = arxiv_hit(story.arxiv_id, std::move(story.title), {}, std::nullopt, "hackernews");
  }
  item.discussion_url = paperloom_core::net::base(ep::kHackerNewsSite) + "/item?id=" + story.story_id;
  item.points = story.points;
  item.comments = story.comments;
  return item;
}

// ---- Europe PMC ----

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. from must
  // not be empty: find would match everywhere and the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}
// Follows the keys one object at a time and returns null on the first missing key or non-object.
// The pointer leads into v, so v must outlive it, and the type of the value reached is left for
// the caller to check.
const Json* pmc_pointer(const Json& v, std::initializer_list<const char*> keys) {
  const Json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}
std::string pmc_trimmed(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // Missing, non-string and blank values all come back as an empty string, so callers need just
  // one test.
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(uni::trim(it->get_ref<const std::string&>()));
}
}  // namespace

// Block tags become a blank so that words on either side do not run together, while inline tags
// vanish: "<p>CO<sub>2</sub> use</p>" gives " CO2 use ". Extra blanks are left in, and the callers
// here pass the result to clean_ws.
std::string strip_tags(std::string_view text) {
  std::string out, tag;
  bool in_tag = false;
  for (char c : text) {
    if (!in_tag) {
      if (c == '<') {
        in_tag = true;
        tag.clear();
      } else {
        out += c;
      }
      continue;
    }
    if (c != '>') {
      tag += c;
      continue;
    }
    in_tag = false;
    std::string_view t = tag;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    // The name ends at white space or a slash, so "br/" reads as "br" and a "p" with attributes as
    // "p". Leading slashes are already gone, so closing tags match as well.
    const auto end = t.find_first_of(" \t\r\n\f\v/");
    const std::string name = uni::ascii_lower(t.substr(0, end));
    static const char* const kBlock[] = {"p", "br", "li", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6", "div", "title", "section"};
    if (std::any_of(std::begin(kBlock), std::end(kBlock), [&](const char* b) { return name == b; })) out += ' ';
  }
  // Entities are decoded after the tags are removed, so an escaped "&lt;p&gt;" survives as the
  // visible text "<p>". "&amp;" must come last: "&amp;lt;" then ends as "&lt;", where decoding it
  // first would produce "<".
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

// A usable title is the one requirement; the other fields are filled when present and well formed.
// Closing dots are removed, so "Deep nets." becomes "Deep nets" and a title of dots alone is
// refused.
std::optional<FeedItem> europepmc_result_to_item(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  auto t = r.find("title");
  if (t == r.end() || !t->is_string()) return std::nullopt;
  std::string title = clean_ws(strip_tags(t->get_ref<const std::string&>()));
  while (!title.empty() && title.back() == '.') title.pop_back();
  if (title.empty()) return std::nullopt;
  std::optional<std::string> doi;
  if (std::string d = pmc_trimmed(r, "doi"); !d.empty()) doi = std::move(d);
  std::vector<std::string> authors;
  if (const Json* list = pmc_pointer(r, {"authorList", "author"}); list && list->is_array()) {
    for (const auto& a : *list) {
      if (!a.is_object()) continue;
      const std::string first = pmc_trimmed(a, "firstName"), last = pmc_trimmed(a, "lastName");
      // Both name parts are needed for "first last"; otherwise fullName is used, and an author
      // with neither is left out.
      if (!first.empty() && !last.empty()) {
        authors.push_back(first + " " + last);
      } else if (std::string full = pmc_trimmed(a, "fullName"); !full.empty()) {
        authors.push_back(std::move(full));
      }
    }
  }
  FeedItem item;
  auto& h = item.hit;
  h.title = std::move(title);
  h.authors = std::move(authors);
  if (auto a = r.find("abstractText"); a != r.end() && a->is_string()) {
    std::string text = clean_ws(strip_tags(a->get_ref<const std::string&>()));
    if (!text.empty()) h.abstract_ = std::move(text);
  }
  if (auto p = r.find("firstPublicationDate"); p != r.end() && p->is_string()) item.published = iso_day(p->get_ref<const std::string&>());
  if (auto y = r.find("pubYear"); y != r.end() && y->is_string() && !y->get_ref<const std::string&>().empty()) {
    const std::string& ys = y->get_ref<const std::string&>();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old value would make a good year
    // look bad.
    errno = 0;
    const long v = std::strtol(ys.c_str(), &end, 10);
    // The whole text must be a number in 32-bit range: "2023" passes and "2023a" does not. The
    // white-space test is needed because strtol skips leading blanks and would accept " 2023".
    if (end == ys.c_str() + ys.size() && errno == 0 && v >= INT32_MIN && v <= INT32_MAX && !uni::is_whitespace(static_cast<unsigned char>(ys[0]))) {
      h.year = static_cast<std::int32_t>(v);
    }
  }
  // iso_day guarantees four leading digits, so stoi cannot throw here.
  if (!h.year && item.published) h.year = std::stoi(item.published->substr(0, 4));
  if (doi) {
    // The canonical id is lowered because DOIs are case-insensitive; value and url keep the
    // spelling received.
    h.canonical_id = "doi:" + uni::to_lower(*doi);
    h.kind = "doi";
    h.value = *doi;
    h.url = paperloom_core::net::base(ep::kDoiResolver) + "/" + *doi;
  } else if (auto id = r.find("id"); id != r.end() && id->is_string()) {
    // Without a DOI the record's own id serves the link only, and canonical_id, kind and value
    // keep their defaults.
    h.url = paperloom_core::net::base(ep::kEuropePmcSite) + "/article/PPR/" + id->get<std::string>();
  }
  h.doi = doi;
  h.source = "europepmc";
  if (auto c = r.find("citedByCount"); c != r.end()) item.citations = json_count(*c);
  if (const Json* pub = pmc_pointer(r, {"bookOrReportDetails", "publisher"}); pub && pub->is_string()) {
    std::string v = clean_ws(pub->get_ref<const std::string&>());
    if (!v.empty()) item.venue = std::move(v);
  }
  return item;
}

// ---- OpenAlex rising works ----

std::optional<std::string> topic_id(std::string_view text) {
  // Takes what follows the last slash, or the whole text if there is none: "topics/t10017" gives
  // "T10017". The result is "T" and at least one ASCII digit, so "T" alone and "T10a" give
  // nullopt.
  std::string_view t = uni::trim(text);
  if (const auto slash = t.rfind('/'); slash != std::string_view::npos) t = uni::trim(t.substr(slash + 1));
  std::string up;
  for (char c : t) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (up.size() < 2 || up[0] != 'T') return std::nullopt;
  for (std::size_t i = 1; i < up.size(); ++i) {
    if (up[i] < '0' || up[i] > '9') return std::nullopt;
  }
  return up;
}

std::optional<FeedItem> openalex_work_to_item(const Json& work) {
  auto hit = paperloom_core::search::openalex_work_to_hit(work);
  if (!hit) return std::nullopt;
  FeedItem item;
  item.hit = std::move(*hit);
  if (!work.is_object()) return item;
  if (auto d = work.find("publication_date"); d != work.end() && d->is_string()) item.published = iso_day(d->get_ref<const std::string&>());
  if (auto c = work.find("cited_by_count"); c != work.end()) item.citations = json_count(*c);
  // Walks primary_location, source and display_name. A missing key or a non-object on the way sets
  // v to null, which leaves the venue unset but keeps the item.
  const Json* v = &work;
  for (const char* key : {"primary_location", "source", "display_name"}) {
    if (!v->is_object()) { v = nullptr; break; }
    auto it = v->find(key);
    if (it == v->end()) { v = nullptr; break; }
    v = &*it;
  }
  if (v && v->is_string()) {
    std::string_view name = uni::trim(v->get_ref<const std::string&>());
    // Drops one closing bracketed part: "Journal (Publisher)" becomes "Journal", and "A (B) (C)"
    // becomes "A (B)". The blank before the bracket is required, so a name that is all brackets is
    // kept.
    if (name.ends_with(")")) {
      if (const auto cut = name.rfind(" ("); cut != std::string_view::npos) name = uni::trim(name.substr(0, cut));
    }
    if (!name.empty()) item.venue = std::string(name);
  }
  return item;
}

// ---- Hugging Face ----

std::string_view hf_period_name(HfPeriod p) {
  switch (p) {
    case HfPeriod::Trending:
      return "Trending";
    case HfPeriod::Today:
      return "Today";
    case HfPeriod::Week:
      return "Week";
    case HfPeriod::Month:
      return "Month";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a name.
  return "Trending";
}

namespace {
std::string iso_week_text(std::chrono::sys_days d) {
  using namespace std::chrono;
  const weekday wd{d};
  const int iso_wd = wd.iso_encoding();  // Monday 1 … Sunday 7
  // An ISO week belongs to the year that holds its Thursday, so year and number are taken from
  // that day. Monday 2024-12-30 moves to 2025-01-02, one day after January 1, and 1 / 7 + 1 gives
  // "2025-W01". Friday 2021-01-01 moves back to 2020-12-31, and 365 / 7 + 1 gives "2020-W53".
  const sys_days thursday = d + days{4 - iso_wd};
  const year_month_day t{thursday};
  const sys_days jan1 = sys_days{t.year() / January / 1};
  const int week = static_cast<int>((thursday - jan1).count() / 7) + 1;
  return fmt::format("{:04}-W{:02}", static_cast<int>(t.year()), week);
}
std::string ymd_text(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}
}  // namespace

// Returns the query key, the current span and the one before it, in the key and value form
// hf_fetch sends. today must be a real calendar date, since the day arithmetic starts from it.
HfSpans hf_spans(HfPeriod period, Ymd today) {
  using namespace std::chrono;
  const year_month_day ymd{year{today.year}, month{today.month}, day{today.day}};
  const sys_days d{ymd};
  switch (period) {
    case HfPeriod::Week:
      return {"week", iso_week_text(d), iso_week_text(d - days{7})};
    case HfPeriod::Month: {
      const year_month cur{ymd.year(), ymd.month()};
      // Subtracting from a year_month rolls over the year, so 2025-01 gives 2024-12, and with no
      // day involved the 31st causes no trouble.
      const year_month prev = cur - months{1};
      return {"month", fmt::format("{:04}-{:02}", static_cast<int>(cur.year()), static_cast<unsigned>(cur.month())),
              fmt::format("{:04}-{:02}", static_cast<int>(prev.year()), static_cast<unsigned>(prev.month()))};
    }
    default:
      // Trending shares this branch with Today. Going through sys_days crosses month ends
      // correctly: the day before 2024-03-01 is 2024-02-29.
      return {"date", ymd_text(ymd), ymd_text(year_month_day{d - days{1}})};
  }
}

namespace {
// Null means a missing key or a non-object. A JSON null that is present still gives a valid
// pointer, so callers also check the type.
const Json* hf_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
std::optional<std::string> hf_http_link(const Json* v) {
  if (v && v->is_string() && v->get_ref<const std::string&>().starts_with("http")) return v->get<std::string>();
  return std::nullopt;
}
bool picture_link(std::string_view s) {
  if (!s.starts_with("https://")) return false;
  // Query and fragment are cut off before the ending is compared, so a link ending in
  // "a.PNG?w=200" still counts as a picture.
  const auto cut = s.find_first_of("?#");
  const std::string lower = uni::ascii_lower(s.substr(0, cut));
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}
std::optional<std::string> first_picture(const Json* arr) {
  if (!arr || !arr->is_array()) return std::nullopt;
  for (const auto& e : *arr) {
    if (e.is_string() && picture_link(e.get_ref<const std::string&>())) return e.get<std::string>();
  }
  return std::nullopt;
}
}  // namespace

// Needs a paper object, an id holding an arXiv identifier and a title that is not blank; failing
// any of these, hf_fetch leaves the entry out.
std::optional<FeedItem> hf_entry_to_item(const Json& entry) {
  const Json* paper = hf_member(entry, "paper");
  if (!paper || !paper->is_object()) return std::nullopt;
  const Json* id_v = hf_member(*paper, "id");
  if (!id_v || !id_v->is_string()) return std::nullopt;
  auto id = paperloom_core::references::identifiers::find_arxiv_id(id_v->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  // Presence in paper decides, not content: a null title there hides the entry's own title. The
  // summary below follows the same rule, but lacking one only leaves the abstract unset.
  const Json* title_v = paper->contains("title") ? hf_member(*paper, "title") : hf_member(entry, "title");
  if (!title_v || !title_v->is_string()) return std::nullopt;
  std::string title = clean_ws(title_v->get_ref<const std::string&>());
  if (title.empty()) return std::nullopt;
  std::vector<std::string> authors;
  if (const Json* a = hf_member(*paper, "authors"); a && a->is_array()) {
    for (const auto& e : *a) {
      const Json* n = hf_member(e, "name");
      if (!n || !n->is_string()) continue;
      std::string name = clean_ws(n->get_ref<const std::string&>());
      if (!name.empty()) authors.push_back(std::move(name));
    }
  }
  std::optional<std::string> abstract_;
  const Json* sum = paper->contains("summary") ? hf_member(*paper, "summary") : hf_member(entry, "summary");
  if (sum && sum->is_string()) {
    std::string s = clean_ws(sum->get_ref<const std::string&>());
    if (!s.empty()) abstract_ = std::move(s);
  }
  FeedItem item;
  if (const Json* p = hf_member(*paper, "publishedAt"); p && p->is_string()) item.published = iso_day(p->get_ref<const std::string&>());
  item.hit = arxiv_hit(*id, std::move(title), std::move(authors), std::move(abstract_), "huggingface");
  // A missing count stays unset here, which keeps "unknown" apart from 0; count_or_zero for Hacker
  // News merges the two.
  if (const Json* v = hf_member(*paper, "upvotes")) item.upvotes = json_count(*v);
  if (const Json* v = hf_member(entry, "numComments")) item.comments = json_count(*v);
  if (const Json* v = hf_member(*paper, "githubStars")) item.github_stars = json_count(*v);
  item.github_url = hf_http_link(hf_member(*paper, "githubRepo"));
  item.project_url = hf_http_link(hf_member(*paper, "projectPage"));
  if (const Json* v = hf_member(*paper, "ai_summary"); v && v->is_string()) {
    std::string s = clean_ws(v->get_ref<const std::string&>());
    if (!s.empty()) item.tldr = std::move(s);
  }
  item.discussion_url = paperloom_core::net::base(ep::kHuggingFaceSite) + "/papers/" + *id;
  item.image_url = first_picture(hf_member(entry, "mediaUrls"));
  if (!item.image_url) item.image_url = first_picture(hf_member(*paper, "mediaUrls"));
  if (!item.image_url) {
    if (const Json* t = hf_member(entry, "thumbnail"); t && t->is_string() && t->get_ref<const std::string&>().starts_with("https://")) {
      item.image_url = t->get<std::string>();
    }
  }
  return item;
}

}  // namespace paperloom_lib::commands::feeds
