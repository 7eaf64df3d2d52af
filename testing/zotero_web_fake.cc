#include "testing/zotero_web_fake.h"

#include <algorithm>

namespace paperloom_testing {

FakeZoteroWeb::FakeZoteroWeb(std::string user_id, std::string api_key)
    : user_id_(std::move(user_id)), api_key_(std::move(api_key)) {
  server_.on("GET", "/users/*", [this](const FakeHttpServer::Request& req) { return answer(req); });
}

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
  top_.push_back(std::move(item));
}

void FakeZoteroWeb::add_child(const std::string& parent_key, Json child) {
  std::lock_guard lock(mu_);
  child["data"]["parentItem"] = parent_key;
  children_[parent_key].push_back(std::move(child));
}

void FakeZoteroWeb::add_annotation(Json annotation) {
  std::lock_guard lock(mu_);
  const std::string parent = annotation["data"].value("parentItem", "");
  if (!parent.empty()) children_[parent].push_back(annotation);
  annotations_.push_back(std::move(annotation));
}

void FakeZoteroWeb::add_collection(const std::string& key, const std::string& name, std::vector<std::string> member_keys) {
  std::lock_guard lock(mu_);
  collections_.push_back(
      Json{{"key", key}, {"version", 3}, {"data", {{"key", key}, {"name", name}, {"parentCollection", false}}}});
  members_[key] = std::move(member_keys);
}

void FakeZoteroWeb::set_file(const std::string& attachment_key, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[attachment_key] = std::move(bytes);
}

void FakeZoteroWeb::queue(const std::string& p, Response response) {
  std::lock_guard lock(mu_);
  queued_[p].push_back(std::move(response));
}

FakeHttpServer::Response FakeZoteroWeb::page(const std::vector<Json>& all, const FakeHttpServer::Request& req) const {
  std::size_t start = 0, limit = 25;
  if (auto s = req.param("start"); !s.empty()) start = std::stoul(s);
  if (auto l = req.param("limit"); !l.empty()) limit = std::min<std::size_t>(std::stoul(l), 100);
  Json out = Json::array();
  for (std::size_t i = start; i < all.size() && i < start + limit; ++i) out.push_back(all[i]);
  Response r = FakeHttpServer::json(out.dump());
  r.headers.push_back({"Total-Results", std::to_string(all.size())});
  r.headers.push_back({"Last-Modified-Version", "7"});
  return r;
}

FakeHttpServer::Response FakeZoteroWeb::answer(const FakeHttpServer::Request& req) {
  std::lock_guard lock(mu_);
  if (auto q = queued_.find(req.path); q != queued_.end() && !q->second.empty()) {
    Response r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (req.header("zotero-api-version") != "3") return FakeHttpServer::json(R"("API version missing")", 400);
  if (req.header("authorization") != "Bearer " + api_key_) return FakeHttpServer::json(R"("Forbidden")", 403);
  const std::string prefix = "/users/" + user_id_;
  if (!req.path.starts_with(prefix + "/")) return FakeHttpServer::json(R"("Forbidden")", 403);
  const std::string rest = req.path.substr(prefix.size());
  auto not_found = [] { return FakeHttpServer::json(R"("Not found")", 404); };
  if (rest == "/items/top") return page(top_, req);
  if (rest == "/items" && req.param("itemType") == "annotation") return page(annotations_, req);
  if (rest == "/collections") return page(collections_, req);
  if (rest.starts_with("/items/") && rest.ends_with("/children")) {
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
    auto it = members_.find(rest.substr(13, rest.size() - 13 - 10));
    if (it == members_.end()) return not_found();
    std::vector<Json> objs;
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
