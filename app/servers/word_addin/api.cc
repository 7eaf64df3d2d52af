// Namespace paperloom_lib::commands::word_addin::api, the path its callers name; it lives in app/servers/word_addin/.
#include "app/servers/word_addin/api.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/citations/item.h"
#include "core/citations/render.h"
#include "core/citations/styles.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/json/read.h"
#include "core/json/record.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::word_addin::api {

struct PairBody {
  std::string code;
  std::optional<std::string> label;
};
struct OpenBody {
  std::string id;
};
struct ItemsBody {
  // Raw ids as the client sent them; items() drops empty, overlong and repeated ones before any
  // lookup.
  std::vector<std::string> ids;
};
struct RenderBody {
  paperloom_core::citations::render::StyleRef style;
  std::optional<std::string> locale;
  std::vector<paperloom_core::citations::render::Cluster> clusters;
  // Citation records sent along with the request. render() puts them ahead of what it reads from
  // the library, so clusters can still be rendered while no library is open.
  std::vector<paperloom_core::json::Json> items;
  // The add-in's name for the document, for as long as it stays open; renders of
  // the same document by the same add-in continue from the last one.
  std::optional<std::string> document;
};

}  // namespace paperloom_lib::commands::word_addin::api

PL_JSON_RECORD(paperloom_lib::commands::word_addin::api::PairBody, field("code", &T::code), field("label", &T::label));
PL_JSON_RECORD(paperloom_lib::commands::word_addin::api::OpenBody, field("id", &T::id));
PL_JSON_RECORD(paperloom_lib::commands::word_addin::api::ItemsBody, field("ids", &T::ids));
PL_JSON_RECORD(paperloom_lib::commands::word_addin::api::RenderBody, field("style", &T::style),
               field("locale", &T::locale), field("clusters", &T::clusters), opt_field("items", &T::items),
               field("document", &T::document));

