// A fake Zotero web API on a FakeHttpServer: a user library of top-level items,
// their children, annotations, collections and stored files, served in pages
// ("limit", "start", "Total-Results") to the one key it accepts. Answers queued
// for a path (429, 503, 403...) go out before the library's own.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/read.h"
#include "testing/fake_http.h"

namespace paperloom_testing {

class FakeZoteroWeb {
 public:
  using Json = paperloom_core::json::Json;
  using Response = FakeHttpServer::Response;

  FakeZoteroWeb(std::string user_id, std::string api_key);

  FakeHttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  // {"key", "version", "data": {"key", "itemType", ...fields}}
  static Json object(const std::string& key, const std::string& item_type, Json fields = Json::object());

  void add_top(Json item);
  void add_child(const std::string& parent_key, Json child);
  // An annotation object; its data names its attachment in "parentItem".
  void add_annotation(Json annotation);
  void add_collection(const std::string& key, const std::string& name, std::vector<std::string> member_keys);
  void set_file(const std::string& attachment_key, std::string bytes);
  // Answers for this exact path that go out, in order, before the library's.
  void queue(const std::string& path, Response response);

  // "/users/<id>" followed by the rest.
  std::string path(const std::string& rest) const { return "/users/" + user_id_ + rest; }

 private:
  Response answer(const FakeHttpServer::Request& req);
  Response page(const std::vector<Json>& all, const FakeHttpServer::Request& req) const;

  std::string user_id_;
  std::string api_key_;
  mutable std::mutex mu_;
  std::vector<Json> top_;
  std::map<std::string, std::vector<Json>> children_;
  std::vector<Json> annotations_;
  std::vector<Json> collections_;
  std::map<std::string, std::vector<std::string>> members_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Response>> queued_;
  FakeHttpServer server_;
};

}  // namespace paperloom_testing
