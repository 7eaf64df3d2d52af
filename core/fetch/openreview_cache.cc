/*
 * Keeps OpenReview discussions and venue records as JSON files below an account folder, and works
 * out what changed between two fetches of a discussion. A refresh goes through `record`: it takes
 * the forum's lock, recalls or reads the stored snapshot, compares it with the new view, extends
 * the rating history and writes the file. `digest_of` condenses a snapshot for lists, and the
 * other readers build on it. Writers take the forum lock first and the shared gate second, and
 * `remove_cache_root` follows the same order, so the two cannot block each other. An epoch
 * counter, read when an update starts and compared again at the write, stops an update from
 * bringing back a removed cache.
 */
#include "core/fetch/openreview_cache.h"

#include <sys/stat.h>

#include <unordered_map>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/fetch/openreview_forum.h"
#include "core/json/read.h"
#include "core/pipeline/atomic.h"

namespace paperloom_core::fetch::openreview_cache {
namespace {

// One millisecond short of 24 hours, compared with <=, so an entry aged 86,399,999 ms is still
// current and one aged 86,400,000 ms is not.
constexpr std::int64_t kVenueLifeMs = 86'399'999;

std::mutex locks_mu;
// One mutex per forum file, guarded by `locks_mu`. Entries are only added, never erased, because
// references and pointers to the mutexes are handed out.
std::map<std::string, std::unique_ptr<std::mutex>> LOCKS;
// Held shared by every write, exclusively while the cache is removed.
std::shared_mutex gate;
// Raised by one at each removal. A writer passes the value it saw at its start, and `write_file`
// refuses to write if it has changed since.
std::atomic<std::uint64_t> epoch{1};

// Spelled out as ranges rather than through the character functions, so the locale cannot widen
// what counts as an id.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Gives nothing both for a file that cannot be opened and for one that fails while being read; an
// empty file gives an empty text.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The cache files' rules: a key given twice anywhere fails the read.
std::optional<Json> parse_strict(const std::string& text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::AllRefused;
  auto doc = json::parse(text, options);
  if (!doc) return std::nullopt;
  return std::move(doc->value());
}

std::optional<std::int64_t> as_i64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // A value above the signed range, such as 9223372036854775808, is refused; the cast would turn
    // it negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const Json* v) {
  auto i = as_i64(v);
  if (!i || *i < 0 || *i > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}

// The pointer leads into `o` and is valid only while `o` lives unchanged. Null means the key is
// absent, which differs from a key that holds JSON null.
const Json* get(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<RatingEvent> read_event(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  const Json* note = get(e, "noteId");
  const Json* reviewer = get(e, "reviewer");
  const Json* to = get(e, "to");
  auto at = as_i64(get(e, "atMs"));
  if (!note || !note->is_string() || !reviewer || !reviewer->is_string() || !to || !to->is_number() || !at) return std::nullopt;
  RatingEvent r{note->get<std::string>(), reviewer->get<std::string>(), std::nullopt, to->get<double>(), *at};
  // A missing or null "from" marks a first rating, not a change. Any other non-number fails the
  // event, and `read_snapshot` then drops the whole file.
  if (const Json* from = get(e, "from"); from && !from->is_null()) {
    if (!from->is_number()) return std::nullopt;
    r.from = from->get<double>();
  }
  return r;
}

// An object with room for `n` members. An object's members live in a vector
// whose growth copies (never moves) the members already in it: a forum view
// put in before its siblings would be copied whole at every growth.
Json object_with(std::size_t n) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(n);
  return j;
}

// JSON has no form for NaN or infinity, so those become null.
Json number_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

Status write_file(const fs::path& file, const std::string& text, std::optional<std::uint64_t> at_epoch) {
  // The gate is held from the epoch check to the end of the write. A removal needs it exclusively
  // and so cannot slip in between the two. Without `at_epoch` the check is skipped and the text is
  // written regardless.
  std::shared_lock lock(gate);
  if (at_epoch && *at_epoch != epoch.load())
    return std::unexpected(Error::msg("the OpenReview cache was removed meanwhile; nothing written"));
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(Error::io(ec, "create " + file.parent_path().string()));
  }
  auto w = pipeline::atomic::write_atomic_sync(file, text);
  if (!w) return std::unexpected(Error::io(std::move(w.error())));
  return {};
}

const Json* view_member(const Json& view, std::string_view key) { return view.is_object() ? get(view, key) : nullptr; }

std::int64_t i64_or(const Json* v, std::int64_t fallback) { return as_i64(v).value_or(fallback); }

}  // namespace

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes, so the result has 64 characters, high half of each byte first: the
  // byte 0x4f becomes "4f".
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