namespace paperloom_lib::commands::word_addin::api {

namespace {

using servers::ExchangePtr;
using servers::Layer;
using servers::Request;
using servers::Response;
using servers::Route;
using SortedJson = nlohmann::json;
using paperloom_core::json::Json;
namespace db = paperloom_core::db;
namespace papers = paperloom_core::db::papers;
namespace cit = paperloom_core::citations;
namespace uni = paperloom_core::text::unicode;

// Must stay equal to the path of the status entry in routes(). enabled_layer compares against it,
// so a mismatch would turn status into a 404 while the add-in is switched off.
constexpr std::string_view kStatusPath = "/word/v1/status";

Response no_library() {
  return error(409, "no-library", "No library is open in Orvanta. Open one, then try again.");
}

// Reads a JSON body into a record, or the framework's refusal.
template <class T>
std::optional<T> read_body(const Request& req, const ExchangePtr& x) {
  // When nullopt comes back the exchange has already been answered, either with the body refusal
  // or with the record's read error. Callers must return without responding again.
  Response refusal;
  auto body = servers::json_body(req, &refusal);
  if (!body) {
    x->respond(refusal);
    return std::nullopt;
  }
  auto r = paperloom_core::json::read<T>(*body);
  if (!r) {
    x->respond(servers::unprocessable(r.error().display()));
    return std::nullopt;
  }
  return std::move(*r);
}

Layer cors_layer() {
  Layer l;
  // A request without an Origin header passes, since only a page in a browser sends one. The
  // comparison is exact, so the configured site has to be in the form browsers use: scheme and
  // host, with no trailing slash.
  l.before = [](const Request& req) -> std::optional<Response> {
    const std::string site = addin_site_origin();
    auto origin = servers::visible_header(req, "origin");
    if (origin && *origin != site) return error(403, "origin", "This page isn't allowed to use Orvanta.");
    // A browser's preflight carries no Authorization header, so it is answered here instead of
    // being left to the token gate, which would refuse it and block the real request.
    if (req.method == "OPTIONS") {
      Response r = Response::empty(204);
      if (origin) {
        r.headers = {{"access-control-allow-origin", std::string(*origin)},
                     {"vary", "Origin"},
                     {"access-control-allow-methods", "GET, POST, OPTIONS"},
                     {"access-control-allow-headers", "authorization, content-type"},
                     {"access-control-max-age", "600"},
                     {"access-control-allow-private-network", "true"}};
      }
      return r;
    }
    return std::nullopt;
  };
  l.after = [](const Request& req, Response& res) {
    // Only the add-in's own origin is ever named: never "*", never another page's.
    auto origin = servers::visible_header(req, "origin");
    // Preflight answers already got these headers in the step above. Other responses need them
    // too, errors included, or the browser would hide the body from the add-in's page.
    if (origin && *origin == addin_site_origin() && req.method != "OPTIONS") {
      res.set("access-control-allow-origin", std::string(*origin));
      res.set("vary", "Origin");
    }
  };
  return l;
}

Layer enabled_layer(const ApiState& st) {
  return Layer{[core = st.core](const Request& req) -> std::optional<Response> {
                 // Status stays reachable while the add-in is off, because its "setUp" field is
                 // how the client learns that. The lambda holds the shared core and asks it on
                 // each request, so switching the setting takes effect without rebuilding the
                 // routes.
                 if (!core->enabled() && req.path != kStatusPath) {
                   return error(404, "not-set-up",
                                "The Word add-in isn't set up in Orvanta. Open Settings, Integrations, Microsoft Word.");
                 }
                 return std::nullopt;
               },
               nullptr};
}

Layer token_layer(const ApiState& st) {
  return Layer{[core = st.core](const Request& req) -> std::optional<Response> {
                 if (core->verify(bearer_token(req))) return std::nullopt;
                 return error(401, "unauthorized", "This Word isn't connected to Orvanta. Connect it again from the add-in.");
               },
               nullptr};
}

// ---- pairing ---------------------------------------------------------------------------

// The pairing request while its route waits: the first of the answer, the time-out
// and the client's leaving decides, once.
struct PairWait : std::enable_shared_from_this<PairWait> {
  // The object outlives pair(): the timer's handler and the reply callback hold shared pointers to
  // it, and it in turn holds the exchange that is still to be answered.
  ApiState st;
  state::PairTicket ticket;
  ExchangePtr exchange;
  // Set by whichever of on_reply and give_up comes first. exchange(true) returns the old value, so
  // the winner sees false and goes on, while a later caller sees true and returns. This keeps the
  // exchange from being answered twice.
  std::atomic<bool> done{false};
  std::unique_ptr<boost::asio::steady_timer> timer;

  void finish_timer() {
    if (timer) {
      // A steady_timer must not be used from several threads at once, and the reply may arrive on
      // another one, so the cancel is posted to the timer's own executor. The captured shared
      // pointer keeps the timer alive until then. Cancelling also frees the pending wait's hold on
      // this object early, not after the full pair_wait.
      boost::asio::post(timer->get_executor(), [t = std::shared_ptr<PairWait>(shared_from_this())] {
        if (t->timer) t->timer->cancel();
      });
    }
  }

  void on_reply(std::optional<bool> accepted) {
    if (done.exchange(true)) return;
    finish_timer();
    // Only an explicit true accepts. Both false and an empty optional count as declined.
    if (accepted && *accepted) {
      // The save touches the disk: off the caller's thread.
      paperloom_core::runtime::post_blocking([self = shared_from_this()] { self->accept(); });
    } else {
      exchange->respond(error(403, "declined", "The connection was declined in Orvanta."));
    }
  }

  void accept() {
    const std::string token = state::new_token();
    // The stored record gets only the SHA-256 of the token. The plain token leaves once, in the
    // response below, and can't be recovered from the record afterwards.
    state::ConnectionRecord rec{state::new_id(), ticket.label, state::now_secs(), state::sha256_hex(token)};
    // Copied before rec is moved into the core, because the response needs the id too.
    const std::string id = rec.id;
    auto copy = st.core->add_connection(std::move(rec));
    // add_connection hands back the settings to write, so the connection is in the core before the
    // disk is touched. A failed save is logged and the client still receives its token.
    if (auto saved = st.host->persist(std::move(copy)); !saved) {
      paperloom_core::log::warn("paperloom_lib::commands::word_addin",
                                "word add-in: saving the connection failed: " + saved.error().display());
    }
    SortedJson body{{"connectionId", id}, {"ok", true}, {"token", token}};
    exchange->respond(Response::json(200, body));
  }

