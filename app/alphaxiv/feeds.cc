// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
#include "app/alphaxiv/feeds.h"

#include <future>
#include <mutex>

#include "app/alphaxiv/tools.h"
#include "app/feeds/cache.h"
#include "core/fetch/http_client.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::alphaxiv {

namespace u = paperloom_core::text::unicode;
namespace net = paperloom_core::net;
using paperloom_core::Error;

// Forgets by key prefix; the keys are built in feed, so "alphaxiv:folder:" covers the folders at
// each limit.
void forget_feeds(std::string_view prefix) { feeds::forget_cached(prefix); }

namespace {

// Guards lookup_slot. Both are allocated once and never destroyed, so a thread still running at
// exit finds them intact.
std::mutex& lookup_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
ArxivLookup& lookup_slot() {
  static ArxivLookup* l = new ArxivLookup;
  return *l;
}

constexpr std::uint64_t kMaxPageBytes = 1u << 20;  // the head is well inside it

// The upper bound caps how many rows get looked up. The lower one matters to feed, whose loop
// stops when the kept count equals the limit and would never stop at 0.
std::uint32_t clamp_limit(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, 50); }

// Gives nothing on a failed request, so the caller falls back to the data in the row.
std::optional<PageMeta> fetch_page_meta(const std::string& id) {
  net::Request req;
  req.url = paper_page(id);
  req.timeout = std::chrono::seconds(15);
  // Only the head is read: a huge page must not be held whole in memory.
  req.max_body_bytes = kMaxPageBytes;
  auto res = paperloom_core::fetch::http_client::CLIENT().send(req);
  if (!res || !res->ok()) return std::nullopt;
  std::string_view body = res->body;
  const auto end = body.find("</head>");
  // A body cut at the limit still serves when its head arrived whole.
  if (res->body_error && end == std::string_view::npos) return std::nullopt;
  // Without a closing head tag the whole body is used, since substr then takes everything. Only a
  // body that was also cut short or broken off is given up.
  const std::string head = u::sanitize(body.substr(0, end));
  return parse_page_meta(head);
}

// Makes a readable title from the id: "2024.foo-bar" becomes "Foo bar". What precedes the first
// dot is dropped, unless the dot is the last character, in which case the id is returned
// unchanged.
std::string title_from_id(const std::string& id) {
  std::string taken = id;
  if (auto dot = id.find('.'); dot != std::string::npos) {
    if (dot + 1 == id.size()) return id;
    taken = id.substr(dot + 1);
  }
  for (char& c : taken) {
    if (c == '-') c = ' ';
  }
  // Steps over one whole character, not one byte, so a first letter outside ASCII is uppercased in
  // one piece.
  std::size_t i = 0;
  (void)u::next_char(taken, i);
  return u::to_upper(taken.substr(0, i)) + taken.substr(i);
}

