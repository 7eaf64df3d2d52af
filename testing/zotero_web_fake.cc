/*
 * Plays the Zotero web API for one user from lists held in memory. Tests fill and change those
 * lists through the public methods, while the HTTP server passes its GET and PATCH requests to
 * answer, which picks a reply by path; both sides take the same mutex. One library-wide counter,
 * version_, rises with each change to an item or collection, and that number drives the since
 * filters, the 304 and 412 replies and the Last-Modified-Version header. The helpers find, stamp,
 * every_item, patch and page take no lock themselves and count on the caller to hold it.
 */
#include "testing/zotero_web_fake.h"

#include <algorithm>

namespace paperloom_testing {

FakeZoteroWeb::FakeZoteroWeb(std::string user_id, std::string api_key)
    : user_id_(std::move(user_id)), api_key_(std::move(api_key)) {
  // The handlers capture `this`, so the object must stay at its address for as long as the server
  // can call them.
  server_.on("GET", "/users/*", [this](const FakeHttpServer::Request& req) { return answer(req); });
  server_.on("PATCH", "/users/*", [this](const FakeHttpServer::Request& req) { return answer(req); });
}

// Builds the envelope around an item's data. The given fields are copied last, so they can replace
// the key, version or type inside "data" but not the outer ones. Version 7 is a placeholder:
// adding the object to the library stamps a new number over it.
FakeZoteroWeb::Json FakeZoteroWeb::object(const std::string& key, const std::string& item_type, Json fields) {
  Json data = Json::object();
  data["key"] = key;
  data["version"] = 7;
  data["itemType"] = item_type;
  for (auto it = fields.begin(); it != fields.end(); ++it) data[it.key()] = it.value();
  return Json{{"key", key}, {"version", 7}, {"library", {{"type", "user"}}}, {"data", data}};
}

void FakeZoteroWeb::add_top(Json item) {
  std::lock_guard lock(mu_);
  stamp(item);
  top_.push_back(std::move(item));
}

// The parent key is written over any the child had. Nothing checks that such a parent exists.
void FakeZoteroWeb::add_child(const std::string& parent_key, Json child) {
  std::lock_guard lock(mu_);
  child["data"]["parentItem"] = parent_key;
  stamp(child);
  children_[parent_key].push_back(std::move(child));
}

// An annotation with a parent is stored twice, in that parent's children and in the flat list. The
// stamp comes first so that both copies carry the same version, and every_item skips the child
// copy.
void FakeZoteroWeb::add_annotation(Json annotation) {
  std::lock_guard lock(mu_);
  stamp(annotation);
  const std::string parent = annotation["data"].value("parentItem", "");
  if (!parent.empty()) children_[parent].push_back(annotation);
  annotations_.push_back(std::move(annotation));
}

void FakeZoteroWeb::add_collection(const std::string& key, const std::string& name, std::vector<std::string> member_keys,
                                   const std::string& parent_key) {
  std::lock_guard lock(mu_);
  // The API gives false, not null or an empty text, for a collection without a parent.
  const Json parent = parent_key.empty() ? Json(false) : Json(parent_key);
  collections_.push_back(
      Json{{"key", key}, {"version", ++version_}, {"data", {{"key", key}, {"name", name}, {"parentCollection", parent}}}});
  members_[key] = std::move(member_keys);
}

// Attaching bytes does not move the library version.
void FakeZoteroWeb::set_file(const std::string& attachment_key, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[attachment_key] = std::move(bytes);
}

// Queues a reply for the path under any method. Each queued reply is used once, in order, and goes
// out before the version and key checks, so a test can stage an error for a request that would
// otherwise succeed.
void FakeZoteroWeb::queue(const std::string& p, Response response) {
  std::lock_guard lock(mu_);
  queued_[p].push_back(std::move(response));
}

// As above for one method only. answer tries this "METHOD path" entry before the bare path.
void FakeZoteroWeb::queue(const std::string& method, const std::string& p, Response response) {
  std::lock_guard lock(mu_);
  queued_[method + " " + p].push_back(std::move(response));
}

// Searches top-level items, then children, then annotations, and returns the first match or null.
// The pointer goes into the list itself, so it holds only until that list changes.
Json* FakeZoteroWeb::find(const std::string& key) {
  for (auto& t : top_) {
    if (t["key"] == key) return &t;
  }
  for (auto& [parent, list] : children_) {
    for (auto& c : list) {
      if (c["key"] == key) return &c;
    }
  }
  for (auto& a : annotations_) {
    if (a["key"] == key) return &a;
  }
  return nullptr;
}

const Json* FakeZoteroWeb::find(const std::string& key) const { return const_cast<FakeZoteroWeb*>(this)->find(key); }

// Both version fields must agree, as the conflict check reads the outer one and clients may read
// the one in "data". With the counter at 5, the object gets 6.
void FakeZoteroWeb::stamp(Json& object) {
  ++version_;
  object["version"] = version_;
  object["data"]["version"] = version_;
}

// The field is set before the stamp, so each successful edit shows up as a change. An unknown key
// is ignored and leaves the counter alone.
void FakeZoteroWeb::edit(const std::string& key, const std::string& field, Json value) {
  std::lock_guard lock(mu_);
  if (Json* o = find(key)) {
    o->at("data")[field] = std::move(value);
    stamp(*o);
  }
}

// No lock here, since edit takes it. A trashed item stays in the library with a new version and
// only drops out of /items/top.
void FakeZoteroWeb::trash(const std::string& key) { edit(key, "deleted", 1); }

// Takes the item out of all lists and remembers the version of its removal: with the counter at 9
// the key is recorded at 10, so /deleted names it for since=9 but not for since=10. A key that was
// never added is recorded too.
void FakeZoteroWeb::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  std::erase_if(top_, [&](const Json& t) { return t["key"] == key; });
  for (auto& [p, list] : children_) std::erase_if(list, [&](const Json& t) { return t["key"] == key; });
  std::erase_if(annotations_, [&](const Json& t) { return t["key"] == key; });
  deleted_items_[key] = ++version_;
}