  void give_up(bool timed_out) {
    // Claimed before the clean-up below, so a reply that arrives while the receiver is dropped and
    // the prompt closed finds done set and does nothing.
    if (done.exchange(true)) return;
    ticket.reply->drop_receiver();
    st.core->cancel_pairing(ticket.id);
    st.host->close_pairing(ticket.id);
    // Only a time-out is answered; when the client has left, nobody is waiting for a response.
    if (timed_out) {
      exchange->respond(error(408, "timeout", "Nobody answered in Orvanta. Try again, and look for Orvanta's window."));
    }
  }
};

void pair(const ApiState& st, const Request& req, ExchangePtr x) {
  auto body = read_body<PairBody>(req, x);
  if (!body) return;
  auto begun = st.core->begin_pairing(std::string(uni::trim(body->code)), body->label);
  // Each refusal ends the request here, before a prompt is shown or a timer started. Past this
  // point begun holds a ticket.
  if (auto* refusal = std::get_if<state::PairRefusal>(&begun)) {
    switch (*refusal) {
      case state::PairRefusal::BadCode: return x->respond(error(400, "bad-code", "The pairing code is malformed."));
      case state::PairRefusal::Busy:
        return x->respond(error(409, "busy", "Orvanta is already asking about another connection. Answer it in Orvanta first."));
      case state::PairRefusal::RateLimited:
        return x->respond(error(429, "rate-limited", "Too many connection requests. Wait a few minutes and try again."));
    }
  }
  auto wait = std::make_shared<PairWait>();
  wait->st = st;
  wait->ticket = std::get<state::PairTicket>(std::move(begun));
  // Copied, not moved: x is still needed below to register the abandon callback.
  wait->exchange = x;
  st.host->show_pairing(wait->ticket.request());
  // The wait holds the socket, a timer and callbacks; no thread.
  wait->timer = std::make_unique<boost::asio::steady_timer>(paperloom_core::runtime::io(), st.pair_wait);
  wait->timer->async_wait([wait](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error code and is ignored; only a real expiry gives up.
    if (!ec) wait->give_up(true);
  });
  // Weak on purpose: the wait owns the exchange, so a strong pointer inside the exchange's own
  // callback would form a cycle that keeps both alive.
  x->on_abandon([w = std::weak_ptr<PairWait>(wait)] {
    if (auto p = w.lock()) p->give_up(false);
  });
  wait->ticket.reply->on_reply([wait](std::optional<bool> v) { wait->on_reply(v); });
}

void status(const ApiState& st, const Request& req, ExchangePtr x) {
  const std::string token = bearer_token(req);
  SortedJson body;
  body["app"] = "Orvanta";
  // Three outcomes: null when no token was sent, false when one was sent but isn't known, true
  // when it verifies. The route has no token layer, so it checks the token itself.
  body["authorized"] = token.empty() ? SortedJson(nullptr) : SortedJson(st.core->verify(token).has_value());
  body["libraryOpen"] = st.host->library_root().has_value();
  body["ok"] = true;
  body["setUp"] = st.core->enabled();
  body["transport"] = st.transport;
  body["version"] = st.version;
  x->respond(Response::json(200, body));
}

void open(const ApiState& st, const Request& req, ExchangePtr x) {
  auto body = read_body<OpenBody>(req, x);
  if (!body) return;
  auto root = st.host->library_root();
  if (!root) return x->respond(no_library());
  auto not_found = [&] { x->respond(error(404, "not-found", "That paper isn't in this library.")); };
  // A database that won't open, a failed read and an id without a row all give the same 404. The
  // host is asked to open a paper only after its row was found.
  auto conn = db::open(*root);
  if (!conn) return not_found();
  auto paper = papers::get(*conn, body->id);
  if (!paper || !*paper) return not_found();
  st.host->open_paper(body->id);
  x->respond(Response::json(200, SortedJson{{"ok", true}}));
}

std::filesystem::path folder_of(const std::filesystem::path& root, const std::string& folder) {
  // A relative folder is taken from the library root: root "/lib" with "a/b" gives "/lib/a/b". An
  // absolute one is used as it stands.
  std::filesystem::path p(folder);
  return p.is_absolute() ? p : root / p;
}

// Goes through text to get nlohmann::json, whose objects keep their keys sorted. Invalid UTF-8 is
// replaced during the dump; the default handler would throw.
SortedJson sorted(const Json& v) { return SortedJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

struct Hit {
  std::string id, folder;
  std::vector<std::string> authors;
  std::optional<std::string> title, venue;
  std::optional<std::int32_t> year;
};

paperloom_core::Result<std::vector<Hit>> find_hits(const std::filesystem::path& root, std::string_view text, std::uint32_t limit) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(conn.error());
  std::vector<Hit> hits;
  // With no search text the papers are listed instead of matched, so an empty box still shows
  // something.
  if (text.empty()) {
    auto rows = papers::list(*conn, {}, 0, limit);
    if (!rows) return std::unexpected(rows.error());
    for (auto& r : *rows) hits.push_back({r.id, r.folder_path, r.authors, r.title, r.venue, r.year});
    return hits;
  }
  auto expr = papers::fts_match_expr(text, " ");
  // Text that yields no match expression is an empty result, not an error.
  if (!expr) return hits;
  auto found = papers::run_fts(*conn, *expr, std::nullopt, limit);
  if (!found) return std::unexpected(found.error());
  for (const auto& h : *found) {
    auto p = papers::get(*conn, h.id);
    if (!p) return std::unexpected(p.error());
    // The index named a paper that has no row, so it is skipped; the answer can then hold fewer
    // hits than the limit.
    if (!*p) continue;
    const auto& f = **p;
    hits.push_back({f.id, f.folder_path, f.authors, f.title, f.venue, f.year});
  }
  return hits;
}

// The query keys of the search, with the framework's refusal of a bad one.
std::optional<std::pair<std::string, std::optional<std::uint32_t>>> search_query(const Request& req, const ExchangePtr& x) {
  // An outer nullopt means the refusal was already sent. Inside the pair, an empty limit means the
  // key was absent, and search() picks the default. Unknown keys are ignored.
  std::optional<std::string> q;
  std::optional<std::uint32_t> limit;
  bool seen_limit = false;
  for (auto& [k, v] : servers::form_pairs(req.query)) {
    if (k == "q") {
      // respond() yields nothing to return, so the comma expression sends the refusal and then
      // gives nullopt as the result.
      if (q) return x->respond(Response::text(400, "Failed to deserialize query string: duplicate field `q`\n")), std::nullopt;
      q = v;
    } else if (k == "limit") {
      if (seen_limit) {
        return x->respond(Response::text(400, "Failed to deserialize query string: duplicate field `limit`\n")), std::nullopt;
      }
      seen_limit = true;
      // Ten digits at most keep stoull from overflowing, and the range check then catches what
      // exceeds 32 bits: "4294967295" passes, "4294967296" is refused.
      const bool digits = !v.empty() && v.size() <= 10 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      const unsigned long long n = digits ? std::stoull(v) : 0;
      if (!digits || n > 0xffffffffull) {
        return x->respond(Response::text(400, "Failed to deserialize query string: invalid digit found in string\n")),
               std::nullopt;
      }
      limit = static_cast<std::uint32_t>(n);
    }
  }
  return std::make_pair(q.value_or(""), limit);
}

void search(const ApiState& st, const Request& req, ExchangePtr x) {
  auto query = search_query(req, x);
  if (!query) return;
  auto root = st.host->library_root();
  if (!root) return x->respond(no_library());
  std::uint32_t limit = query->second.value_or(20);
  // No limit gives 20, "0" becomes 1 and "500" becomes 50.
  limit = std::clamp<std::uint32_t>(limit, 1, 50);
  const std::string text(uni::trim(query->first));
  auto hits = find_hits(*root, text, limit);
  if (!hits) return x->respond(error(500, "search", hits.error().display()));
  SortedJson results = SortedJson::array();
  for (const auto& h : *hits) {
    auto item = cit::item::csl_item_for_paper(folder_of(*root, h.folder), h.id);
    SortedJson r;
    r["authors"] = h.authors;
    r["id"] = h.id;
    // A paper whose citation record can't be built stays in the results with a null item, so it is
    // still listed.
    r["item"] = item ? sorted(*item) : SortedJson(nullptr);
    r["title"] = h.title ? SortedJson(*h.title) : SortedJson(nullptr);
    r["venue"] = h.venue ? SortedJson(*h.venue) : SortedJson(nullptr);
    r["year"] = h.year ? SortedJson(*h.year) : SortedJson(nullptr);
    results.push_back(std::move(r));
  }
  x->respond(Response::json(200, SortedJson{{"ok", true}, {"results", std::move(results)}}));
}

void styles(const Request&, ExchangePtr x) {
  SortedJson list = SortedJson::array();
  for (const auto& s : cit::styles::list_styles()) list.push_back(sorted(cit::styles::to_json(s)));
  SortedJson locales = SortedJson::array();
  for (const auto& l : cit::render::locale_files::LOCALES()) {
    if (!l.lang.empty()) locales.push_back(l.lang);
  }
  x->respond(Response::json(200, SortedJson{{"locales", locales}, {"ok", true}, {"styles", list}}));
}

struct LibraryItems {
  std::vector<Json> items;
  std::vector<std::string> missing;
};

paperloom_core::Result<LibraryItems> library_items(const std::vector<std::string>& ids, const std::filesystem::path& root) {
  LibraryItems out;
  // Returns before opening the database, so a render without library ids doesn't depend on it.
  if (ids.empty()) return out;
  auto conn = db::open(root);
  if (!conn) return std::unexpected(paperloom_core::Error::msg(conn.error().display()));
  // Lookups are finished first and folders read afterwards, which sets the order of missing: ids
  // without a row, then ids whose record couldn't be built. For a, b, c with a unreadable and b
  // unknown, items holds c and missing is b, a. A failed lookup ends the whole call with an error.
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& id : ids) {
    auto p = papers::get(*conn, id);
    if (!p) return std::unexpected(paperloom_core::Error::msg(p.error().display()));
    if (*p) {
      found.emplace_back(id, (*p)->folder_path);
    } else {
      out.missing.push_back(id);
    }
  }
  std::vector<std::string> unreadable;
  for (const auto& [id, folder] : found) {
    auto item = cit::item::csl_item_for_paper(folder_of(root, folder), id);
    if (item) {
      out.items.push_back(std::move(*item));
    } else {
      unreadable.push_back(id);
    }
  }
  out.missing.insert(out.missing.end(), unreadable.begin(), unreadable.end());
  return out;
}

SortedJson sorted_list(const std::vector<Json>& items) {
  SortedJson a = SortedJson::array();
  for (const auto& i : items) a.push_back(sorted(i));
  return a;
}

void items(const ApiState& st, const Request& req, ExchangePtr x) {
  auto body = read_body<ItemsBody>(req, x);
  if (!body) return;
  auto root = st.host->library_root();
  if (!root) return x->respond(no_library());
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& id : body->ids) {
    // Ids that are empty, over 200 bytes or repeated are dropped silently and appear in neither
    // list of the answer: "a", "", "a", "b" becomes "a", "b". First-seen order is kept.
    if (id.empty() || id.size() > 200 || !seen.insert(id).second) continue;
    kept.push_back(id);
  }
  auto got = library_items(kept, *root);
  if (!got) return x->respond(error(500, "items", got.error().display()));
  x->respond(Response::json(200, SortedJson{{"items", sorted_list(got->items)}, {"missing", got->missing}, {"ok", true}}));
}