fs::path profile_dir(const fs::path& cache_root, std::string_view profile_id) { return cache_root / sha256_hex(profile_id); }

Result<fs::path> forum_path(const fs::path& account_dir, std::string_view forum_id) {
  // The id becomes a file name, so only letters, digits, "-" and "_" pass: an id such as "../x" is
  // refused and cannot lead out of the forums folder. An empty id would give a file named just
  // ".json".
  if (forum_id.empty() || !std::all_of(forum_id.begin(), forum_id.end(), id_char))
    return std::unexpected(Error::msg("not an OpenReview forum id: " + std::string(forum_id)));
  return account_dir / "forums" / (std::string(forum_id) + ".json");
}

// Venue ids are hashed instead of checked, so any text, slashes included, gives a usable file
// name; the id cannot be read back from it.
fs::path venue_path(const fs::path& account_dir, std::string_view venue_id) {
  return account_dir / "venues" / (sha256_hex(venue_id) + ".json");
}

// The same path text always yields the same mutex, and the reference outlives the brief hold on
// `locks_mu`. Two spellings of one path would get two mutexes, so callers build the path with
// `forum_path`.
std::mutex& forum_lock(const fs::path& forum_file) {
  std::lock_guard lock(locks_mu);
  auto& slot = LOCKS[forum_file.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Json to_json(const RatingEvent& e) {
  Json o = object_with(5);
  o["noteId"] = e.note_id;
  o["reviewer"] = e.reviewer;
  o["from"] = e.from ? number_or_null(*e.from) : Json(nullptr);
  o["to"] = number_or_null(e.to);
  o["atMs"] = e.at_ms;
  return o;
}

// The key order matters to `snapshot_text`, which looks for the first null "view" in the result;
// only the numeric version stands before it.
Json to_json(const Snapshot& s) {
  Json o = object_with(7);
  o["version"] = s.version;
  o["view"] = s.view ? *s.view : Json(nullptr);
  o["fetchedAtMs"] = s.fetched_at_ms;
  o["seenAtMs"] = s.seen_at_ms;
  Json history = Json::array();
  for (const auto& e : s.history) history.push_back(to_json(e));
  o["history"] = std::move(history);
  o["notified"] = Json::array();
  for (const auto& k : s.notified) o["notified"].push_back(k);
  o["polls"] = s.polls;
  return o;
}

// Any defect, from a missing file to one malformed event, gives an empty snapshot, never a partial
// one. Callers read the absent view as "not stored yet", and the next `record` starts the forum
// afresh.
Snapshot read_snapshot(const fs::path& forum_file) {
  auto text = read_text(forum_file);
  if (!text) return {};
  auto parsed = parse_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  const Json& o = *parsed;
  Snapshot s;
  auto version = as_u32(get(o, "version"));
  auto fetched = as_i64(get(o, "fetchedAtMs"));
  auto seen = as_i64(get(o, "seenAtMs"));
  auto polls = as_u32(get(o, "polls"));
  const Json* history = get(o, "history");
  const Json* notified = get(o, "notified");
  if (!version || !fetched || !seen || !polls || !history || !history->is_array() || !notified || !notified->is_array()) return {};
  // Files of another format version count as absent instead of being read by guesswork.
  if (*version != 1) return {};
  for (const auto& e : *history) {
    auto ev = read_event(e);
    if (!ev) return {};
    s.history.push_back(std::move(*ev));
  }
  for (const auto& k : *notified) {
    if (!k.is_string()) return {};
    s.notified.insert(k.get<std::string>());
  }
  if (const Json* view = get(o, "view"); view && !view->is_null()) {
    // The stored view reads as a whole forum or the file counts as absent; what
    // is kept is the reader's record in the writer's form, so keys a later
    // version added, or another order, are gone with the next write.
    auto record = openreview_forum::read_forum_view(*view);
    if (!record) return {};
    s.view = openreview_forum::to_json(*record);
  }
  s.version = *version;
  s.fetched_at_ms = *fetched;
  s.seen_at_ms = *seen;
  s.polls = *polls;
  return s;
}

std::uint64_t cache_epoch() { return epoch.load(); }

namespace {

// The file's text around a view already rendered (`view_text`, none for no view).
std::string snapshot_text(const Snapshot& snapshot, const std::string* view_text) {
  // Copies every member except the view, so the rendered rest carries "view":null as the spot to
  // fill.
  Snapshot rest;
  rest.version = snapshot.version;
  rest.fetched_at_ms = snapshot.fetched_at_ms;
  rest.seen_at_ms = snapshot.seen_at_ms;
  rest.history = snapshot.history;
  rest.notified = snapshot.notified;
  rest.polls = snapshot.polls;
  std::string text = to_json(rest).dump();
  if (view_text) {
    const std::string marker = "\"view\":null";
    auto at = text.find(marker);
    // The marker's first 7 characters are the quoted key and its colon, and the 4 after them are
    // null; only those 4 give way to the rendered view. Quotes inside string values are escaped,
    // so such a value cannot match the marker.
    if (at != std::string::npos) text.replace(at + 7, 4, *view_text);
  }
  return text;
}

}  // namespace

Status write_snapshot(const fs::path& forum_file, const Snapshot& snapshot, std::optional<std::uint64_t> at_epoch) {
  // The view is written in place: a large forum's tree is not copied to be dumped.
  std::optional<std::string> view_text;
  if (snapshot.view) view_text = snapshot.view->dump();
  return write_file(forum_file, snapshot_text(snapshot, view_text ? &*view_text : nullptr), at_epoch);
}

std::optional<VenueEntry> read_venue(const fs::path& venue_file) {
  auto text = read_text(venue_file);
  if (!text) return std::nullopt;
  auto parsed = parse_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* info = get(*parsed, "info");
  auto fetched = as_i64(get(*parsed, "fetchedAtMs"));
  if (!info || !fetched) return std::nullopt;
  // The info passes through the reader and back through the writer, so callers get the writer's
  // form, and an info the reader refuses counts as no entry.
  auto venue = openreview_forum::read_venue_info(*info);
  if (!venue) return std::nullopt;
  return VenueEntry{openreview_forum::to_json(*venue), *fetched};
}

Status store_venue(const fs::path& venue_file, const VenueEntry& entry, std::optional<std::uint64_t> at_epoch) {
  Json o = Json::object();
  o["info"] = entry.info;
  o["fetchedAtMs"] = entry.fetched_at_ms;
  return write_file(venue_file, o.dump(), at_epoch);
}

bool venue_current(const VenueEntry& entry, std::string_view venue_id, std::int64_t now_ms) {
  const Json* id = entry.info.is_object() ? get(entry.info, "id") : nullptr;
  // The file name holds only a hash, so the id inside the entry must match as well before its age
  // is considered.
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != venue_id) return false;
  return now_ms - entry.fetched_at_ms <= kVenueLifeMs;
}

// Summarizes the stored view for a list; without a view there is nothing to summarize. Missing
// members fall back to an empty text, null or 0, so an odd view still gives a full set of keys,
// which `digests` needs when it sorts.
std::optional<Json> digest_of(const Snapshot& s) {
  if (!s.view) return std::nullopt;
  const Json& v = *s.view;
  auto text = [&](const Json* j) { return j && j->is_string() ? j->get<std::string>() : std::string(); };
  Json d = object_with(11);
  d["forumId"] = text(view_member(v, "forumId"));
  d["title"] = text(view_member(v, "title"));
  const Json* venue = view_member(v, "venue");
  d["venueShort"] = venue ? text(view_member(*venue, "shortName")) : std::string();
  auto number = as_i64(view_member(v, "number"));
  d["number"] = number ? Json(*number) : Json(nullptr);
  const Json* status = view_member(v, "status");
  d["status"] = status ? *status : Json(nullptr);
  Json scores = Json::array();
  std::uint32_t reviews = 0, unseen = 0;
  std::optional<std::int64_t> last;
  const Json* replies = view_member(v, "replies");
  if (replies && replies->is_array()) {
    for (const auto& r : *replies) {
      const std::string kind = text(view_member(r, "kind"));
      const std::string id = text(view_member(r, "id"));
      const auto cdate = i64_or(view_member(r, "cdateMs"), 0);
      const auto tmdate = i64_or(view_member(r, "tmdateMs"), 0);
      // The latest of creation and change times over all replies. The lowest 64-bit value stands
      // in before the first reply, so that reply's times always win.
      last = std::max({last.value_or(INT64_MIN), cdate, tmdate});
      const Json* by_authors = view_member(r, "byAuthors");
      // Counts replies created after the last visit, leaving out those by the paper's own authors.
      // An edit to an older reply does not count, since only the creation time is compared.
      if (cdate > s.seen_at_ms && !(by_authors && by_authors->is_boolean() && by_authors->get<bool>())) ++unseen;
      if (kind != "review") continue;
      ++reviews;
      const Json* rating = view_member(r, "rating");
      // A review without a rating still counts as a review but gets no score row.
      if (!rating || !rating->is_object()) continue;
      const Json* author = view_member(r, "author");
      Json score = object_with(5);
      score["noteId"] = id;
      score["reviewer"] = author ? text(view_member(*author, "label")) : std::string();
      score["score"] = *rating;
      const RatingEvent* latest = nullptr;
      // History is appended in order, so the last match is the newest change. With events 5 to 6
      // and then 6 to 8, "previous" is 6. First ratings have no "from" and are passed over.
      for (const auto& e : s.history)
        if (e.note_id == id && e.from) latest = &e;
      score["previous"] = latest ? number_or_null(*latest->from) : Json(nullptr);
      score["changedAtMs"] = latest ? Json(latest->at_ms) : Json(nullptr);
      scores.push_back(std::move(score));
    }
  }
  // Rating changes since the last visit add to the replies counted above; first ratings are left
  // out because their review was counted already. Seen at 100, a review created at 150 and a
  // change at 160 give 2.
  for (const auto& e : s.history)
    if (e.at_ms > s.seen_at_ms && e.from) ++unseen;
  d["scores"] = std::move(scores);
  d["reviewCount"] = reviews;
  d["unseen"] = unseen;
  // A forum without replies falls back to the creation time of the submission itself, so it still
  // sorts sensibly.
  d["lastActivityMs"] = last ? *last : i64_or(view_member(v, "cdateMs"), 0);
  d["fetchedAtMs"] = s.fetched_at_ms;
  d["seenAtMs"] = s.seen_at_ms;
  return d;
}

Result<std::optional<Json>> mark_seen(const fs::path& account_dir, std::string_view forum_id, std::int64_t now_ms) {
  // Taken before the file is read: if the cache is removed after this point, the write below is
  // refused instead of restoring the old discussion.
  const std::uint64_t at_epoch = cache_epoch();
  auto path = forum_path(account_dir, forum_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Held over both reading and writing, so a refresh of the same forum cannot land in between and
  // be overwritten by the older snapshot.
  std::lock_guard lock(forum_lock(*path));
  Snapshot s = read_snapshot(*path);
  // Nothing is written for a forum that is not stored: success without a digest tells the caller
  // so.
  if (!s.view) return std::optional<Json>();
  s.seen_at_ms = now_ms;
  if (auto w = write_snapshot(*path, s, at_epoch); !w) return std::unexpected(std::move(w.error()));
  return digest_of(s);
}

// A missing folder gives an empty list. Files that do not end in ".json" are skipped, and so are
// those without a readable view, so one bad file does not spoil the list. The most recently active
// forum comes first.
std::vector<Json> digests(const fs::path& account_dir) {
  std::vector<Json> out;
  std::error_code ec;
  fs::directory_iterator it(account_dir / "forums", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // A name that starts with its only dot, ".json", has no id part and is skipped too.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (auto d = digest_of(read_snapshot(it->path()))) out.push_back(std::move(*d));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["lastActivityMs"].get<std::int64_t>() > b["lastActivityMs"].get<std::int64_t>();
  });
  return out;
}

namespace {

std::string str(const Json& o, std::string_view key) {
  const Json* v = o.is_object() ? get(o, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> rating_of(const Json& reply) {
  const Json* r = reply.is_object() ? get(reply, "rating") : nullptr;
  const Json* v = r && r->is_object() ? get(*r, "value") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string who(const Json& reply) {
  const Json* a = reply.is_object() ? get(reply, "author") : nullptr;
  return a ? str(*a, "label") : std::string();
}

bool by_authors(const Json& reply) {
  const Json* b = reply.is_object() ? get(reply, "byAuthors") : nullptr;
  return b && b->is_boolean() && b->get<bool>();
}

// The shared empty array lets callers loop over the result without a check; being static, it can
// be returned by reference.
const Json& replies_of(const Json& view) {
  static const Json empty = Json::array();
  const Json* r = view.is_object() ? get(view, "replies") : nullptr;
  return r && r->is_array() ? *r : empty;
}

std::string shortest(double d) { return fmt::format("{}", d); }

// Builds each change with the same eight keys, using null where a value does not apply. The key
// names the event itself, so `record` can tell on a later refresh whether it was already notified.
Json change(std::string kind, std::optional<std::string> note_id, std::string who_, std::optional<double> from,
            std::optional<double> to, std::optional<std::string> label, bool authors, std::string key) {
  Json c = object_with(8);
  c["kind"] = std::move(kind);
  c["noteId"] = note_id ? Json(*note_id) : Json(nullptr);
  c["who"] = std::move(who_);
  c["from"] = from ? number_or_null(*from) : Json(nullptr);
  c["to"] = to ? number_or_null(*to) : Json(nullptr);
  c["label"] = label ? Json(*label) : Json(nullptr);
  c["byAuthors"] = authors;
  c["key"] = std::move(key);
  return c;
}

std::string status_kind(const Json& view) {
  const Json* st = view.is_object() ? get(view, "status") : nullptr;
  return st ? str(*st, "kind") : std::string("unknown");
}

}  // namespace

// Compares replies by id. Changes come out in the new view's order, then deletions, then at most
// one status change. A reply that is new gives only its "new" entry, and a review gives either a
// rating change or an edit, not both.
std::vector<Json> diff(const Snapshot& stored, const Json& view) {
  std::vector<Json> out;
  const Json empty = Json::object();
  const Json& old_view = stored.view ? *stored.view : empty;
  const Json& before = replies_of(old_view);
  const Json& after = replies_of(view);
  // Replies by id: a forum of a thousand notes is compared in one pass, not a thousand.
  auto index = [](const Json& list) {
    std::unordered_map<std::string, const Json*> by_id;
    by_id.reserve(list.size());
    // The first reply wins if an id appears twice, since emplace does not replace an entry. The
    // map points into the list, which must stay unchanged while it is used.
    for (const auto& r : list) by_id.emplace(str(r, "id"), &r);
    return by_id;
  };
  const auto before_ids = index(before), after_ids = index(after);
  auto find = [&](const Json& list, const std::string& id) -> const Json* {
    // The list's address picks the index, so only `before` and `after` themselves may be passed; a
    // copy of `before` would be looked up in the wrong one.
    const auto& ids = &list == &before ? before_ids : after_ids;
    auto it = ids.find(id);
    return it == ids.end() ? nullptr : it->second;
  };
  for (const auto& r : after) {
    const std::string id = str(r, "id");
    const std::string kind = str(r, "kind");
    const Json* old = find(before, id);
    if (!old) {
      std::string k = kind == "review" ? "newReview" : kind == "metaReview" ? "metaReview" : kind == "decision" ? "decision"
                      : kind == "rebuttal" ? "newRebuttal" : "newComment";
      const Json* rec = get(r, "recommendation");
      std::optional<std::string> label;
      if (rec && rec->is_string()) label = rec->get<std::string>();
      // The key holds only the id, so a reply that vanishes and comes back is reported as a change
      // again but not notified twice.
      out.push_back(change(k, id, who(r), std::nullopt, rating_of(r), label, by_authors(r), "new:" + id));
      continue;
    }
    if (kind != "review") continue;
    auto now_rating = rating_of(r);
    auto then_rating = rating_of(*old);
    const std::string tmdate = std::to_string(i64_or(get(r, "tmdateMs"), 0));
    // A rating that appears for the first time on a known review counts as a change too, with no
    // "from". The key holds the change time and the new value, so going from 6 to 8 and later back
    // to 6 gives two distinct events.
    if (now_rating && (!then_rating || *then_rating != *now_rating)) {
      out.push_back(change("ratingChanged", id, who(r), then_rating, now_rating, std::nullopt, false,
                           "rating:" + id + ":" + tmdate + ":" + shortest(*now_rating)));
      continue;
    }
    // A withdrawn rating is not reported, not even as an edit.
    if (!now_rating && then_rating) continue;
    const Json* f_new = get(r, "fields");
    const Json* f_old = get(*old, "fields");
    const bool differ = (f_new ? *f_new : Json()) != (f_old ? *f_old : Json());
    // Both signs are needed: a later change time alone may leave the text as it was, and fields
    // that differ without a later time are not taken for an edit.
    if (i64_or(get(*old, "tmdateMs"), 0) < i64_or(get(r, "tmdateMs"), 0) && differ)
      out.push_back(change("reviewEdited", id, who(r), std::nullopt, std::nullopt, std::nullopt, false, "edit:" + id + ":" + tmdate));
  }
  for (const auto& r : before) {
    const std::string id = str(r, "id");
    if (!find(after, id))
      out.push_back(change("deleted", id, who(r), std::nullopt, std::nullopt, std::nullopt, by_authors(r), "deleted:" + id));
  }
  const std::string was = status_kind(old_view), now = status_kind(view);
  const bool decided = std::any_of(out.begin(), out.end(), [](const Json& c) { return c["kind"] == "decision"; });
  // A new decision among the changes already tells the outcome, so the status change that comes
  // with it is not reported a second time. An unknown or empty status is no news either.
  if (now != was && now != "unknown" && !now.empty() && !decided) {
    std::string name = now;
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    const Json* st = get(view, "status");
    out.push_back(change("statusChanged", std::nullopt, "", std::nullopt, std::nullopt, st ? str(*st, "label") : std::string(),
                         false, "status:" + name));
  }
  return out;
}

// A digest exists only if there is a view, so `s.view` can be read below without a further check.
std::optional<Json> cached(const Snapshot& s) {
  auto d = digest_of(s);
  if (!d) return std::nullopt;
  Json history = Json::array();
  for (const auto& e : s.history) history.push_back(to_json(e));
  Json out = object_with(3);
  out["view"] = *s.view;
  out["digest"] = std::move(*d);
  out["history"] = std::move(history);
  return out;
}

namespace {

// The last snapshot this process wrote for each forum file, with the file's
// identity then: a refresh whose file is still that one takes it instead of
// reading and strictly parsing the file again. Used only under the forum lock.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  // A file that cannot be examined has no stamp, and so never matches a remembered one.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
struct Remembered {
  FileStamp stamp;
  Snapshot snapshot;
};
std::mutex memo_mu;
// Guarded by `memo_mu`, keyed by path. The remembered views are cut down to what `diff` reads, so
// they must not be handed to a reader that expects a whole view.
std::map<std::string, Remembered> MEMO;
constexpr std::size_t kMemoForums = 16;

// What `diff` reads of a stored view: the status kind, and of each reply its
// id, kind, signer's label, authors flag, times, rating, and a review's fields.
Json compared_part(const Json& view) {
  Json out = object_with(2);
  const Json* status = view_member(view, "status");
  Json st = object_with(1);
  // Mirrors `status_kind`, which says "unknown" for a view without a status, so a remembered view
  // and the one in the file compare alike.
  st["kind"] = status ? Json(str(*status, "kind")) : Json("unknown");
  out["status"] = std::move(st);
  Json replies = Json::array();
  for (const auto& r : replies_of(view)) {
    Json c = object_with(8);
    for (const char* key : {"id", "kind", "byAuthors", "tmdateMs", "rating"})
      if (const Json* v = view_member(r, key)) c[key] = *v;
    Json author = object_with(1);
    author["label"] = who(r);
    c["author"] = std::move(author);
    if (str(r, "kind") == "review")
      if (const Json* f = view_member(r, "fields")) c["fields"] = *f;
    replies.push_back(std::move(c));
  }
  out["replies"] = std::move(replies);
  return out;
}

// The entry leaves the memo either way: moved out when the stamp still matches, dropped when the
// file was changed or is gone. If the refresh then fails, the next one reads the file, which still
// holds the last good state.
Snapshot recall_or_read(const fs::path& file) {
  const auto stamp = stamp_of(file);
  {
    std::lock_guard lock(memo_mu);
    auto it = MEMO.find(file.string());
    if (it != MEMO.end()) {
      if (stamp && it->second.stamp == *stamp) {
        Snapshot s = std::move(it->second.snapshot);
        MEMO.erase(it);
        return s;
      }
      MEMO.erase(it);
    }
  }
  return read_snapshot(file);
}

void remember(const fs::path& file, Snapshot s) {
  // Called right after the write, under the forum lock, so the stamp belongs to the file just
  // written.
  auto stamp = stamp_of(file);
  if (!stamp) return;
  std::lock_guard lock(memo_mu);
  // At 16 entries the one with the lowest path goes, not the oldest. That costs only speed, as its
  // next refresh reads the file.
  if (MEMO.size() >= kMemoForums) MEMO.erase(MEMO.begin());
  MEMO[file.string()] = Remembered{*stamp, std::move(s)};
}

}  // namespace

// Stores a freshly fetched view and answers with the cached forum, the changes, those worth a
// notification, and whether this was the first view. An unusable forum id or a failed save is an
// error, and then no changes are reported.
std::expected<Json, openreview_api::ApiError> record(const fs::path& account_dir, Json view, std::int64_t now_ms,
                                                     std::optional<std::uint64_t> at_epoch) {
  auto path = forum_path(account_dir, str(view, "forumId"));
  if (!path) return std::unexpected(openreview_api::ApiError::invalid(path.error().display()));
  std::lock_guard lock(forum_lock(*path));
  // The new view's text does not depend on the comparison: it is rendered on a
  // thread of its own meanwhile. `view` is only read until that thread ends.
  std::string view_text;
  std::optional<std::string> render_failed;
  // Declared after the text and error it fills, so an early exit joins the thread before those are
  // destroyed. An exception must not leave the thread function, as that would end the process; it
  // is carried out as text instead.
  std::jthread render([&] {
    try {
      view_text = view.dump();
    } catch (const std::exception& e) {
      render_failed = e.what();
    }
  });
  Snapshot s = recall_or_read(*path);
  const bool first = !s.view.has_value();
  // A first view has nothing to be compared with; running `diff` on it would report each existing
  // reply as new.
  std::vector<Json> changes = first ? std::vector<Json>{} : diff(s, view);
  if (first) {
    s = Snapshot{};
    // All that is there at the first fetch counts as seen, and ratings already given enter the
    // history under their review's creation time, without a "from".
    s.seen_at_ms = now_ms;
    for (const auto& r : replies_of(view)) {
      auto rating = rating_of(r);
      if (str(r, "kind") == "review" && rating)
        s.history.push_back({str(r, "id"), who(r), std::nullopt, *rating, i64_or(get(r, "cdateMs"), 0)});
    }
  }
  Json outcome = object_with(4);
  Json to_notify = Json::array();
  for (const auto& c : changes) {
    const std::string kind = c["kind"].get<std::string>();
    const std::string note = c["noteId"].is_string() ? c["noteId"].get<std::string>() : std::string();
    if (kind == "newReview" && c["to"].is_number())
      s.history.push_back({note, c["who"].get<std::string>(), std::nullopt, c["to"].get<double>(), now_ms});
    if (kind == "ratingChanged") {
      std::optional<double> from;
      if (c["from"].is_number()) from = c["from"].get<double>();
      s.history.push_back({note, c["who"].get<std::string>(), from, c["to"].is_number() ? c["to"].get<double>() : 0, now_ms});
    }
    // Tested before this round's keys are added below; the other way round, each change would look
    // already notified. Changes by the authors and deletions are reported but not notified.
    if (!c["byAuthors"].get<bool>() && kind != "deleted" && !s.notified.contains(c["key"].get<std::string>()))
      to_notify.push_back(c);
  }
  // The keys of all changes are kept, including those that were not notified.
  for (const auto& c : changes) s.notified.insert(c["key"].get<std::string>());
  if (s.notified.size() > 2000) {
    // Keeps the last 1000 in the set's own iteration order, not the most recent ones: with 2001
    // keys, 1001 go.
    auto keep = std::prev(s.notified.end(), 1000);
    s.notified.erase(s.notified.begin(), keep);
  }
  s.version = 1;
  std::optional<Json> previous = std::move(s.view);
  // Moving from an optional leaves it holding a moved-from value; the reset makes it truly empty,
  // so the copy taken below carries no view.
  s.view.reset();
  s.fetched_at_ms = now_ms;
  s.polls += 1;
  // The copy this process remembers for the next refresh: of the view only what
  // the comparison reads (it is the only reader of a remembered view).
  Snapshot kept = s;
  kept.view = compared_part(view);
  // Must come before `view` is moved away, because the thread is still reading it, and before its
  // text or error is looked at.
  render.join();
  if (render_failed)
    return std::unexpected(openreview_api::ApiError::network("Couldn't save the discussion on this device: " + *render_failed));
  s.view = std::move(view);
  // The file is written and synced on a thread of its own while the answer is
  // made from the same snapshot, which neither side changes until both are
  // done; the answer is given only once the file is whole.
  Status written;
  {
    std::jthread writer([&] {
      try {
        written = write_file(*path, snapshot_text(s, &view_text), at_epoch);
      } catch (const std::exception& e) {
        written = std::unexpected(Error::msg(e.what()));
      }
    });
    previous.reset();  // the view it replaces, let go while the file syncs
    // The snapshot has just been given its view, so a digest is certain here.
    Json digest = *digest_of(s);
    Json history = Json::array();
    for (const auto& e : s.history) history.push_back(to_json(e));
    writer.join();
    if (!written)
      return std::unexpected(
          openreview_api::ApiError::network("Couldn't save the discussion on this device: " + written.error().display()));
    // Only after a successful write: a snapshot that never reached the disk must not become the
    // base of the next comparison.
    remember(*path, std::move(kept));
    // The written snapshot's CachedForum, its view moved rather than copied.
    Json forum = object_with(3);
    forum["view"] = std::move(*s.view);
    forum["digest"] = std::move(digest);
    forum["history"] = std::move(history);
    outcome["forum"] = std::move(forum);
  }
  outcome["changes"] = std::move(changes);
  outcome["toNotify"] = std::move(to_notify);
  outcome["first"] = first;
  return outcome;
}

Status remove_cache_root(const fs::path& cache_root) {
  // Every update that began before this point finds its epoch gone and writes
  // nothing; those in progress end before the folder goes.
  {
    // Taking the gate exclusively waits for running writes to end, and raising the counter under
    // it turns away each later write that carries an older epoch.
    std::unique_lock g(gate);
    epoch.fetch_add(1);
  }
  std::vector<std::mutex*> held;
  {
    std::lock_guard lock(locks_mu);
    // Only pointers are collected under `locks_mu`. Waiting for the forum locks while holding it
    // would stall every `forum_lock` call.
    for (auto& [_, m] : LOCKS) held.push_back(m.get());
  }
  std::vector<std::unique_lock<std::mutex>> locks;
  // Waits for each update in progress and keeps new ones out until the folder is gone. The gate is
  // taken only afterwards, the order writers use; the reverse could leave both sides waiting for
  // each other.
  for (auto* m : held) locks.emplace_back(*m);
  std::unique_lock g(gate);
  std::error_code ec;
  // A missing folder is a success, and the epoch has moved on even so.
  if (!fs::exists(cache_root, ec)) return {};
  fs::remove_all(cache_root, ec);
  {
    std::lock_guard memo_lock(memo_mu);
    // The remembered snapshots describe files that no longer exist, so they go too, even if the
    // removal reported an error.
    MEMO.clear();
  }
  if (ec) return std::unexpected(Error::msg(ec.message()));
  return {};
}

}  // namespace paperloom_core::fetch::openreview_cache