// Drops the collection and its member list; the items that were in it stay as they are.
void FakeZoteroWeb::remove_collection(const std::string& key) {
  std::lock_guard lock(mu_);
  std::erase_if(collections_, [&](const Json& c) { return c["key"] == key; });
  members_.erase(key);
  deleted_collections_[key] = ++version_;
}

std::uint64_t FakeZoteroWeb::library_version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Returns a copy, so the test can look at it after the lock is gone. An unknown key gives JSON
// null.
FakeZoteroWeb::Json FakeZoteroWeb::data_of(const std::string& key) const {
  std::lock_guard lock(mu_);
  const Json* o = find(key);
  return o ? o->at("data") : Json(nullptr);
}

std::vector<std::pair<std::string, FakeZoteroWeb::Json>> FakeZoteroWeb::patches() const {
  std::lock_guard lock(mu_);
  return patches_;
}

std::vector<FakeZoteroWeb::Json> FakeZoteroWeb::every_item() const {
  std::vector<Json> all = top_;
  for (const auto& [p, list] : children_) {
    for (const auto& c : list) {
      if (c["data"].value("itemType", "") != "annotation") all.push_back(c);
    }
  }
  all.insert(all.end(), annotations_.begin(), annotations_.end());
  return all;
}

// Checks in a fixed order: unknown key 404, missing version header 428, stale version 412, bad
// body 400. An item at version 12 refuses a client that last saw 11 and accepts one that saw 12.
// The body is merged, so fields it does not name keep their values.
FakeHttpServer::Response FakeZoteroWeb::patch(const std::string& key, const FakeHttpServer::Request& req) {
  Json* o = find(key);
  if (!o) return FakeHttpServer::json(R"("Not found")", 404);
  const std::string since = req.header("if-unmodified-since-version");
  if (since.empty()) return FakeHttpServer::json(R"("If-Unmodified-Since-Version not provided")", 428);
  if (std::stoull(since) < o->at("version").get<std::uint64_t>()) {
    return FakeHttpServer::json(R"("Item has been modified since specified version")", 412);
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the object
  // test below also rejects.
  auto body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return FakeHttpServer::json(R"("Invalid JSON")", 400);
  // Recorded only after the checks, so patches() lists accepted changes and no refused ones.
  patches_.emplace_back(key, body);
  for (auto it = body.begin(); it != body.end(); ++it) o->at("data")[it.key()] = it.value();
  stamp(*o);
  Response r;
  r.status = 204;
  r.content_type = "text/plain";
  // The stamp has just raised the counter, so this is also the item's new version, ready for the
  // client's next PATCH.
  r.headers.push_back({"Last-Modified-Version", std::to_string(version_)});
  return r;
}

// Cuts one page out of `all`, 25 entries by default and at most 100. With 25 entries, start=20 and
// limit=10 give the last five, while Total-Results still says 25, so a client can tell when to
// stop. A start past the end gives an empty array.
FakeHttpServer::Response FakeZoteroWeb::page(const std::vector<Json>& all, const FakeHttpServer::Request& req) const {
  std::size_t start = 0, limit = 25;
  if (auto s = req.param("start"); !s.empty()) start = std::stoul(s);
  if (auto l = req.param("limit"); !l.empty()) limit = std::min<std::size_t>(std::stoul(l), 100);
  Json out = Json::array();
  for (std::size_t i = start; i < all.size() && i < start + limit; ++i) out.push_back(all[i]);
  Response r = FakeHttpServer::json(out.dump());
  r.headers.push_back({"Total-Results", std::to_string(all.size())});
  r.headers.push_back({"Last-Modified-Version", std::to_string(version_)});
  return r;
}

// The order of the branches matters: queued replies, then headers and user, then the paths, where
// a narrower case has to stand before the general one that would also match it.
FakeHttpServer::Response FakeZoteroWeb::answer(const FakeHttpServer::Request& req) {
  std::lock_guard lock(mu_);
  for (const std::string& k : {req.method + " " + req.path, req.path}) {
    if (auto q = queued_.find(k); q != queued_.end() && !q->second.empty()) {
      Response r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
  }
  if (req.header("zotero-api-version") != "3") return FakeHttpServer::json(R"("API version missing")", 400);
  if (req.header("authorization") != "Bearer " + api_key_) return FakeHttpServer::json(R"("Forbidden")", 403);
  const std::string prefix = "/users/" + user_id_;
  if (!req.path.starts_with(prefix + "/")) return FakeHttpServer::json(R"("Forbidden")", 403);
  // What remains keeps its leading slash: "/users/42/items/ABC" becomes "/items/ABC" for user 42.
  const std::string rest = req.path.substr(prefix.size());
  auto not_found = [] { return FakeHttpServer::json(R"("Not found")", 404); };
  auto since = [&]() -> std::optional<std::uint64_t> {
    auto s = req.param("since");
    if (s.empty()) return std::nullopt;
    return std::stoull(s);
  };
  auto versioned = [&](std::string body) {
    Response r = FakeHttpServer::json(std::move(body));
    r.headers.push_back({"Last-Modified-Version", std::to_string(version_)});
    return r;
  };
  if (req.method == "PATCH") {
    // Position 7 is just past "/items/". Another slash after it means a path below an item, which
    // cannot be patched.
    if (!rest.starts_with("/items/") || rest.find('/', 7) != std::string::npos) return not_found();
    return patch(rest.substr(7), req);
  }
  // One object mapping each key to its version, sent whole and not in pages.
  if (rest == "/items" && req.param("format") == "versions") {
    Json out = Json::object();
    for (const auto& o : every_item()) out[o["key"].get<std::string>()] = o["version"];
    return versioned(out.dump());
  }
  if (rest == "/items" && since()) {
    // A client that already holds the current version gets 304 and no body: with the library at
    // 12, a header of 12 is enough.
    if (auto h = req.header("if-modified-since-version"); !h.empty() && std::stoull(h) >= version_) {
      Response r;
      r.status = 304;
      r.headers.push_back({"Last-Modified-Version", std::to_string(version_)});
      return r;
    }
    std::vector<Json> changed;
    for (const auto& o : every_item()) {
      // Strictly greater, because a client that synced at version 12 already has the items stamped
      // 12.
      if (o["version"].get<std::uint64_t>() > *since()) changed.push_back(o);
    }
    return page(changed, req);
  }
  if (rest == "/items") return page(every_item(), req);
  if (rest == "/deleted") {
    // Without since, everything ever removed is listed.
    const std::uint64_t from = since().value_or(0);
    Json out = {{"collections", Json::array()}, {"searches", Json::array()}, {"items", Json::array()},
                {"tags", Json::array()}, {"settings", Json::array()}};
    for (const auto& [k, v] : deleted_items_) {
      if (v > from) out["items"].push_back(k);
    }
    for (const auto& [k, v] : deleted_collections_) {
      if (v > from) out["collections"].push_back(k);
    }
    return versioned(out.dump());
  }
  if (rest == "/collections" && req.param("format") == "keys") {
    std::string keys;
    for (const auto& c : collections_) {
      if (c["version"].get<std::uint64_t>() > since().value_or(0)) keys += c["key"].get<std::string>() + "\n";
    }
    // Built empty for the version header, then given its plain-text body: one key per line, each
    // ended by a newline.
    Response r = versioned("");
    r.body = keys;
    r.content_type = "text/plain";
    return r;
  }
  // "/items/top" has the same shape as an item path, so it is excluded here and handled next.
  if (rest.starts_with("/items/") && rest.find('/', 7) == std::string::npos && rest != "/items/top") {
    const Json* o = find(rest.substr(7));
    if (!o) return not_found();
    return versioned(o->dump());
  }
  if (rest == "/items/top") {
    std::vector<Json> live;
    for (const auto& t : top_) {
      if (!t["data"].contains("deleted")) live.push_back(t);
    }
    return page(live, req);
  }
  if (rest == "/items" && req.param("itemType") == "annotation") return page(annotations_, req);
  if (rest == "/collections") return page(collections_, req);
  if (rest.starts_with("/items/") && rest.ends_with("/children")) {
    // Removes "/items/" (7) in front and "/children" (9) behind: "/items/ABCD1234/children" has 24
    // characters, which leaves the 8 of the key. A key without children gives an empty page, not a
    // 404.
    const std::string key = rest.substr(7, rest.size() - 7 - 9);
    auto it = children_.find(key);
    return page(it == children_.end() ? std::vector<Json>{} : it->second, req);
  }
  if (rest.starts_with("/items/") && rest.ends_with("/file")) {
    auto it = files_.find(rest.substr(7, rest.size() - 7 - 5));
    if (it == files_.end()) return not_found();
    Response r;
    r.body = it->second;
    r.content_type = "application/pdf";
    return r;
  }
  if (rest.starts_with("/collections/") && rest.ends_with("/items/top")) {
    // 13 and 10 are the lengths of "/collections/" and "/items/top".
    auto it = members_.find(rest.substr(13, rest.size() - 13 - 10));
    if (it == members_.end()) return not_found();
    std::vector<Json> objs;
    // Results follow the order of the member keys, and a key that matches no top-level item is
    // left out.
    for (const auto& k : it->second) {
      for (const auto& t : top_) {
        if (t["key"] == k) objs.push_back(t);
      }
    }
    return page(objs, req);
  }
  return not_found();
}

}  // namespace paperloom_testing