// Reads the first four bytes as a number: "2024-05-01" gives 2024. A sign uses up one of the four,
// so "-123" gives -123, and any other non-digit gives nothing.
std::optional<std::int32_t> year_of(const std::optional<std::string>& day) {
  if (!day || day->size() < 4) return std::nullopt;
  // A shorter result means the cut would have split a character, so these four bytes can't be a
  // year.
  if (u::truncate_bytes(*day, 4).size() != 4) return std::nullopt;
  std::string_view four(day->data(), 4);
  bool negative = false;
  if (four[0] == '+' || four[0] == '-') {
    negative = four[0] == '-';
    four.remove_prefix(1);
  }
  if (four.empty()) return std::nullopt;
  std::int32_t v = 0;
  for (char c : four) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// Replaces the lookup for later hydrate calls; an empty function brings back feeds::arxiv_lookup.
void set_arxiv_lookup(ArxivLookup lookup) {
  std::lock_guard lock(lookup_mutex());
  lookup_slot() = std::move(lookup);
}

// The title is taken from the page, then the row, then the id, and the abstract from the page
// before the row. The date goes the other way round: the row's own comes first.
SearchHit alphaxiv_hit(const Paper& row, const std::optional<PageMeta>& meta) {
  SearchHit h;
  h.canonical_id = "alphaxiv:" + row.id;
  h.kind = "alphaxiv";
  h.value = row.id;
  if (meta && meta->title) {
    h.title = *meta->title;
  } else if (row.title) {
    h.title = *row.title;
  } else {
    h.title = title_from_id(row.id);
  }
  if (meta) h.authors = meta->authors;
  if (meta && meta->description) {
    h.abstract_ = meta->description;
  } else {
    h.abstract_ = row.summary;
  }
  h.year = year_of(row.published ? row.published : (meta ? meta->published : std::nullopt));
  h.source = "alphaxiv";
  h.url = paper_page(row.id);
  return h;
}

// Fills rows out to feed items, one for each row and in the same order. arXiv ids go to a single
// batch lookup and the others to one page fetch each, with both kinds running at once. A lookup or
// page that reports failure costs only details, not the row.
std::vector<FeedItem> hydrate(const std::vector<Paper>& rows) {
  std::vector<std::string> arxiv_ids, page_ids;
  for (const auto& r : rows) (is_arxiv_id(r.id) ? arxiv_ids : page_ids).push_back(r.id);

  ArxivLookup lookup;
  {
    std::lock_guard lock(lookup_mutex());
    // Copied under the lock and called outside it, so a slow lookup doesn't block
    // set_arxiv_lookup.
    lookup = lookup_slot();
  }
  if (!lookup) lookup = feeds::arxiv_lookup;
  // The task uses lookup and arxiv_ids by reference. That holds because the future of std::async
  // waits for its task, at get() or at the latest in its destructor, before those locals go.
  auto arxiv = std::async(std::launch::async, [&]() -> feeds::ArxivEntries {
    if (arxiv_ids.empty()) return {};
    auto r = lookup(arxiv_ids);
    if (!r) {
      paperloom_core::log::debug(kLogTarget, "alphaxiv: arXiv lookup failed", {{"error", r.error().display()}});
      return {};
    }
    return std::move(*r);
  });
  std::map<std::string, PageMeta> pages;
  // Fetches run in groups of four, each finished before the next starts: 10 pages go as 4, 4 and
  // 2, so at most four page requests from one call are open at a time.
  for (std::size_t i = 0; i < page_ids.size(); i += 4) {
    std::vector<std::pair<std::string, std::future<std::optional<PageMeta>>>> group;
    for (std::size_t j = i; j < std::min(page_ids.size(), i + 4); ++j) {
      group.emplace_back(page_ids[j], std::async(std::launch::async, fetch_page_meta, page_ids[j]));
    }
    for (auto& [id, f] : group) {
      try {
        if (auto m = f.get()) pages.emplace(id, std::move(*m));
      } catch (...) {
        // a fetch that failed adds nothing
      }
    }
  }
  const auto entries = arxiv.get();

  std::vector<FeedItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    FeedItem item;
    const std::string lower = u::to_lower(r.id);
    const bool is_arxiv = is_arxiv_id(r.id);
    // Entries are searched by the lowercased id. Other rows get end(), so the tests against end()
    // further down hold only for arXiv rows that were found.
    auto entry = is_arxiv ? entries.find(lower) : entries.end();
    auto page = pages.find(r.id);
    const std::optional<PageMeta> meta = page != pages.end() ? std::optional<PageMeta>(page->second) : std::nullopt;
    if (is_arxiv && entry != entries.end()) {
      item.hit = entry->second.hit;
      // The hit comes from the arXiv lookup, but the item was listed here, so the source is
      // overwritten.
      item.hit.source = "alphaxiv";
    } else if (is_arxiv) {
      // The lookup had no entry, so the hit is built from the row alone, with no authors and
      // "arXiv:" plus the id if there is no title.
      item.hit = feeds::arxiv_hit(r.id, r.title.value_or("arXiv:" + r.id), {}, r.summary, "alphaxiv");
    } else {
      item.hit = alphaxiv_hit(r, meta);
    }
    // The row's date wins, then the arXiv entry's if it can be read as a day, then the page's. If
    // none is there, the item stays undated.
    if (r.published) {
      item.published = r.published;
    } else if (entry != entries.end() && entry->second.published && feeds::iso_day(*entry->second.published)) {
      item.published = feeds::iso_day(*entry->second.published);
    } else if (meta && meta->published) {
      item.published = meta->published;
    }
    if (entry != entries.end()) item.categories = entry->second.categories;
    item.venue = r.authors;
    item.upvotes = r.votes;
    item.discussion_url = paper_page(r.id);
    item.via = r.researcher;
    out.push_back(std::move(item));
  }
  return out;
}

// Takes two calls: first the followed researchers, then their papers. Nobody followed gives an
// empty list without the second call.
Result<std::vector<Paper>> following_papers() {
  PL_ASSIGN_OR_RETURN(Json answer, call_json("list_followed_researchers", Json::object()));
  Json slugs = Json::array();
  if (answer.is_object()) {
    if (auto it = answer.find("researchers"); it != answer.end() && it->is_array()) {
      for (const auto& r : *it) {
        // At most 25 researchers with 5 papers each, so up to 125 papers are asked for; feed cuts
        // the list to its limit later.
        if (slugs.size() == 25) break;
        if (!r.is_object()) continue;
        if (auto s = r.find("slug"); s != r.end() && s->is_string()) slugs.push_back(*s);
      }
    }
  }
  if (slugs.empty()) return std::vector<Paper>{};
  Json args{{"researchers", slugs}, {"sort", "recent"}, {"limit_per_researcher", 5}};
  // Floored to whole days because the filter is a date. A call on 2024-03-31 asks for papers after
  // 2024-01-31, 60 days earlier.
  const auto since = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(60);
  const std::chrono::year_month_day day{since};
  if (day.ok()) {
    args["published_after"] = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()),
                                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  }
  PL_ASSIGN_OR_RETURN(std::string text, call_text("get_researcher_papers", std::move(args)));
  auto rows = parse_researcher_papers(text);
  // Sorted here because feed keeps rows from the front when it cuts the list.
  newest_first(rows);
  return rows;
}