void render(const ApiState& st, const Request& req, ExchangePtr x) {
  auto body = read_body<RenderBody>(req, x);
  if (!body) return;
  auto root = st.host->library_root();
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& c : body->clusters) {
    for (const auto& i : c.items) {
      if (i.id.empty() || i.id.size() > 200 || !seen.insert(i.id).second) continue;
      ids.push_back(i.id);
    }
  }
  LibraryItems lib;
  // Unlike search and items, rendering goes on without a library: every collected id is reported
  // as missing and only the items in the body are used.
  if (!root) {
    lib.missing = ids;
  } else {
    auto got = library_items(ids, *root);
    if (!got) return x->respond(error(500, "items", got.error().display()));
    lib = std::move(*got);
  }
  std::vector<Json> all = body->items;
  all.insert(all.end(), lib.items.begin(), lib.items.end());
  // The document is known by the paired add-in (its token, which is never kept in
  // the clear) and the add-in's name for it.
  const std::string document =
      fmt::format("{:016x}\n{}", std::hash<std::string>{}(bearer_token(req)), body->document.value_or(""));
  auto out = cit::render::render(body->style, body->locale, body->clusters, all, document);
  if (!out) return x->respond(error(400, "render", out.error().display()));
  SortedJson answer = sorted(cit::render::to_json(*out));
  // Setting a key on an array or a plain value would throw, so anything but an object is replaced
  // by an empty one first.
  if (!answer.is_object()) answer = SortedJson::object();
  answer["ok"] = true;
  // Holds only the records read from the library, not those the request brought along.
  answer["items"] = sorted_list(lib.items);
  answer["notInLibrary"] = lib.missing;
  x->respond(Response::json(200, answer));
}

}  // namespace

