// The reads of a user's web library: paged requests through send_request, and
// the turning of the API's item objects into the records the local reader fills.
#include <fmt/format.h>

#include <map>
#include <system_error>

#include "core/fetch/zotero/linked.h"
#include "core/fetch/zotero/web.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::zotero::web {

namespace {

using json::Json;
namespace uni = text::unicode;

constexpr std::string_view kReadsTarget = "paperloom_core::fetch::zotero::web";
// The size asked for, not the step: offsets advance by the number of items that really came.
constexpr int kPageSize = 100;
// A read that hears nothing for this long is a failed read, not a hung import.
constexpr std::chrono::seconds kReadTimeout{120};

// Absent for a missing member, for one that is not a string and for a value that is no object, so
// callers need no checks of their own. An empty string still counts as present, unlike in
// member_trimmed.
std::optional<std::string> member_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trimmed, and absent when nothing is left.
std::optional<std::string> member_trimmed(const Json& obj, const char* name) {
  auto v = member_text(obj, name);
  if (!v) return std::nullopt;
  std::string t(uni::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

bool deleted_flag(const Json& data) {
  auto it = data.find("deleted");
  if (it == data.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0 && it->get<std::uint64_t>() <= INT64_MAX;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  return false;
}

// The members the records of an API answer know, in the order of their
// positional form; every other member is skipped. A known member of the wrong
// type fails the whole record.
enum class Kind { Text, OptText, TextList, RecordList, U64, AnyOpt, Record };
// One expected member of a record. `record` points to the schema of nested records and must be set
// for RecordList and Record, where read_member dereferences it without a test; the other kinds
// leave it null.
struct Member {
  const char* key;
  Kind kind;
  const std::vector<Member>* record = nullptr;
};
using Schema = std::vector<Member>;

const Schema kCreator = {{"creatorType", Kind::Text}, {"firstName", Kind::OptText}, {"lastName", Kind::OptText},
                         {"name", Kind::OptText}};
const Schema kTag = {{"tag", Kind::Text}};
// The order is part of the format. In the array form element i is read with entry i, so ["book",
// "K1", "T"] gives itemType, key and title; a new entry anywhere but at the end would shift all
// that follow it.
const Schema kItemData = {
    {"itemType", Kind::Text},          {"key", Kind::Text},
    {"title", Kind::OptText},          {"creators", Kind::RecordList, &kCreator},
    {"DOI", Kind::OptText},            {"url", Kind::OptText},
    {"abstractNote", Kind::OptText},   {"date", Kind::OptText},
    {"publicationTitle", Kind::OptText}, {"conferenceName", Kind::OptText},
    {"proceedingsTitle", Kind::OptText}, {"extra", Kind::OptText},
    {"tags", Kind::RecordList, &kTag}, {"collections", Kind::TextList},
    {"contentType", Kind::OptText},    {"filename", Kind::OptText},
    {"linkMode", Kind::OptText},       {"path", Kind::OptText},
    {"note", Kind::OptText},           {"annotationType", Kind::OptText},
    {"annotationText", Kind::OptText}, {"annotationComment", Kind::OptText},
    {"annotationColor", Kind::OptText}, {"annotationPageLabel", Kind::OptText},
    {"annotationSortIndex", Kind::OptText}, {"annotationPosition", Kind::OptText},
    {"dateAdded", Kind::OptText},      {"parentItem", Kind::OptText},
    {"deleted", Kind::AnyOpt}};
// parentCollection takes any type because the API sends either false or a key there; a text kind
// would fail each top-level collection.
const Schema kCollectionData = {{"name", Kind::Text}, {"key", Kind::Text}, {"parentCollection", Kind::AnyOpt}};

Error wrong(const char* key, const Json& v, std::string_view expected) {
  return Error::json(fmt::format("invalid type for `{}`: {}, expected {}", key, json::describe(v), expected));
}

// Declared ahead because it and read_member call each other for nested records.
Status read_record_in_place(Json& v, const Schema& schema, std::string_view what);

// Checks the member and brings it to the form the record keeps, where it
// stands; `keep` turns false when it counts as missing.
Status read_member(const Member& m, Json& v, bool& keep) {
  keep = true;
  switch (m.kind) {
    // Null is a wrong type here, while the two optional kinds below treat it as a missing member.
    case Kind::Text:
      if (!v.is_string()) return std::unexpected(wrong(m.key, v, "a string"));
      return {};
    case Kind::OptText:
      if (v.is_null()) keep = false;
      else if (!v.is_string()) return std::unexpected(wrong(m.key, v, "a string"));
      return {};
    // Any other type is let through; the reader of the member decides later what it means, as
    // deleted_flag does.
    case Kind::AnyOpt:
      if (v.is_null()) keep = false;
      return {};
    case Kind::U64:
      // The unsigned test comes first, so what passes the integer test after it is a negative
      // number. Thus -1 is reported as a bad value, but 1.5 or "7" as a wrong type.
      if (v.is_number_unsigned()) return {};
      if (v.is_number_integer()) {
        return std::unexpected(Error::json(fmt::format("invalid value for `{}`: {}, expected u64", m.key, json::describe(v))));
      }
      return std::unexpected(wrong(m.key, v, "u64"));
    case Kind::TextList: {
      if (!v.is_array()) return std::unexpected(wrong(m.key, v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(wrong(m.key, e, "a string"));
      }
      return {};
    }
    case Kind::RecordList: {
      if (!v.is_array()) return std::unexpected(wrong(m.key, v, "a sequence"));
      // Converts the elements where they stand and stops at the first bad one. After a failure the
      // array may be half converted, so it must be thrown away.
      for (auto& e : v) PL_TRY(read_record_in_place(e, *m.record, m.key));
      return {};
    }
    case Kind::Record:
      return read_record_in_place(v, *m.record, m.key);
  }
  return {};
}

// An object (unknown members kept as they are, for the patches built from it) or
// the positional array form, checked member by member and turned into the
// object where it stands: a page of items is read without copies of them.
// Missing members are left out: the readers give them their defaults.
Status read_record_in_place(Json& v, const Schema& schema, std::string_view what) {
  if (v.is_object()) {
    // Walks the schema rather than the object, so members the schema does not name are neither
    // checked nor touched. Required members that are missing do not fail here; raw_item_of tests
    // for those itself.
    for (const auto& m : schema) {
      auto it = v.find(m.key);
      if (it == v.end()) continue;
      bool keep = true;
      PL_TRY(read_member(m, *it, keep));
      // Erasing a null optional lets later code treat null and missing alike. It ends the use of
      // this iterator, and the next round looks up its own.
      if (!keep) v.erase(it);
    }
    return {};
  }
  if (v.is_array()) {
    // A shorter array is fine, its last members just count as missing. A longer one is refused
    // because no schema entry says what the surplus elements are.
    if (v.size() > schema.size()) {
      return std::unexpected(Error::json(fmt::format("invalid length {} for `{}`, expected at most {} elements", v.size(),
                                                     what, schema.size())));
    }
    // Built apart from `v`, whose elements are moved into it, and swapped in at the end. The
    // creator ["author", null, "X"] becomes {"creatorType": "author", "lastName": "X"}, the same
    // shape the object form ends up with.
    Json out = Json::object();
    for (std::size_t i = 0; i < v.size(); ++i) {
      bool keep = true;
      PL_TRY(read_member(schema[i], v[i], keep));
      if (keep) out[schema[i].key] = std::move(v[i]);
    }
    v = std::move(out);
    return {};
  }
  return std::unexpected(Error::json(fmt::format("invalid type for `{}`: {}, expected a map", what, json::describe(v))));
}

Result<Json> read_record(Json v, const Schema& schema, std::string_view what) {
  PL_TRY(read_record_in_place(v, schema, what));
  return v;
}

// The envelope of an item: `key` and `data` are required, `version` is 0 when missing.
Result<RawItem> raw_item_of(Json v) {
  static const Schema kEnvelope = {{"key", Kind::Text}, {"version", Kind::U64}, {"data", Kind::Record, &kItemData}};
  // Only an item's own data object can be patched; the positional form has none.
  const bool positional = v.is_array() || (v.is_object() && v.contains("data") && v.at("data").is_array());
  PL_ASSIGN_OR_RETURN(Json env, read_record(std::move(v), kEnvelope, "item"));
  RawItem r;
  auto k = env.find("key");
  if (k == env.end()) return std::unexpected(Error::json("missing field `key`"));
  // The schema has already proved this a string, so the reference is valid and the text can be
  // moved out. The envelope's key is the one used, not the copy inside the data.
  r.key = std::move(k->get_ref<std::string&>());
  if (auto ver = env.find("version"); ver != env.end()) r.version = ver->get<std::uint64_t>();
  auto d = env.find("data");
  if (d == env.end()) return std::unexpected(Error::json("missing field `data`"));
  r.data = std::move(*d);
  r.positional = positional;
  return r;
}

std::string api_base() { return net::base(net::endpoints::kZoteroApi); }

// The cancel test of the whole-library read running on this thread: every one
// of its requests ends when it turns true, also one the server keeps waiting.
thread_local const std::function<bool()>* tl_cancelled = nullptr;
// Sets the cancel test for this thread and puts the previous one back at the end, so scopes can
// nest. It keeps a pointer, not a copy: the function must outlive the scope. An empty function is
// stored as null, which also hides the test of an outer scope.
struct CancelScope {
  explicit CancelScope(const std::function<bool()>& c) : previous(tl_cancelled) { tl_cancelled = c ? &c : nullptr; }
  ~CancelScope() { tl_cancelled = previous; }
  const std::function<bool()>* previous;
};
// Gives a copy, or an empty function when no scope is active; send_request takes the empty one as
// "never cancelled".
std::function<bool()> current_cancel() { return tl_cancelled ? *tl_cancelled : std::function<bool()>{}; }

// Turns any answer that is not a success into an error starting with `failure`, such as "GET
// /collections failed: HTTP 403". `total` may be null; otherwise it is written once a successful
// answer is in, and is empty when the header is missing.
Result<std::string> get_text(const std::string& url, const std::string& api_key, const std::string& failure,
                             std::optional<std::uint64_t>* total, const std::function<bool()>& cancelled = {}) {
  SendOptions o;
  o.url = url;
  o.api_key = api_key;
  o.timeout = kReadTimeout;
  // A test passed in wins over the one of the thread's CancelScope.
  o.cancelled = cancelled ? cancelled : current_cancel();
  auto res = send_request(o);
  if (!res) return std::unexpected(std::move(res.error()));
  if (!res->ok()) return std::unexpected(Error::msg(fmt::format("{}: HTTP {}", failure, res->status)));
  if (total) *total = parse_total_results(res->headers);
  auto text = res->text();
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// Pages of `path_and_query` + "&limit=100&start=N" until an empty page or the total.
template <class OnPage>
Status page_through(const std::string& path_and_query, const std::string& api_key, const std::string& failure,
                    OnPage&& on_page) {
  std::uint64_t offset = 0;
  while (true) {
    // The paging is appended with "&", so `path_and_query` must already contain a "?" part.
    const std::string url = fmt::format("{}{}&limit={}&start={}", api_base(), path_and_query, kPageSize, offset);
    std::optional<std::uint64_t> total;
    auto text = get_text(url, api_key, failure, &total);
    if (!text) return std::unexpected(std::move(text.error()));
    // The callback returns how many items the page held, not how many it kept. Returning the kept
    // ones would put the next start too low and read items twice.
    auto n = on_page(*text);
    if (!n) return std::unexpected(std::move(n.error()));
    offset += *n;
    // With a total of 250 the offset goes 100, 200, 250, so three requests are sent. A missing
    // total counts as 0 and ends the read after one page. The test for an empty page ends the loop
    // when the server announces more items than it delivers.
    if (*n == 0 || offset >= total.value_or(0)) return {};
  }
}

// Trims as check_ids does, so an id that passes there with blanks around it gives the same path as
// the bare id.
std::string users_path(std::string_view user_id) {
  return "/users/" + net::encode_path_segment(std::string(uni::trim(user_id)));
}

}  // namespace

std::optional<fs::path> linked_base_dir() {
  auto profile = linked::profile_root();
  if (!profile) return std::nullopt;
  return linked::base_dir_in(*profile, std::nullopt);
}

// Compares plain ASCII ranges, so the locale has no say. Keeping out "/", "?", "%" and "." matters
// because fetch_children and the collection read put the key into the path without encoding it.
bool valid_object_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The empty text for a missing type lets callers compare with "attachment" or "note" without
// testing for absence first.
std::string RawItem::item_type() const { return member_text(data, "itemType").value_or(""); }
std::optional<std::string> RawItem::parent_item() const { return member_text(data, "parentItem"); }

// All or nothing: one malformed item fails the whole page, so a caller never takes a partial page
// for a complete one. An empty array is a valid page without items.
Result<std::vector<RawItem>> parse_items(std::string_view text, std::string_view label) {
  auto doc = json::parse_value(text);
  if (!doc) return std::unexpected(Error::context(fmt::format("parse {}", label), doc.error().to_error()));
  if (!doc->is_array()) {
    return std::unexpected(Error::context(fmt::format("parse {}", label),
                                          Error::json("expected a sequence, found " + json::describe(*doc))));
  }
  std::vector<RawItem> out;
  out.reserve(doc->size());
  for (auto& el : *doc) {
    auto r = raw_item_of(std::move(el));
    if (!r) return std::unexpected(Error::context(fmt::format("parse {} item", label), std::move(r.error())));
    out.push_back(std::move(*r));
  }
  return out;
}

ZoteroItem to_zotero_item(RawItem raw, const std::string& library) {
  // A reference into `raw`, not a copy. The data object may therefore be moved out only after the
  // last member has been read through `d`.
  const Json& d = raw.data;
  ZoteroItem item;
  item.key = std::move(raw.key);
  item.version = raw.version;
  item.library = library;
  item.item_type = member_text(d, "itemType").value_or("");
  item.title = member_text(d, "title");
  item.doi = member_text(d, "DOI");
  item.url = member_text(d, "url");
  item.abstract_note = member_text(d, "abstractNote");
  item.date = member_text(d, "date");
  item.publication_title = member_text(d, "publicationTitle");
  item.conference_name = member_text(d, "conferenceName");
  item.proceedings_title = member_text(d, "proceedingsTitle");
  item.extra = member_text(d, "extra");
  // The shape is tested again although raw_item_of checks it, because RawItem is a public struct
  // that other code can fill.
  if (auto cs = d.find("creators"); cs != d.end() && cs->is_array()) {
    for (const auto& c : *cs) {
      if (!c.is_object()) continue;
      ZoteroCreator cr;
      cr.creator_type = member_text(c, "creatorType").value_or("");
      cr.first_name = member_text(c, "firstName");
      cr.last_name = member_text(c, "lastName");
      cr.name = member_text(c, "name");
      item.creators.push_back(std::move(cr));
    }
  }
  if (auto ts = d.find("tags"); ts != d.end() && ts->is_array()) {
    for (const auto& t : *ts) {
      if (auto n = member_text(t, "tag")) item.tags.push_back(*n);
    }
  }
  if (auto cs = d.find("collections"); cs != d.end() && cs->is_array()) {
    for (const auto& c : *cs) {
      if (c.is_string()) item.collections.push_back(c.get<std::string>());
    }
  }
  item.deleted = deleted_flag(d);
  // Comes last because it empties what `d` refers to. For the positional form item.data keeps its
  // default, as there was no object of the API's to patch later.
  if (!raw.positional) item.data = std::move(raw.data);
  return item;
}

std::optional<ZoteroItem> item_from_api_json(const Json& value, std::string_view user_id) {
  // raw_item_of consumes its argument and `value` belongs to the caller, hence the copy. The
  // reason for a failure is dropped: the caller just gets nothing.
  auto raw = raw_item_of(Json(value));
  if (!raw) return std::nullopt;
  return to_zotero_item(std::move(*raw), "users/" + std::string(uni::trim(user_id)));
}

// linkMode decides which members are needed and where the file is to be found. A missing or
// unknown mode gives nothing, and so does a linked file without a path or a linked address without
// a url.
std::optional<ZoteroAttachment> to_attachment(const RawItem& raw, const std::optional<fs::path>& base) {
  const Json& d = raw.data;
  auto mode = member_text(d, "linkMode");
  if (!mode) return std::nullopt;
  ZoteroAttachment a;
  a.key = raw.key;
  a.url = member_trimmed(d, "url");
  if (*mode == "imported_file" || *mode == "imported_url") {
    a.link_mode = *mode == "imported_file" ? ZoteroLinkMode::ImportedFile : ZoteroLinkMode::ImportedUrl;
    a.source = SourceRemote{};
    a.filename = member_trimmed(d, "filename");
  } else if (*mode == "linked_file") {
    a.link_mode = ZoteroLinkMode::LinkedFile;
    auto path = member_trimmed(d, "path");
    if (!path) return std::nullopt;
    a.filename = member_trimmed(d, "filename");
    // A linked file without a name of its own takes the one from its path.
    if (!a.filename) a.filename = linked::file_name(*path);
    // Only "attachments:" paths under this machine's base folder are local files:
    // an absolute path written into a (possibly shared) web library never names
    // a file here.
    std::optional<fs::path> local;
    if (base && path->starts_with("attachments:")) {
      if (auto p = linked::resolve(*path, base)) {
        std::error_code ec;
        // Both paths are brought to canonical form first, so that links and ".." parts are
        // resolved before the two are compared.
        auto canon = fs::weakly_canonical(*p, ec);
        auto canon_base = fs::weakly_canonical(*base, ec);
        if (!ec) {
          // The file must lie below the base. With base /data/lib, /data/lib/a/b.pdf gives
          // "a/b.pdf" and is accepted, while /data/other/x gives "../other/x" and is not. An empty
          // result means that no relative path exists.
          auto rel = canon.lexically_relative(canon_base);
          if (!rel.empty() && *rel.begin() != ".." && fs::is_regular_file(canon, ec)) local = canon;
        }
      }
    }
    // When no local file qualifies, the attachment is still kept, with its path as the library
    // wrote it.
    if (local) a.source = SourceLocal{*local};
    else a.source = SourceMissingLinked{*path};
  } else if (*mode == "linked_url") {
    a.link_mode = ZoteroLinkMode::LinkedUrl;
    if (!a.url) return std::nullopt;
    a.source = SourceWebUrl{*a.url};
  } else {
    return std::nullopt;
  }
  a.content_type = member_trimmed(d, "contentType");
  a.title = member_trimmed(d, "title");
  return a;
}

// Sorts children into notes and attachments; other types are passed over. Annotations are put in
// place later by the callers, which search parent.attachments and so must run this first.
void attach_children(ZoteroItem& parent, std::vector<RawItem> children, const std::optional<fs::path>& base) {
  for (auto& c : children) {
    const std::string type = c.item_type();
    if (type == "note") {
      auto note = member_text(c.data, "note");
      // Trimming is just for the blank test; the note is stored with its text unchanged.
      if (note && !uni::trim(*note).empty()) parent.notes.push_back(*note);
    } else if (type == "attachment") {
      if (auto a = to_attachment(c, base)) parent.attachments.push_back(std::move(*a));
    }
  }
}

std::optional<ZoteroItem> standalone_item(RawItem raw, const std::string& library, const std::optional<fs::path>& base) {
  // Has to run before to_zotero_item, which takes `raw` apart. The result holds exactly one
  // attachment, with the item's own key, and both whole-library and single-item reads build on
  // that when they place annotations.
  auto a = to_attachment(raw, base);
  if (!a) return std::nullopt;
  ZoteroItem item = to_zotero_item(std::move(raw), library);
  item.attachments.push_back(std::move(*a));
  return item;
}

ZoteroAnnotation to_zotero_annotation(RawItem raw) {
  const Json& d = raw.data;
  ZoteroAnnotation a;
  a.key = std::move(raw.key);
  a.kind = annotations::kind_from_text(member_text(d, "annotationType").value_or(""));
  a.text = member_text(d, "annotationText");
  a.comment = member_text(d, "annotationComment");
  a.color = member_text(d, "annotationColor");
  a.page_label = member_text(d, "annotationPageLabel");
  // A missing sort index becomes the empty text, while the optional members around it stay absent.
  a.sort_index = member_text(d, "annotationSortIndex").value_or("");
  a.position = member_text(d, "annotationPosition");
  a.date_added = member_text(d, "dateAdded");
  return a;
}

Result<std::vector<RawItem>> fetch_children(std::string_view user_id, const std::string& api_key,
                                            std::string_view item_key) {
  // The key enters the path as it stands, so a bad one ends here with an error before anything is
  // sent. The requests that follow take their cancel test from the thread's CancelScope.
  if (!valid_object_key(item_key)) return std::unexpected(Error::msg(fmt::format("invalid item key '{}'", item_key)));
  std::vector<RawItem> out;
  const std::string key(item_key);
  auto st = page_through(fmt::format("{}/items/{}/children?format=json", users_path(user_id), key), api_key,
                         fmt::format("GET /items/{}/children failed", key), [&](const std::string& text) -> Result<std::size_t> {
                           // An error on a later page discards the pages before it too, because
                           // `out` is returned just after the last one has been read.
                           auto page = parse_items(text, "children");
                           if (!page) return std::unexpected(std::move(page.error()));
                           const std::size_t n = page->size();
                           for (auto& r : *page) out.push_back(std::move(r));
                           return n;
                         });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<std::vector<ZoteroCollection>> parse_collections(std::string_view text) {
  auto fail = [](Error e) { return std::unexpected(Error::context("parse /collections", std::move(e))); };
  // Unlike an item's envelope, this one may lack `key` or `data`. Missing data is replaced by an
  // empty object below, which leads to an empty name and no parent.
  static const Schema kCollection = {{"key", Kind::Text}, {"data", Kind::Record, &kCollectionData}};
  auto doc = json::parse_value(text);
  if (!doc) return fail(doc.error().to_error());
  if (!doc->is_array()) return fail(Error::json("expected a sequence, found " + json::describe(*doc)));
  std::vector<ZoteroCollection> out;
  for (const auto& el : *doc) {
    auto rec = read_record(Json(el), kCollection, "collection");
    if (!rec) return fail(std::move(rec.error()));
    const Json data = rec->value("data", Json::object());
    ZoteroCollection c;
    c.key = member_text(*rec, "key").value_or("");
    c.name = member_text(data, "name").value_or("");
    // false marks a collection at the top level; a string names its parent.
    c.parent_key = member_text(data, "parentCollection");
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<ZoteroCollection>> fetch_collections(std::string_view user_id, const std::string& api_key) {
  std::vector<ZoteroCollection> out;
  auto st = page_through(users_path(user_id) + "/collections?format=json", api_key, "GET /collections failed",
                         [&](const std::string& text) -> Result<std::size_t> {
                           // On failure this macro returns from the lambda, not from
                           // fetch_collections; page_through then hands the error on.
                           PL_ASSIGN_OR_RETURN(auto page, parse_collections(text));
                           const std::size_t n = page.size();
                           for (auto& c : page) out.push_back(std::move(c));
                           return n;
                         });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<ZoteroLibrary> fetch_all(std::string_view user_id, const std::string& api_key,
                                const std::function<bool()>& cancelled) {
  // Set up before the first request, since page_through and fetch_children have no cancel
  // parameter and find the test through the thread. It lasts until the function returns.
  CancelScope scope(cancelled);
  const std::string user(uni::trim(user_id));
  // The empty id is tested apart from the digits test, which would refuse it as well but with a
  // less fitting message.
  if (user.empty()) return std::unexpected(Error::msg("user id is empty"));
  if (uni::trim(api_key).empty()) return std::unexpected(Error::msg("API key is empty"));
  // The id names the library in every path.
  if (!valid_user_id(user)) return std::unexpected(Error::msg("user id must be digits only"));
  const std::string library = "users/" + user;
  const auto base = linked_base_dir();

  ZoteroLibrary lib;
  auto st = page_through(users_path(user) + "/items/top?format=json", api_key, "GET /items/top failed",
                         [&](const std::string& text) -> Result<std::size_t> {
                           auto page = parse_items(text, "/items/top page");
                           if (!page) return std::unexpected(std::move(page.error()));
                           const std::size_t n = page->size();
                           for (auto& r : *page) {
                             const std::string type = r.item_type();
                             // Annotations are fetched in one query of their own further down, and
                             // notes without a parent are left out. Both still count in the page
                             // size returned below.
                             if (type == "annotation" || type == "note") continue;
                             // The key goes into the path of the children request later. Skipping
                             // the item here keeps one bad key from failing the whole read there.
                             if (!valid_object_key(r.key)) {
                               log::warn(kReadsTarget, "zotero: item with an unusable key skipped", {{"key", r.key}});
                               continue;
                             }
                             if (type == "attachment") {
                               // An attachment whose link mode cannot be used yields nothing and
                               // is left out of the library.
                               if (auto it = standalone_item(std::move(r), library, base)) lib.items.push_back(std::move(*it));
                             } else {
                               lib.items.push_back(to_zotero_item(std::move(r), library));
                             }
                           }
                           return n;
                         });
  if (!st) return std::unexpected(std::move(st.error()));

  // Maps an attachment's key to the index in lib.items of the item that owns it. lib.items must
  // not grow, shrink or be reordered from here on, or the annotations would land on the wrong
  // items.
  std::map<std::string, std::size_t> by_attachment;
  for (std::size_t i = 0; i < lib.items.size(); ++i) {
    auto& item = lib.items[i];
    // An attachment without a parent owns itself. No children are requested for it, because its
    // annotations arrive with the query for the whole library.
    if (item.item_type == "attachment") {
      by_attachment[item.key] = i;
      continue;
    }
    auto children = fetch_children(user, api_key, item.key);
    if (!children) return std::unexpected(std::move(children.error()));
    for (const auto& c : *children) {
      // Recorded before attach_children consumes the list, and also for attachments that
      // to_attachment will refuse. Their annotations can then still reach the item.
      if (c.item_type() == "attachment") by_attachment[c.key] = i;
    }
    attach_children(item, std::move(*children), base);
  }

  // Annotations are collected by parent key over all pages first. This takes one paged query for
  // the library instead of a request for each attachment.
  std::map<std::string, std::vector<ZoteroAnnotation>> by_parent;
  st = page_through(users_path(user) + "/items?itemType=annotation&format=json", api_key,
                    "GET /items?itemType=annotation failed", [&](const std::string& text) -> Result<std::size_t> {
                      auto page = parse_items(text, "annotations");
                      if (!page) return std::unexpected(std::move(page.error()));
                      const std::size_t n = page->size();
                      for (auto& r : *page) {
                        auto parent = r.parent_item();
                        // Without a parent there is no attachment to hang the annotation on, so it
                        // is dropped.
                        if (!parent) continue;
                        by_parent[*parent].push_back(to_zotero_annotation(std::move(r)));
                      }
                      return n;
                    });
  if (!st) return std::unexpected(std::move(st.error()));
  for (auto& [parent, list] : by_parent) {
    auto at = by_attachment.find(parent);
    // The parent is not among the attachments read above, so its annotations are left out.
    if (at == by_attachment.end()) continue;
    auto& item = lib.items[at->second];
    bool placed = false;
    for (auto& a : item.attachments) {
      if (a.key == parent) {
        a.annotations = std::move(list);
        placed = true;
        break;
      }
    }
    // The owning item is known but the attachment itself was not kept, so the annotations go to
    // the item instead of being lost.
    if (!placed) {
      for (auto& a : list) item.annotations.push_back(std::move(a));
    }
  }

  auto cols = fetch_collections(user, api_key);
  if (!cols) return std::unexpected(std::move(cols.error()));
  lib.collections = std::move(*cols);
  for (auto& c : lib.collections) {
    if (!valid_object_key(c.key)) {
      log::warn(kReadsTarget, "zotero: collection with an unusable key skipped", {{"collection", c.key}});
      // The collection stays in the result; just the query for its members is left out, so its
      // item list is empty.
      continue;
    }
    // Pages by hand instead of through page_through because a bad status is treated differently
    // here. It is logged, the members read so far are kept and the next collection follows. A
    // request without an answer or a page that does not parse still fails the whole read.
    std::uint64_t offset = 0;
    while (true) {
      const std::string url = fmt::format("{}{}/collections/{}/items/top?format=json&limit={}&start={}", api_base(),
                                          users_path(user), c.key, kPageSize, offset);
      SendOptions o;
      o.url = url;
      o.api_key = api_key;
      o.timeout = kReadTimeout;
      // Needed explicitly, as this request bypasses get_text, which would have looked it up.
      o.cancelled = current_cancel();
      auto res = send_request(o);
      if (!res) return std::unexpected(std::move(res.error()));
      if (!res->ok()) {
        log::warn(kReadsTarget, "zotero: collection items query failed",
                  {{"collection", c.key}, {"status", std::to_string(res->status)}});
        break;
      }
      const std::uint64_t total = parse_total_results(res->headers).value_or(0);
      auto text = res->text();
      if (!text) return std::unexpected(std::move(text.error()));
      auto page = parse_items(*text, "collection items");
      if (!page) return std::unexpected(std::move(page.error()));
      // Keys are taken unfiltered, so a collection may name items that were skipped above, such as
      // notes, and that have no entry in lib.items.
      for (const auto& r : *page) c.items.push_back(r.key);
      offset += page->size();
      if (page->empty() || offset >= total) break;
    }
  }
  return lib;
}


namespace {

// User ids and keys come from files that travel with a library: only the forms
// Zotero gives them may enter a path, and nothing is sent for any other.
Status check_ids(std::string_view user_id, std::string_view item_key) {
  // Tests the trimmed id, matching what users_path puts into the path. An empty item key passes:
  // calls about the whole library have none and hand in "".
  if (!valid_user_id(uni::trim(user_id))) return std::unexpected(Error::msg("user id must be digits only"));
  if (!item_key.empty() && !valid_object_key(item_key)) {
    return std::unexpected(Error::msg(fmt::format("invalid item key '{}'", item_key)));
  }
  return {};
}

// Returns the answer with its status, unlike get_text, because callers give 304 and 404 meanings
// of their own. The cancel test comes from the parameter alone; a CancelScope on the thread is not
// consulted.
Result<net::Response> get(const std::string& url, const std::string& api_key, const std::function<bool()>& cancelled,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  SendOptions o;
  o.url = url;
  o.api_key = api_key;
  o.timeout = kReadTimeout;
  o.cancelled = cancelled;
  o.headers = std::move(headers);
  return send_request(o);
}

std::vector<ZoteroAnnotation> annotations_among(std::vector<RawItem> children) {
  std::vector<ZoteroAnnotation> out;
  for (auto& c : children) {
    if (c.item_type() == "annotation") out.push_back(to_zotero_annotation(std::move(c)));
  }
  return out;
}

Result<std::vector<std::string>> text_list(const Json& v, const char* name) {
  std::vector<std::string> out;
  auto it = v.find(name);
  // A missing list is an empty one, while a list of the wrong type, or with one element that is
  // not a string, is an error.
  if (it == v.end()) return out;
  if (!it->is_array()) return std::unexpected(Error::json(fmt::format("invalid type for `{}`: {}", name, json::describe(*it))));
  for (const auto& e : *it) {
    if (!e.is_string()) return std::unexpected(Error::json(fmt::format("invalid type in `{}`: {}", name, json::describe(e))));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::optional<ZoteroItem>> fetch_item_full(std::string_view user_id, const std::string& api_key,
                                                  std::string_view item_key, const std::optional<fs::path>& base,
                                                  const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, item_key));
  const std::string user(uni::trim(user_id));
  const std::string library = "users/" + user;
  std::string current(item_key);
  RawItem record;
  // An attachment is read as part of its parent; a cycle of parents ends after a few hops.
  for (int hop = 0;; ++hop) {
    auto res = get(fmt::format("{}{}/items/{}?format=json", api_base(), users_path(user), current), api_key, cancelled);
    if (!res) return std::unexpected(std::move(res.error()));
    // Applies to each hop, so a parent that no longer exists gives nothing as well, even when the
    // attachment asked for was found.
    if (res->status == 404) return std::optional<ZoteroItem>{};
    if (!res->ok()) return std::unexpected(Error::msg(fmt::format("GET /items/{} failed: HTTP {}", current, res->status)));
    auto text = res->text();
    if (!text) return std::unexpected(std::move(text.error()));
    if (uni::trim(*text).empty()) return std::optional<ZoteroItem>{};
    // The answer is a single object, and the brackets make it a list of one so that parse_items
    // can read it: {"key": ...} becomes [{"key": ...}].
    auto page = parse_items("[" + std::string(*text) + "]", "item");
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return std::optional<ZoteroItem>{};
    record = std::move(page->front());
    auto parent = record.parent_item();
    // Climbs on hops 0 to 3, so at most five items are read. If A and B name each other as
    // parents, the reads go A, B, A, B, A; the fifth is then treated as an attachment standing
    // alone. An item that is its own parent stops at once.
    if (record.item_type() == "attachment" && parent && *parent != current && hop < 4) {
      // This key comes from the server's answer and has not passed check_ids, so it is tested
      // before it enters the next path.
      if (!valid_object_key(*parent)) return std::unexpected(Error::msg(fmt::format("invalid item key '{}'", *parent)));
      current = *parent;
      continue;
    }
    break;
  }
  if (record.item_type() != "attachment") {
    ZoteroItem item = to_zotero_item(std::move(record), library);
    auto children = fetch_children(user, api_key, current);
    if (!children) return std::unexpected(std::move(children.error()));
    // Collected before attach_children takes the children away. Unusable keys are left out because
    // fetch_children would refuse them and so fail the whole item.
    std::vector<std::string> attachment_keys;
    for (const auto& c : *children) {
      if (c.item_type() == "attachment" && valid_object_key(c.key)) attachment_keys.push_back(c.key);
    }
    attach_children(item, std::move(*children), base);
    for (const auto& k : attachment_keys) {
      // A request for each attachment, where fetch_all makes one query for the library: here just
      // a single item's annotations are wanted.
      auto sub = fetch_children(user, api_key, k);
      if (!sub) return std::unexpected(std::move(sub.error()));
      auto list = annotations_among(std::move(*sub));
      if (list.empty()) continue;
      bool placed = false;
      for (auto& a : item.attachments) {
        if (a.key == k) {
          a.annotations = std::move(list);
          placed = true;
          break;
        }
      }
      // to_attachment may have refused this attachment; its annotations then go to the item, as in
      // fetch_all.
      if (!placed) {
        for (auto& a : list) item.annotations.push_back(std::move(a));
      }
    }
    return std::optional<ZoteroItem>(std::move(item));
  }
  auto item = standalone_item(std::move(record), library, base);
  // An attachment with no usable link mode looks to the caller just like an item that does not
  // exist.
  if (!item) return std::optional<ZoteroItem>{};
  // Uses `current`, since `record` has been moved from; it holds the key of the last item read.
  auto sub = fetch_children(user, api_key, current);
  if (!sub) return std::unexpected(std::move(sub.error()));
  // front() always exists here, because standalone_item returns an item just when it has added its
  // attachment.
  item->attachments.front().annotations = annotations_among(std::move(*sub));
  return item;
}

Result<std::uint64_t> library_version(std::string_view user_id, const std::string& api_key,
                                      const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, ""));
  // The body is never looked at: one item is asked for to keep the answer small, and the version
  // is in the header.
  auto res = get(fmt::format("{}{}/items?limit=1&format=versions", api_base(), users_path(user_id)), api_key, cancelled);
  if (!res) return std::unexpected(std::move(res.error()));
  if (!res->ok()) return std::unexpected(Error::msg(fmt::format("GET /items (version) failed: HTTP {}", res->status)));
  auto v = parse_last_modified_version(res->headers);
  // A missing or malformed header is an error, so that it cannot pass for version 0.
  if (!v) return std::unexpected(Error::msg("Zotero response carried no Last-Modified-Version"));
  return *v;
}

Result<std::optional<std::vector<ChangedItem>>> changed_since(std::string_view user_id, const std::string& api_key,
                                                              std::uint64_t since,
                                                              const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, ""));
  std::vector<ChangedItem> out;
  std::uint64_t offset = 0;
  while (true) {
    auto res = get(fmt::format("{}{}/items?since={}&includeTrashed=1&format=json&limit={}&start={}", api_base(),
                               users_path(user_id), since, kPageSize, offset),
                   api_key, cancelled, {{"If-Modified-Since-Version", std::to_string(since)}});
    if (!res) return std::unexpected(std::move(res.error()));
    // On the first page this means that nothing changed. On a later page it ends the paging and
    // keeps what has been gathered so far.
    if (res->status == 304) break;
    if (!res->ok()) return std::unexpected(Error::msg(fmt::format("GET /items?since={} failed: HTTP {}", since, res->status)));
    const std::uint64_t total = parse_total_results(res->headers).value_or(0);
    auto text = res->text();
    if (!text) return std::unexpected(std::move(text.error()));
    auto page = parse_items(*text, "changed items");
    if (!page) return std::unexpected(std::move(page.error()));
    for (const auto& r : *page) out.push_back({r.key, r.item_type(), r.parent_item()});
    // Advances by what came, as page_through does; a missing total reads as 0 and ends the loop
    // after this page.
    offset += page->size();
    if (page->empty() || offset >= total) break;
  }
  // A successful read without items is reported like a 304, so callers never receive an empty
  // list.
  if (out.empty()) return std::optional<std::vector<ChangedItem>>{};
  return std::optional<std::vector<ChangedItem>>(std::move(out));
}

Result<DeletedSince> parse_deleted(std::string_view text) {
  auto fail = [](Error e) { return std::unexpected(Error::context("parse /deleted", std::move(e))); };
  // Like every record of the API, the answer is also read in its positional form
  // ([items, collections]).
  static const Schema kDeleted = {{"items", Kind::TextList}, {"collections", Kind::TextList}};
  auto doc = json::parse_value(text);
  if (!doc) return fail(doc.error().to_error());
  auto rec = read_record(std::move(*doc), kDeleted, "deleted");
  if (!rec) return fail(std::move(rec.error()));
  DeletedSince d;
  auto items = text_list(*rec, "items");
  if (!items) return fail(std::move(items.error()));
  auto cols = text_list(*rec, "collections");
  if (!cols) return fail(std::move(cols.error()));
  d.items = std::move(*items);
  d.collections = std::move(*cols);
  return d;
}

Result<DeletedSince> deleted_since(std::string_view user_id, const std::string& api_key, std::uint64_t since,
                                   const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, ""));
  auto res = get(fmt::format("{}{}/deleted?since={}", api_base(), users_path(user_id), since), api_key, cancelled);
  if (!res) return std::unexpected(std::move(res.error()));
  if (!res->ok()) return std::unexpected(Error::msg(fmt::format("GET /deleted failed: HTTP {}", res->status)));
  auto text = res->text();
  if (!text) return std::unexpected(std::move(text.error()));
  // A single request: this answer is read whole, without paging.
  return parse_deleted(*text);
}

Result<bool> collections_changed_since(std::string_view user_id, const std::string& api_key, std::uint64_t since,
                                       const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, ""));
  auto res = get(fmt::format("{}{}/collections?since={}&format=keys", api_base(), users_path(user_id), since), api_key,
                 cancelled);
  if (!res) return std::unexpected(std::move(res.error()));
  if (!res->ok()) return std::unexpected(Error::msg(fmt::format("GET /collections?since failed: HTTP {}", res->status)));
  auto text = res->text();
  if (!text) return std::unexpected(std::move(text.error()));
  return !uni::trim(*text).empty();
}

Result<std::optional<std::string>> item_parent(std::string_view user_id, const std::string& api_key,
                                               std::string_view item_key, const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, item_key));
  auto res = get(fmt::format("{}{}/items/{}?format=json", api_base(), users_path(user_id), item_key), api_key, cancelled);
  if (!res) return std::unexpected(std::move(res.error()));
  if (res->status == 404) return std::optional<std::string>(std::string(item_key));
  if (!res->ok()) return std::unexpected(Error::msg(fmt::format("GET /items/{} failed: HTTP {}", item_key, res->status)));
  auto text = res->text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto page = parse_items("[" + std::string(*text) + "]", "item");
  if (!page) return std::unexpected(std::move(page.error()));
  // An item without a parent yields its own key, as a 404 does, so each successful call returns a
  // key.
  if (page->empty() || !page->front().parent_item()) return std::optional<std::string>(std::string(item_key));
  return std::optional<std::string>(*page->front().parent_item());
}

Result<net::Response> patch_item(std::string_view user_id, const std::string& api_key, std::string_view item_key,
                                 std::uint64_t version, const std::string& body, const std::function<bool()>& cancelled) {
  PL_TRY(check_ids(user_id, item_key));
  SendOptions o;
  o.method = "PATCH";
  o.url = fmt::format("{}{}/items/{}", api_base(), users_path(user_id), net::encode_path_segment(std::string(item_key)));
  o.api_key = api_key;
  // Makes the write conditional: if the item has changed on the server since `version`, the API
  // refuses it with 412. That answer comes back as a normal response, so the caller has to look at
  // its status.
  o.headers = {{"If-Unmodified-Since-Version", std::to_string(version)}, {"Content-Type", "application/json"}};
  o.body = body;
  o.timeout = kReadTimeout;
  o.cancelled = cancelled;
  return send_request(o);
}

}  // namespace paperloom_core::fetch::zotero::web