namespace {

// Takes only the ids; hydrate supplies titles, dates and the rest. Entries without a string id are
// skipped, and an answer of another shape gives an empty list, not an error.
std::vector<Paper> papers_of(const Json& answer) {
  std::vector<Paper> rows;
  if (!answer.is_object()) return rows;
  auto it = answer.find("papers");
  if (it == answer.end() || !it->is_array()) return rows;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto id = e.find("universal_paper_id");
    if (id == e.end() || !id->is_string()) continue;
    Paper p;
    p.id = id->get<std::string>();
    rows.push_back(std::move(p));
  }
  return rows;
}

// The limit goes into the request for Hot and ForYou only. Following and Folder can return more
// rows, which feed cuts.
Result<std::vector<Paper>> rows_of(const AlphaxivList& list, std::uint32_t n) {
  switch (list.kind) {
    case ListKind::Hot: {
      PL_ASSIGN_OR_RETURN(Json a, call_json("get_hot_feed", Json{{"limit", n}}));
      return papers_of(a);
    }
    case ListKind::ForYou: {
      PL_ASSIGN_OR_RETURN(Json a, call_json("get_for_you_feed", Json{{"limit", n}}));
      return papers_of(a);
    }
    case ListKind::Following: return following_papers();
    case ListKind::Folder: {
      PL_ASSIGN_OR_RETURN(Json a, call_json("list_library", Json{{"include_papers", true}}));
      auto rows = parse_folder_papers(a, list.id.value_or(""));
      // A folder that can't be found is an error, so it is told apart from a folder that is merely
      // empty.
      if (!rows) return std::unexpected(Error::msg("That alphaXiv folder is gone."));
      return std::move(*rows);
    }
  }
  return std::vector<Paper>{};
}

}  // namespace

Result<FeedReport> feed(const AlphaxivFeedArgs& args) { return feed(args, feeds::cache::CACHE()); }

Result<FeedReport> feed(const AlphaxivFeedArgs& args, feeds::cache::FeedCache& cache) {
  // Clamped before the key is built, so requests for 50 and for 200 share one cache entry.
  const std::uint32_t n = clamp_limit(args.limit);
  std::string key;
  std::chrono::seconds ttl{1800};
  switch (args.list.kind) {
    case ListKind::Hot: key = fmt::format("alphaxiv:hot:{}", n); break;
    case ListKind::ForYou: key = fmt::format("alphaxiv:forYou:{}", n); break;
    case ListKind::Following:
      key = fmt::format("alphaxiv:following:{}", n);
      ttl = std::chrono::seconds(10800);
      break;
    case ListKind::Folder:
      key = fmt::format("alphaxiv:folder:{}:{}", args.list.id.value_or(""), n);
      // Lifetimes differ by list: 2 minutes for a folder, 3 hours for followed researchers, and
      // the 30 minutes set above for the rest.
      ttl = std::chrono::seconds(120);
      break;
  }
  return cache.cached(key, ttl, args.force, [&]() -> Result<FeedReport> {
    PL_ASSIGN_OR_RETURN(std::vector<Paper> rows, rows_of(args.list, n));
    std::vector<Paper> kept;
    std::vector<std::string> seen;
    for (auto& r : rows) {
      // Duplicates are found without regard to case; the first row wins and keeps its own
      // spelling. With at most 50 kept ids a linear search is enough.
      std::string lower = u::to_lower(r.id);
      if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
      seen.push_back(std::move(lower));
      kept.push_back(std::move(r));
      if (kept.size() == n) break;
    }
    // Hydrating comes after duplicates are dropped and the list is cut, so no lookup is spent on
    // rows that won't be shown.
    return feeds::report(hydrate(kept), std::nullopt, false);
  });
}

Result<std::vector<SearchHit>> search_papers(std::string_view query, std::uint32_t limit) {
  // A query of nothing but whitespace becomes empty here and returns no hits without a call.
  const std::string q = u::collapse_whitespace(query);
  if (q.empty()) return std::vector<SearchHit>{};
  Json keywords = Json::array();
  for (auto& t : keyword_terms(q)) keywords.push_back(std::move(t));
  PL_ASSIGN_OR_RETURN(std::string text,
                      call_text("discover_papers", Json{{"keywords", keywords}, {"question", q}, {"difficulty", 3}}));
  auto rows = parse_discover_list(text);
  // Cut before hydrate, which may fetch a page for each remaining row. A limit of 0 still gives
  // one hit, because the clamp raises it to 1.
  if (rows.size() > clamp_limit(limit)) rows.resize(clamp_limit(limit));
  std::vector<SearchHit> hits;
  for (auto& item : hydrate(rows)) hits.push_back(std::move(item.hit));
  return hits;
}

}  // namespace paperloom_lib::commands::alphaxiv