std::string addin_site_origin() { return paperloom_core::net::base(paperloom_core::net::endpoints::kAddinSite); }

Response error(int status, std::string_view code, std::string_view message) {
  // Keys in this order: "code", "error", "ok".
  return Response::json(status, SortedJson{{"code", code}, {"error", message}, {"ok", false}});
}

std::string bearer_token(const Request& request) {
  auto v = servers::visible_header(request, "authorization");
  // Either accepted prefix is seven characters, so substr(7) is in range once one matches. "Bearer
  // abc" gives "abc"; other schemes and other casings such as "BEARER" give the empty text.
  if (!v || v->size() <= 6) return {};
  if (!v->starts_with("Bearer ") && !v->starts_with("bearer ")) return {};
  return std::string(uni::trim(v->substr(7)));
}

std::vector<Route> routes(ApiState st) {
  auto layers = [&](bool token) {
    // The origin check stands ahead of both gates, so preflights are dealt with there.
    std::vector<Layer> l{cors_layer(), enabled_layer(st)};
    if (token) l.push_back(token_layer(st));
    return l;
  };
  // Each handler keeps its own copy of the state, as it outlives this call. The copies share one
  // core and one host through their shared pointers, so a pairing made by one route is seen by the
  // others.
  auto with = [st](void (*fn)(const ApiState&, const Request&, ExchangePtr)) {
    return [st, fn](const Request& r, ExchangePtr x) { fn(st, r, std::move(x)); };
  };
  std::vector<Route> out;
  out.push_back({"GET", "/word/v1/search", with(&search), false, layers(true)});
  out.push_back({"GET", "/word/v1/styles", [](const Request& r, ExchangePtr x) { styles(r, std::move(x)); }, false, layers(true)});
  out.push_back({"POST", "/word/v1/render", with(&render), true, layers(true)});
  out.push_back({"POST", "/word/v1/items", with(&items), true, layers(true)});
  out.push_back({"POST", "/word/v1/open", with(&open), true, layers(true)});
  // Status and pair go without the token gate: a client has no token until pairing gives it one,
  // and status must be able to report that.
  out.push_back({"GET", "/word/v1/status", with(&status), false, layers(false)});
  out.push_back({"POST", "/word/v1/pair", with(&pair), true, layers(false)});
  return out;
}

std::vector<Layer> fallback_layers(ApiState st) { return {cors_layer(), enabled_layer(st)}; }

}  // namespace paperloom_lib::commands::word_addin::api
