/*
 * Keeps each named store as one JSON object, read from disk on first use and served from memory
 * afterwards. The three public operations take the mutex and go through load, which checks the
 * name and hands back a pointer into the cache; a change is then passed to save, which writes the
 * whole object out again. load and save do no locking themselves, so they must be called with mu_
 * held, and mu_ is not recursive.
 */
#include "app/shell/kv_store.h"

#include <fstream>
#include <iterator>

#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/json/bounded.h"

namespace paperloom_lib::shell {

using paperloom_core::Error;

bool is_valid_store_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // Read as unsigned: where char is signed, UTF-8 bytes above 0x7f would be negative, compare
  // below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<Json*> FileKeyValueStore::load(std::string_view store) {
  if (!is_valid_store_name(store)) return std::unexpected(Error::invalid("invalid store name: " + std::string(store)));
  auto it = cache_.find(store);
  if (it != cache_.end()) return &it->second;
  Json content = Json::object();
  // A file that cannot be read leaves the empty object in place, so the first use of a new store
  // is not an error.
  if (auto text = paperloom_core::files::read_all(dir_ / std::string(store))) {
    auto parsed = paperloom_core::json::parse_outside_or_discarded<Json>(*text);
    if (!parsed.is_discarded() && parsed.is_object()) {
      content = std::move(parsed);
    } else {
      paperloom_core::log::warn("paperloom_lib::shell::store", "store file does not parse; starting empty",
                                {{"store", std::string(store)}});
    }
  }
  // Map nodes stay where they are when others are inserted, so the returned pointer survives the
  // loading of further stores.
  auto [pos, _] = cache_.emplace(std::string(store), std::move(content));
  return &pos->second;
}

Status FileKeyValueStore::save(std::string_view store, const Json& content) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  auto r = paperloom_core::pipeline::atomic::write_atomic_sync(dir_ / std::string(store), content.dump(2));
  if (!r) return std::unexpected(Error::io(r.error()));
  return {};
}

Result<std::optional<Json>> FileKeyValueStore::get(std::string_view store, std::string_view key) {
  std::lock_guard lock(mu_);
  auto content = load(store);
  if (!content) return std::unexpected(content.error());
  auto it = (*content)->find(std::string(key));
  // An absent key is a success with an empty optional, which differs from a key that holds JSON
  // null.
  if (it == (*content)->end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

Status FileKeyValueStore::set(std::string_view store, std::string_view key, const Json& value) {
  std::lock_guard lock(mu_);
  auto content = load(store);
  if (!content) return std::unexpected(content.error());
  (**content)[std::string(key)] = value;
  return save(store, **content);
}

Status FileKeyValueStore::remove(std::string_view store, std::string_view key) {
  std::lock_guard lock(mu_);
  auto content = load(store);
  if (!content) return std::unexpected(content.error());
  // Removing an absent key succeeds without touching the file.
  if ((*content)->erase(std::string(key)) == 0) return {};
  return save(store, **content);
}

}  // namespace paperloom_lib::shell
