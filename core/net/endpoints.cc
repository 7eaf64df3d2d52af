/*
 * Resolves a service's base address from three layers, the first that has a value winning: a
 * process-wide map of overrides, the environment, the built-in default. One mutex guards the map,
 * and ScopedBase builds on the same functions to set an override and put back what was there.
 */
#include "core/net/endpoints.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace paperloom_core::net {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

// Changes ASCII letters alone, whatever the locale: "arxiv_api" gives
// PAPERLOOM_ENDPOINT_ARXIV_API.
std::string env_key(std::string_view name) {
  std::string key = "PAPERLOOM_ENDPOINT_";
  for (char c : name) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return key;
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> own_value(std::string_view name) {
  std::lock_guard lock(mutex());
  auto it = overrides().find(name);
  if (it == overrides().end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string base(const Endpoint& endpoint) {
  if (auto v = own_value(endpoint.name)) return *v;
  // An empty variable counts as unset and falls through to the default.
  if (const char* env = std::getenv(env_key(endpoint.name).c_str()); env && *env) return without_trailing_slash(env);
  return std::string(endpoint.default_base);
}

void set_base(const Endpoint& endpoint, std::optional<std::string> value) {
  std::lock_guard lock(mutex());
  if (value) {
    overrides()[std::string(endpoint.name)] = without_trailing_slash(std::move(*value));
  } else if (auto it = overrides().find(endpoint.name); it != overrides().end()) {
    overrides().erase(it);
  }
}

// The old value is read before set_base replaces it; nullopt makes the destructor erase the entry.
// Overlapping objects for one endpoint must therefore end in reverse order.
ScopedBase::ScopedBase(const Endpoint& endpoint, std::string value)
    : endpoint_(&endpoint), previous_(own_value(endpoint.name)) {
  set_base(endpoint, std::move(value));
}

ScopedBase::~ScopedBase() { set_base(*endpoint_, previous_); }

}  // namespace paperloom_core::net
