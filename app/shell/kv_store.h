// The shell's key-value store: each named store is one JSON object file in the
// application's data folder. Store names are plain file names; anything that could
// leave the folder is refused.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/shell/host.h"

namespace paperloom_lib::shell {

class FileKeyValueStore final : public KeyValueStore {
 public:
  explicit FileKeyValueStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::optional<Json>> get(std::string_view store, std::string_view key) override;
  Status set(std::string_view store, std::string_view key, const Json& value) override;
  Status remove(std::string_view store, std::string_view key) override;

 private:
  Result<Json*> load(std::string_view store);
  Status save(std::string_view store, const Json& content);

  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, Json, std::less<>> cache_;
};

// A store name is a single path component of printable characters, not "." or "..".
bool is_valid_store_name(std::string_view name);

}  // namespace paperloom_lib::shell
