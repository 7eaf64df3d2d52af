// The OpenAlex works that the papers of one reprocess batch share: short work
// id ("W123") to the complete work. Safe for concurrent use; no bound, no
// eviction: it lives exactly as long as its batch.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace paperloom_core::pipeline {

class WorkCache {
 public:
  // A copy of the cached work; the lock is held only while copying.
  std::optional<nlohmann::ordered_json> get(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = works_.find(id);
    if (it == works_.end()) return std::nullopt;
    return it->second;
  }
  // Replaces an entry with the same id.
  void insert(std::string id, nlohmann::ordered_json work) {
    std::unique_lock lock(mutex_);
    works_.insert_or_assign(std::move(id), std::move(work));
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return works_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, nlohmann::ordered_json, std::less<>> works_;
};

}  // namespace paperloom_core::pipeline
