// A fake Zotero web API on a FakeHttpServer: a user library of top-level items,
// their children, annotations, collections and stored files, served in pages
// ("limit", "start", "Total-Results") to the one key it accepts. Answers queued
// for a path (429, 503, 403...) go out before the library's own.
//
// It keeps versions as the API does: every write (an edit made "in Zotero"
// through the helpers below, or a PATCH) raises the library version and gives
// the object that version, so "since" reads, "/deleted" and the
// "If-Unmodified-Since-Version" precondition (412 when stale) behave like the
// real service.
#pragma once

#include <cstdint>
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
  // A collection at the top, or inside the collection `parent_key` names.
  void add_collection(const std::string& key, const std::string& name, std::vector<std::string> member_keys,
                      const std::string& parent_key = {});
  void set_file(const std::string& attachment_key, std::string bytes);
  // Answers for this exact path that go out, in order, before the library's.
  void queue(const std::string& path, Response response);
  // The same for one method only ("PATCH", "GET").
  void queue(const std::string& method, const std::string& path, Response response);

  // Edits as a user would make them in Zotero; each raises the library version.
  void edit(const std::string& key, const std::string& field, Json value);
  void trash(const std::string& key);
  void remove(const std::string& key);
  void remove_collection(const std::string& key);
  std::uint64_t library_version() const;
  // The data object of any item (top-level, child or annotation); null when none.
  Json data_of(const std::string& key) const;
  // The PATCH bodies received, in order, with the item keys they were sent for.
  std::vector<std::pair<std::string, Json>> patches() const;

  // "/users/<id>" followed by the rest.
  std::string path(const std::string& rest) const { return "/users/" + user_id_ + rest; }

 private:
  Response answer(const FakeHttpServer::Request& req);
  Response page(const std::vector<Json>& all, const FakeHttpServer::Request& req) const;
  Response patch(const std::string& key, const FakeHttpServer::Request& req);
  Json* find(const std::string& key);
  const Json* find(const std::string& key) const;
  void stamp(Json& object);
  std::vector<Json> every_item() const;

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
  std::uint64_t version_ = 7;
  std::map<std::string, std::uint64_t> deleted_items_, deleted_collections_;
  std::vector<std::pair<std::string, Json>> patches_;
  FakeHttpServer server_;
};

}  // namespace paperloom_testing
