// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// The alphaXiv sign-in: what is remembered of it (the credentials, in the
// keychain and in one process-wide state), the caches of the tool-call layer
// that hang off it, and the account summary the front end shows.
//
// Every alphaXiv operation reads the credentials through `loaded_state` and
// changes them only through `store_credentials`, which also drops what was
// cached for the previous identity. Everything here blocks: callers run on the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/alphaxiv/search_papers.h"
#include "app/assistant/mcp_client/desktop.h"
#include "app/assistant/mcp_client/http.h"
#include "core/error.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::alphaxiv {

using paperloom_core::Result;
using paperloom_core::json::Json;

inline constexpr std::string_view kRefused =
    "alphaXiv refused the connection: the key was revoked or the sign-in ended. Connect again in Settings → alphaXiv.";
inline constexpr std::string_view kLogTarget = "paperloom_lib::commands::alphaxiv";

// The service's addresses: the API base (OAuth and MCP) and the web site (paper pages).
std::string api_base();
std::string site_base();
std::string mcp_endpoint();  // api_base() + "/mcp/v1"
// The site's page of one paper; the id is one path segment whatever it holds.
std::string paper_page(std::string_view id);

struct ApiKey {
  std::string key;
  bool operator==(const ApiKey&) const = default;
};
struct Oauth {
  std::string client_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const Oauth&) const = default;
};
using Credentials = std::variant<ApiKey, Oauth>;

// {"kind":"apiKey","key":...} or {"kind":"oauth","clientId":...}; optional fields as null.
std::string credentials_text(const Credentials& c);
// The stored text back; nothing for any text that is not a whole record.
std::optional<Credentials> read_credentials(std::string_view text);
// The token sent to the MCP endpoint.
const std::string& bearer_of(const Credentials& c);

struct CachedConnection {
  std::string bearer;
  std::shared_ptr<mcp_client::http::HttpConnection> session;
};
struct CachedTools {
  std::chrono::steady_clock::time_point fetched;
  std::vector<mcp_client::McpClientTool> tools;
};

struct AlphaxivState {
  std::optional<Credentials> credentials;
  std::optional<CachedConnection> connection;
  std::optional<CachedTools> tools;
  bool loaded = false;
  bool remembered = false;
  bool refused = false;
};

// Exclusive access to the state; the first access of the run reads the keychain.
class LockedState {
 public:
  LockedState(std::unique_lock<std::mutex> lock, AlphaxivState& state) : lock_(std::move(lock)), state_(&state) {}
  AlphaxivState* operator->() const { return state_; }
  AlphaxivState& operator*() const { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  AlphaxivState* state_;
};
LockedState loaded_state();

// The keychain operations this module makes, replaceable in tests (a keychain
// that refuses, or one that never answers).
struct KeychainOps {
  std::function<Result<std::optional<std::string>>()> load;
  std::function<paperloom_core::Status(const std::string&)> save;
  std::function<paperloom_core::Status()> remove;
};
KeychainOps real_keychain();
// Replaces the keychain operations and forgets the state (tests only).
void reset_for_tests(KeychainOps ops, std::chrono::milliseconds keychain_limit = std::chrono::seconds(8));

// One keychain operation on the blocking pool, waited for at most 8 seconds.
Result<std::optional<std::string>> keychain_load();

// Replaces the credentials everywhere: keychain, state, caches, alphaXiv feeds.
// The answer is the keychain's own failure when it could not be written or
// cleared (the state is changed all the same).
paperloom_core::Status store_credentials(std::optional<Credentials> credentials);

struct AlphaxivAccount {
  std::string method;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool remembered = false;
  bool refused = false;
  bool operator==(const AlphaxivAccount&) const = default;
};
std::optional<AlphaxivAccount> account_of(const AlphaxivState& state);

// The commands' bodies.
std::optional<AlphaxivAccount> account();
Result<AlphaxivAccount> use_api_key(std::string_view key);
// Clears the sign-in; fails (after clearing it) only when the keychain kept it.
paperloom_core::Status sign_out();

// Drops the feed cache's entries under the prefix.
void forget_feeds(std::string_view prefix);

}  // namespace paperloom_lib::commands::alphaxiv

PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::AlphaxivAccount, field("method", &T::method), field("name", &T::name),
               field("email", &T::email), field("remembered", &T::remembered), field("refused", &T::refused));
