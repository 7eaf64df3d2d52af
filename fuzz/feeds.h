// Shared by the feed targets: an answer read as the feeds read it (the typed
// reader's parse), and every member of an array of results handed to `one`.
#pragma once

#include "app/feeds/items.h"
#include "core/json/output.h"
#include "core/json/read.h"
#include "fuzz/fuzz.h"

namespace paperloom_fuzz {

template <class F>
void each_result(std::string_view text, std::initializer_list<const char*> path, F one) {
  auto answer = paperloom_core::json::parse_value(text);
  if (!answer) return;
  const paperloom_core::json::Json* at = &*answer;
  for (const char* key : path) {
    if (!at->is_object()) return;
    auto it = at->find(key);
    if (it == at->end()) return;
    at = &*it;
  }
  if (!at->is_array()) return;
  for (const auto& r : *at) {
    if (auto item = one(r)) (void)paperloom_core::json::dump_compact(paperloom_core::json::write(*item));
  }
}

}  // namespace paperloom_fuzz
